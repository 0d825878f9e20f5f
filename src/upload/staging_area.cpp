#include "upload/staging_area.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kvorbel {

namespace {

const QLatin1String folderPrefix(".staging-");

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

int openDirectory(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Copies from the current offset of `in` to its end. The kernel copies in place where it can;
// where it cannot (other file systems, older kernels, special files), 1 MiB chunks go through
// a buffer, so a file is never held in memory whole.
bool copyContents(int in, int out) {
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break; // end of file, or no in-kernel copy here: the loop below finishes the job
    }
    constexpr size_t chunk = size_t(1) << 20;
    const std::unique_ptr<char[]> buffer(new char[chunk]);
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), chunk);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(out, buffer.get(), n))
            return false;
    }
}

bool acceptableName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

// `name`, cut down to what one file name may hold (255 bytes) with its extension kept. The
// name the service is told is the full one; only the copy on disk takes the shorter name.
QString fittedName(const QString& name) {
    constexpr qsizetype kMaxNameBytes = 255;
    if (QFile::encodeName(name).size() <= kMaxNameBytes)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
    QString stem = name.left(name.size() - extension.size());
    while (!stem.isEmpty() && QFile::encodeName(stem + extension).size() > kMaxNameBytes)
        stem.chop(1);
    return stem + extension;
}

// Removes the staging folders of runs that ended without cleaning up. A folder whose lock is
// held belongs to a program that is still running and stays.
void removeStaleFolders(const QString& programDir) {
    const QStringList names =
        QDir(programDir)
            .entryList({folderPrefix + QLatin1Char('*')},
                       QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : names) {
        const QString path = programDir + name;
        const Fd fd(openDirectory(path));
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        QDir(path).removeRecursively();
    }
}

} // namespace

StagingArea::StagingArea(const QString& programDir) {
    // The program directory's lock keeps the creation of a folder and its lock in one step as
    // other running copies of the program see it, so none of them takes a new folder for stale.
    const Fd dirLock(openDirectory(programDir));
    if (dirLock.get() < 0 || ::flock(dirLock.get(), LOCK_EX) != 0)
        return;

    QByteArray pattern = QFile::encodeName(programDir + folderPrefix + QLatin1String("XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr)
        return;
    const QString created = QFile::decodeName(pattern);
    Fd own(openDirectory(created));
    if (own.get() < 0 || ::flock(own.get(), LOCK_EX | LOCK_NB) != 0) {
        ::rmdir(pattern.constData());
        return;
    }
    lockFd = own.release();
    root = created + QLatin1Char('/');
    removeStaleFolders(programDir);
}

StagingArea::~StagingArea() {
    if (lockFd < 0)
        return;
    QDir(root).removeRecursively();
    ::close(lockFd);
}

QString StagingArea::stage(const QString& sourcePath, const QString& stagedName) {
    error_ = 0;
    if (!isReady()) {
        error_ = EACCES;
        return {};
    }
    // A new subfolder for every copy: whatever an earlier copy left behind stays out of the way.
    slot.clear();
    for (;;) {
        const QString candidate = root + QString::number(++slotCount) + QLatin1Char('/');
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            slot = candidate;
            break;
        }
        if (errno != EEXIST) {
            error_ = errno;
            return {};
        }
    }
    const QString diskName = fittedName(stagedName);
    if (!acceptableName(diskName)) {
        error_ = EINVAL;
        return {};
    }

    // Opened without waiting: a pipe or a device among the chosen files must not hold the
    // window; anything but a regular file is refused before a byte is read.
    const Fd in(::open(QFile::encodeName(sourcePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (in.get() < 0 || ::fstat(in.get(), &info) != 0) {
        error_ = errno;
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        error_ = kNotRegularFile;
        return {};
    }
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
    const QString target = slot + diskName;
    const QByteArray targetName = QFile::encodeName(target);
    const Fd out(::open(targetName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        error_ = errno;
        return {};
    }
    if (!copyContents(in.get(), out.get())) {
        error_ = errno != 0 ? errno : EIO;
        ::unlink(targetName.constData());
        return {};
    }
    return target;
}

QString StagingArea::slotPath(const QString& name) const {
    const QString diskName = fittedName(name);
    if (slot.isEmpty() || !acceptableName(diskName))
        return {};
    return slot + diskName;
}

bool StagingArea::remove(const QString& stagedPath) {
    if (!isReady() || stagedPath.isEmpty() ||
        !QDir::cleanPath(stagedPath).startsWith(QDir::cleanPath(root) + QLatin1Char('/')))
        return false;
    return ::unlink(QFile::encodeName(stagedPath).constData()) == 0;
}

} // namespace kvorbel
