#include "upload/file_size.h"

#include <QFile>

#include <sys/stat.h>

namespace kvorbel {

qint64 fileSizeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || S_ISDIR(info.st_mode))
        return -1;
    return qint64(info.st_size);
}

} // namespace kvorbel
