/*
 * Recognises BMP names and derives JPEG names by string work alone, without touching the disk.
 */
#include "upload/staged_names.h"

namespace kvorbel {

bool isBmpName(const QString& path) {
    // Without a slash lastIndexOf() gives -1, so the whole string is kept.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return name.endsWith(QLatin1String(".bmp"), Qt::CaseInsensitive);
}

QString jpgNameFor(const QString& stagedName) {
    return QString(stagedName).replace(QLatin1String(".bmp"), QLatin1String(".jpg"), Qt::CaseInsensitive);
}

QString withJpgSuffix(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot is no suffix: ".heic" becomes ".heic.jpg".
    return (dot > 0 ? name.left(dot) : name) + QStringLiteral(".jpg");
}

} // namespace kvorbel
