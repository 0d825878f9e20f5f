/*
 * Connects the picture box to the decoder: a loaded picture reaches the box either directly from
 * the request or later through the decoder's signal. The panel also filters the box's events to
 * turn a double click into a signal.
 */
#include "app/preview_panel.h"

#include "app/preview_decoder.h"
#include "app/preview_label.h"

#include <QEvent>
#include <QImage>
#include <QMouseEvent>

#include <optional>

namespace kvorbel {

PreviewPanel::PreviewPanel(QWidget* window, const QPixmap& first, const QSize& largest)
    : QObject(window), largest_(largest) {
    box_ = new PreviewLabel(window);
    box_->setObjectName(QStringLiteral("preview"));
    box_->setGeometry(536, 27, 145, 128);
    box_->setPixmap(first);
    decoder_ = new PreviewDecoder(this);
    decoder_->setObjectName(QStringLiteral("previewDecoder"));
    connect(decoder_, &PreviewDecoder::decoded, this,
            [this](const QImage& image) { box_->setPixmap(QPixmap::fromImage(image)); });
    box_->installEventFilter(this);
}

QPixmap PreviewPanel::picture() const {
    return box_->pixmap();
}

void PreviewPanel::load(const QString& path) {
    // No value means the decode is still going, and the box keeps its old picture meanwhile. An
    // exception leaves before the box is touched.
    if (const std::optional<QImage> image = decoder_->request(path, largest_))
        box_->setPixmap(QPixmap::fromImage(*image));
}

void PreviewPanel::show(const QPixmap& picture) {
    // Without the cancel, a late decode would replace this picture.
    decoder_->cancel();
    box_->setPixmap(picture);
}

bool PreviewPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == box_ && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Q_EMIT openRequested();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kvorbel
