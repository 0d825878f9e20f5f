/*
 * Asks the file system for a file's size, or opens it only if it is a regular file. The type is
 * checked on the open descriptor, so the check and later reads concern the same file even if the
 * path is replaced in between.
 */
#include "upload/file_size.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvorbel {

qint64 fileSizeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || S_ISDIR(info.st_mode))
        return -1;
    return qint64(info.st_size);
}

int openRegularFile(const QString& path, int* error) {
    // O_NONBLOCK keeps the open of a pipe without a writer from waiting; it is cleared once the
    // type is known.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = info.st_mode == 0 ? errno : kNotRegularFile; // a failed fstat leaves no mode
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *error = 0;
    return fd;
}

int regularFileError(const QString& path) {
    int error = 0;
    const int fd = openRegularFile(path, &error);
    if (fd >= 0)
        ::close(fd);
    return error;
}

} // namespace kvorbel
