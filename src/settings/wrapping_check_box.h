#pragma once

#include <QCheckBox>

namespace kvorbel {

// A check box whose caption wraps onto further lines within the box's width. The whole box,
// caption included, takes clicks.
class WrappingCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

} // namespace kvorbel
