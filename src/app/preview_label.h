#pragma once

#include <QLabel>
#include <QRect>

namespace kvorbel {

// A picture box that shows its pixmap centred, scaled down to fit with its proportions kept
// and never enlarged. Whoever sets the pixmap, it is drawn this way at the box's current size.
class PreviewLabel : public QLabel {
    Q_OBJECT
public:
    explicit PreviewLabel(QWidget* parent = nullptr);

    // Where the picture is drawn inside the box; empty when there is no picture.
    QRect pictureRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kvorbel
