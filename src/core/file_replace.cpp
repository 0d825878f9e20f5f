#include "core/file_replace.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvorbel {

namespace {

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int maxLinks = 40;

// The path of the file that `path` leads to once symbolic links in its last component are
// followed: `path` itself when it is no link or names nothing. Empty for a loop of links.
QByteArray followLinks(QByteArray path) {
    for (int hops = 0; hops <= maxLinks; ++hops) {
        struct stat info {};
        if (::lstat(path.constData(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(path.constData(), link, sizeof link);
        if (n <= 0 || size_t(n) == sizeof link)
            return {};
        const QByteArray target(link, n);
        // a relative link counts from the folder that holds it
        const qsizetype slash = path.lastIndexOf('/');
        path = target.startsWith('/') || slash < 0 ? target : path.left(slash + 1) + target;
    }
    return {};
}

// Only a regular file is ever replaced, and only one its owner has left writable and this
// process may write. The owner's bit counts for root too, who could write the file anyway: a
// file the user made read-only stays as it is.
bool mayReplace(const QByteArray& path, const struct stat& info) {
    return S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) != 0 && ::access(path.constData(), W_OK) == 0;
}

bool writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// Makes a rename in the folder of `path` survive a crash.
void syncFolderOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : path.left(slash + 1);
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool replaceFile(const QString& path, const QByteArray& bytes, FileAccess access) {
    const QByteArray target = followLinks(QFile::encodeName(path));
    if (target.isEmpty())
        return false;
    struct stat old {};
    const bool existed = ::lstat(target.constData(), &old) == 0;
    if (existed ? !mayReplace(target, old) : errno != ENOENT)
        return false;

    const bool ownerOnly = access == FileAccess::OwnerOnly;
    int fd = -1;
    QByteArray temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".tmp" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        // A private file is private from its first byte; otherwise 0666 lets the umask decide
        // a new file's permissions, as for any other new file.
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    // The owner goes first, since a change of owner clears set-id bits that the mode restores.
    // Only root may give a file away; anyone may keep a group of their own. Where we may not,
    // the new file is ours.
    bool ok = !existed || ::fchown(fd, old.st_uid, old.st_gid) == 0 || errno == EPERM;
    if (ownerOnly)
        ok = ok && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    else if (existed)
        ok = ok && ::fchmod(fd, old.st_mode & 07777) == 0;
    ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), target.constData()) == 0;
    if (!ok) {
        ::unlink(temp.constData());
        return false;
    }
    syncFolderOf(target);
    return true;
}

std::runtime_error writeFailure(const QString& path) {
    return std::runtime_error(
        QString(QStringLiteral("Не удалось записать файл ") + path +
                QStringLiteral(". Проверьте, что в эту папку можно писать и на диске есть место"))
            .toStdString());
}

} // namespace kvorbel
