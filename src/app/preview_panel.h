#pragma once

#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QString>

class QLabel;
class QWidget;

namespace kvorbel {

class PreviewDecoder;

// The preview: the picture box on the window's right and the decoder that fills it. The box
// is the window's own child, so it keeps the window's coordinates and stacking; a double
// click on it asks for the previewed file to be opened.
class PreviewPanel : public QObject {
    Q_OBJECT
public:
    // The box starts with `first`; pictures are decoded at most `largest` in size.
    PreviewPanel(QWidget* window, const QPixmap& first, const QSize& largest);

    // The picture box, for the window's layout.
    QLabel* box() const { return box_; }
    QPixmap picture() const;

    // Loads the preview from a picture file; throws std::runtime_error when the file cannot be
    // shown, leaving the previous picture in place. A camera-sized picture is decoded off the
    // window thread and appears when ready.
    void load(const QString& path);
    // Shows `picture` at once; a decode still pending is dropped.
    void show(const QPixmap& picture);

Q_SIGNALS:
    // A left double click on the box.
    void openRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* box_ = nullptr;
    PreviewDecoder* decoder_ = nullptr;
    QSize largest_;
};

} // namespace kvorbel
