/*
 * Turns what reaches the program from outside (arguments, dropped or pasted addresses, a pasted
 * picture) into plain local paths. The three list functions work on strings and touch no disk;
 * savePastedImage() alone writes, and reports each failure with the same message for the user.
 */
#include "app/file_drop.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QSaveFile>
#include <QUrl>

#include <stdexcept>

namespace kvorbel {

namespace {

const char* const kCannotSavePicture =
    "Не удалось сохранить вставленную картинку в папку программы. Проверьте, что в неё можно писать и на "
    "диске есть место";

} // namespace

QStringList filesFromArguments(const QStringList& arguments) {
    QStringList files;
    files.reserve(arguments.size());
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            const QUrl url(argument, QUrl::StrictMode);
            if (url.isValid() && url.isLocalFile()) {
                files << url.toLocalFile();
                continue;
            }
        }
        files << argument;
    }
    return files;
}

QStringList localFilesOf(const QMimeData& data) {
    QStringList files;
    if (!data.hasUrls())
        return files;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            files << url.toLocalFile();
    return files;
}

// Waiting a, b joined with b, c, c gives a, b, c: the check runs against the growing result, so
// repeats within `more` are dropped too.
QStringList joinedOnce(const QStringList& waiting, const QStringList& more) {
    QStringList joined = waiting;
    for (const QString& file : more)
        if (!joined.contains(file))
            joined << file;
    return joined;
}

QString savePastedImage(const QImage& image, const QString& folder) {
    if (image.isNull() || !QDir().mkpath(folder))
        throw std::runtime_error(kCannotSavePicture);
    const QString stem =
        QStringLiteral("pasted-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    // A second paste within the same second gets a number of its own; an existing file is
    // never replaced.
    for (int n = 0; n < 1000; ++n) {
        // The names tried are the stem, then stem-1 up to stem-999; after that the save fails.
        const QString name = n == 0 ? stem : stem + QLatin1Char('-') + QString::number(n);
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        if (QFileInfo::exists(path))
            continue;
        // QSaveFile writes to a temporary file and renames it on commit(), so a failed save leaves
        // no partial picture under the final name.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit())
            throw std::runtime_error(kCannotSavePicture);
        return path;
    }
    throw std::runtime_error(kCannotSavePicture);
}

} // namespace kvorbel
