#pragma once

#include <QCheckBox>

namespace kvorbel {

// A check box whose caption wraps onto further lines within the box's width. The whole box,
// caption included, takes clicks.
class WrappingCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit WrappingCheckBox(QWidget* parent = nullptr);
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    // The height the wrapped caption needs at `width`.
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    // Left edge of the caption: after the indicator and the style's spacing.
    int textLeft() const;
};

} // namespace kvorbel
