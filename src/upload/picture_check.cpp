/*
 * Decides whether a file can be sent and, if not, gives the reason in Russian. openRegularFile()
 * comes first, since isHeifFile() opens the path again in the ordinary way and could wait on a
 * pipe.
 */
#include "upload/picture_check.h"

#include "upload/file_size.h"
#include "upload/heif_image.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <cerrno>
#include <unistd.h>

namespace kvorbel {

namespace {

// The formats Qt recognises that the host takes; HEIF and AVIF are libheif's to recognise.
bool hostTakesQtFormat(const QByteArray& format) {
    // Qt names the format "jpeg", never "jpg"; an unrecognised file gives an empty name and
    // matches nothing.
    return format == "jpeg" || format == "png" || format == "gif" || format == "bmp" || format == "webp";
}

} // namespace

std::optional<QString> unsendableReason(const QString& path) {
    int error = 0;
    const int fd = openRegularFile(path, &error);
    if (fd < 0) {
        if (error == kNotRegularFile)
            return QFileInfo(path).isDir() ? QStringLiteral("это папка")
                                           : QStringLiteral("это не обычный файл");
        // ENOTDIR means that a parent in the path is itself a file, as in "a.txt/b.png".
        if (error == ENOENT || error == ENOTDIR)
            return QStringLiteral("файл не найден");
        return QStringLiteral("не читается");
    }
    QFile file;
    // Once this succeeds, file owns the descriptor and closes it on every return.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QStringLiteral("не читается");
    }
    if (hostTakesQtFormat(QImageReader::imageFormat(&file)) || isHeifFile(path))
        return std::nullopt;
    return QStringLiteral("не изображение");
}

} // namespace kvorbel
