#include "upload/staged_names.h"

namespace kvorbel {

bool isBmpName(const QString& path) {
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return name.endsWith(QLatin1String(".bmp"), Qt::CaseInsensitive);
}

QString jpgNameFor(const QString& stagedName) {
    return QString(stagedName).replace(QLatin1String(".bmp"), QLatin1String(".jpg"), Qt::CaseInsensitive);
}

} // namespace kvorbel
