/*
 * Opens a picture file, reads its size from the header, and decodes it either on the calling
 * thread or on a one-thread pool. A generation number ties each request to its result: a new
 * request or a cancel raises it, and work carrying an older number is dropped, both before
 * decoding and on delivery. The pool's thread never touches the pending flag or emits the signal;
 * it posts the result back to the decoder's own thread.
 */
#include "app/preview_decoder.h"

#include "upload/file_size.h"
#include "upload/heif_image.h"

#include <QFileInfo>

#include <cerrno>
#include <stdexcept>

#include <unistd.h>

namespace kvorbel {

namespace {

QByteArray decoderFor(const QString& path) {
    // The part after the last dot decides, in any letter case; the original spelling is kept for
    // the error text. A name without an extension ends in the exception too.
    const QString suffix = QFileInfo(path).suffix();
    const QString extension = suffix.toLower();
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        return "jpeg";
    if (extension == QLatin1String("png") || extension == QLatin1String("gif") ||
        extension == QLatin1String("bmp") || extension == QLatin1String("webp"))
        return extension.toLatin1();
    if (extension == QLatin1String("heic") || extension == QLatin1String("heif") ||
        extension == QLatin1String("avif"))
        return "heif";
    throw std::runtime_error(
        QStringLiteral("Неизвестное расширение файла изображения (.%1)").arg(suffix).toStdString());
}

[[noreturn]] void throwUnreadable(const QString& path) {
    throw std::runtime_error(
        QStringLiteral("Не удалось прочитать изображение из файла \"%1\"").arg(path).toStdString());
}

} // namespace

PictureFile::PictureFile(const QString& path, const QSize& fitInto) : path_(path), fitInto_(fitInto) {
    const QByteArray format = decoderFor(path);
    // Read only when it is a regular file: a pipe or a device would hold the window.
    int error = 0;
    const int fd = openRegularFile(path, &error);
    if (fd < 0 || !file_.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        // QFile takes over the descriptor only when its open succeeds, so after a failure it must
        // be closed here.
        if (fd >= 0)
            ::close(fd);
        const QString text = error == kNotRegularFile ? QStringLiteral("\"%1\" не является обычным файлом")
                             : error == ENOENT || error == ENOTDIR
                                 ? QStringLiteral("Файл \"%1\" не найден")
                                 : QStringLiteral("Не удалось открыть файл \"%1\"");
        throw std::runtime_error(text.arg(path).toStdString());
    }
    if (format == "heif") {
        heif_ = true;
        // The HEIF functions take the path, so this handle is no longer needed, and reader_ stays
        // unused for such files.
        file_.close();
        size_ = heifPictureSize(path);
        return;
    }
    reader_.setDevice(&file_);
    reader_.setFormat(format);
    reader_.setDecideFormatFromContent(false);
    reader_.setAutoTransform(true);
    size_ = reader_.size();
    if (!size_.isValid())
        throwUnreadable(path);
    // A 4000 by 3000 picture fitted into 200 by 200 is read as 200 by 150. A 5000 by 1 strip would
    // come to 200 by 0, so each side is kept at 1 or more.
    if (size_.width() > fitInto.width() || size_.height() > fitInto.height())
        reader_.setScaledSize(size_.scaled(fitInto, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
}

QImage PictureFile::decode() {
    if (heif_) {
        const QImage picture = readHeifPicture(path_);
        // Unlike the reader's path, the HEIF picture is decoded whole and shrunk afterwards.
        if (picture.width() > fitInto_.width() || picture.height() > fitInto_.height())
            return picture.scaled(fitInto_, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return picture;
    }
    QImage image = reader_.read();
    if (image.isNull())
        throwUnreadable(path_);
    return image;
}

QImage loadPictureFile(const QString& path, const QSize& fitInto) {
    return PictureFile(path, fitInto).decode();
}

PreviewDecoder::PreviewDecoder(QObject* parent) : QObject(parent) {
    // One thread: requests come one at a time, and a stale one is skipped rather than raced.
    thread_.setMaxThreadCount(1);
    thread_.setExpiryTimeout(5000);
}

PreviewDecoder::~PreviewDecoder() {
    // Cancelling first makes a queued task return without decoding. The wait is still needed,
    // because the tasks use this object's members.
    cancel();
    thread_.waitForDone();
}

std::optional<QImage> PreviewDecoder::request(const QString& path, const QSize& fitInto) {
    // This can throw, so it comes before the generation changes: a refused file leaves an earlier
    // decode pending. The shared pointer lets the task be copied although PictureFile cannot be.
    auto file = std::make_shared<PictureFile>(path, fitInto);
    const quint64 generation = ++generation_;
    pending_ = false;
    // The product is taken in 64 bits, since 50000 by 50000 would overflow an int. A 1000 by 1000
    // picture is still decoded here, while 4000 by 3000 goes to the pool.
    if (qint64(file->size().width()) * file->size().height() <= kLargestDecodedAtOnce)
        return file->decode();

    pending_ = true;
    thread_.start([this, file = std::move(file), generation]() mutable {
        if (generation != generation_)
            return;
        QImage image;
        try {
            image = file->decode();
        } catch (const std::exception&) {
            // Delivered as a null picture: the request is over, the preview stays as it was.
        }
        file.reset(); // closes the file on this thread, before the window sees the picture
        // The queued call runs on this object's thread, so pending_ needs no lock.
        QMetaObject::invokeMethod(
            this, [this, generation, image] { deliver(generation, image); }, Qt::QueuedConnection);
    });
    return std::nullopt;
}

void PreviewDecoder::cancel() {
    ++generation_;
    pending_ = false;
}

void PreviewDecoder::deliver(quint64 generation, const QImage& image) {
    // Checked again, because a newer request or a cancel may have come while the result was
    // waiting in the event queue.
    if (generation != generation_)
        return;
    pending_ = false;
    if (!image.isNull())
        Q_EMIT decoded(image);
}

} // namespace kvorbel
