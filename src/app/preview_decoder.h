#pragma once

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QObject>
#include <QSize>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <optional>

namespace kvorbel {

// A picture file opened for decoding, its header already read. The decoder is the one its
// extension names (jpg/jpeg, png, gif, bmp); a picture larger than `fitInto` is decoded already
// scaled down to fit with its proportions kept, which libjpeg does in the DCT at a fraction of
// the full decode's cost.
class PictureFile {
public:
    // Throws std::runtime_error, with the text the user sees, for an unknown extension, a file
    // that is missing, cannot be opened or is not a regular file, or a header the decoder rejects.
    PictureFile(const QString& path, const QSize& fitInto);
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    QSize size() const { return size_; } // as stored, before any scaling
    // Throws std::runtime_error when the decoder rejects the data.
    QImage decode();

private:
    QString path_;
    QFile file_;
    QImageReader reader_;
    QSize size_;
    QSize fitInto_;
    bool heif_ = false; // HEIC, HEIF or AVIF: decoded with libheif, not through reader_
};

// Decodes a whole picture file at once (see PictureFile).
QImage loadPictureFile(const QString& path, const QSize& fitInto);

// Decodes previews for a window. The header is read at once, so a file that cannot be shown is
// refused at once. A small picture is decoded at once too; a large one (a camera photo) is decoded
// on the decoder's own thread and handed over through `decoded`, so the window thread never waits
// for it. Only the newest request counts: a decode that a later request or cancel() made stale
// is dropped, and a stale one not yet started never runs.
class PreviewDecoder : public QObject {
    Q_OBJECT
public:
    // Pictures of more pixels than this are decoded on the decoder's thread.
    static constexpr qint64 kLargestDecodedAtOnce = 1000 * 1000;

    explicit PreviewDecoder(QObject* parent = nullptr);
    ~PreviewDecoder() override; // waits for a decode in progress

    // Throws as PictureFile does. Returns the picture when it was decoded at once; otherwise
    // the picture comes through `decoded` (or not at all, when the decoder rejects its data).
    std::optional<QImage> request(const QString& path, const QSize& fitInto);
    // Drops the decode pending, if any.
    void cancel();
    // A request's picture is still to come.
    bool pending() const { return pending_; }

Q_SIGNALS:
    void decoded(const QImage& image);

private:
    void deliver(quint64 generation, const QImage& image);

    QThreadPool thread_;
    std::atomic<quint64> generation_{0};
    bool pending_ = false;
};

} // namespace kvorbel
