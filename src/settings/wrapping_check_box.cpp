/*
 * Measures and paints the check box itself so that its caption can wrap. textLeft() fixes the
 * column where the caption starts, and heightForWidth() and paintEvent() both wrap the text in the
 * width that remains, with the same TextFlags. The two must stay in step, or the caption would be
 * painted taller than the height asked for.
 */
#include "settings/wrapping_check_box.h"

#include <QStyleOptionButton>
#include <QStylePainter>

namespace kvorbel {

namespace {

constexpr int TextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextShowMnemonic;

} // namespace

WrappingCheckBox::WrappingCheckBox(QWidget* parent) : QCheckBox(parent) {}

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

int WrappingCheckBox::textLeft() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    // QRect::right() is the last column inside the rectangle, so 1 is added to step past the
    // indicator.
    return indicator.right() + 1 + style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this);
}

int WrappingCheckBox::heightForWidth(int width) const {
    // The 10000 is only a tall limit for the layout; the height used is that of the wrapped text.
    const QRect bounds =
        fontMetrics().boundingRect(QRect(0, 0, width - textLeft(), 10000), TextFlags, text());
    // An empty caption still takes one line of text.
    return qMax(bounds.height(), fontMetrics().height());
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();

    // The indicator sits level with the first line of the caption.
    QStyleOptionButton indicatorOption = option;
    const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    // With a font height of 20 and an indicator 14 high at top 5, the shift is 3 - 5 = -2, which
    // puts its top at 3.
    indicatorOption.rect =
        indicator.translated(0, (fontMetrics().height() - indicator.height()) / 2 - indicator.top());
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, indicatorOption);

    const QRect textRect(textLeft(), 0, width() - textLeft(), height());
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(textRect, TextFlags, text());

    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = painter.boundingRect(textRect, TextFlags, text());
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

bool WrappingCheckBox::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

} // namespace kvorbel
