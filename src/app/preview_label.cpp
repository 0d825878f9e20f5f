/*
 * Replaces QLabel's painting: the target rectangle is worked out afresh from the pixmap and the
 * box on each paint, so nothing needs updating after a resize.
 */
#include "app/preview_label.h"

#include <QPainter>

namespace kvorbel {

PreviewLabel::PreviewLabel(QWidget* parent) : QLabel(parent) {}

QRect PreviewLabel::pictureRect() const {
    const QPixmap picture = pixmap();
    if (picture.isNull())
        return {};
    QSize size = picture.deviceIndependentSize().toSize();
    // A 400 by 200 picture in a 145 by 128 box becomes 145 by 72, drawn from row 28.
    if (size.width() > width() || size.height() > height())
        size = size.scaled(this->size(), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void PreviewLabel::paintEvent(QPaintEvent*) {
    const QRect target = pictureRect();
    if (target.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, pixmap());
}

} // namespace kvorbel
