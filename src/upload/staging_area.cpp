#include "upload/staging_area.h"

#include "core/unique_fd.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kvorbel {

namespace {

constexpr char folderPrefix[] = ".staging-";
// The six characters that mkdtemp() puts in place of XXXXXX.
constexpr qsizetype uniqueLength = 6;
// Written into every staging folder as it is made: the sweep removes no folder without it.
constexpr char markerName[] = ".kvorbel-staging";

// Closes a directory stream when it goes out of scope.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

int openDirectory(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool acceptableName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

// `name`, cut down to what one file name may hold (255 bytes) with its extension kept. The
// name the service is told is the full one; only the file on disk takes the shorter name.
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

// The names in the folder open as `dirFd`, without "." and "..". They are read through a
// descriptor of their own, all before the caller removes any of them.
std::vector<QByteArray> namesIn(int dirFd) {
    std::vector<QByteArray> names;
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return names;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir) {
        ::close(listFd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

// Empties the folder open as `dirFd` without following any symbolic link: a link is removed as
// a link, and a subfolder is entered only through O_NOFOLLOW, so nothing outside is touched
// even when a subfolder is swapped for a link meanwhile. The marker goes last, so a folder
// that a crash leaves half emptied is still known as the program's at the next sweep.
void removeContents(int dirFd) {
    std::vector<QByteArray> names = namesIn(dirFd);
    std::stable_partition(names.begin(), names.end(),
                          [](const QByteArray& name) { return name != markerName; });
    for (const QByteArray& name : names) {
        struct stat info {};
        if (::fstatat(dirFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(info.st_mode)) {
            ::unlinkat(dirFd, name.constData(), 0);
            continue;
        }
        const UniqueFd sub(
            ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0)
            continue;
        removeContents(sub.get());
        ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR);
    }
}

// ".staging-" and what mkdtemp() makes of XXXXXX: six ASCII letters and digits.
bool isStagingName(const QByteArray& name) {
    const QByteArray prefix(folderPrefix);
    if (name.size() != prefix.size() + uniqueLength || !name.startsWith(prefix))
        return false;
    return std::all_of(name.cbegin() + prefix.size(), name.cend(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Marks a new staging folder, open as `folderFd`, as the program's own.
bool mark(int folderFd) {
    const UniqueFd marker(
        ::openat(folderFd, markerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return marker.get() >= 0;
}

// Removes the folder `name` of the program directory open as `dirFd` when the program made it
// for a run that has ended: a folder (not a link to one) of the current user, with the marker
// as a file of its own, and no lock held on it.
void removeIfLeftover(int dirFd, const QByteArray& name) {
    const UniqueFd folder(::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid())
        return;
    struct stat marker {};
    if (::fstatat(folder.get(), markerName, &marker, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(marker.st_mode))
        return;
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
        return; // a running program's
    removeContents(folder.get());
    ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR);
}

} // namespace

void sweepLeftoverStaging(const QString& programDir) {
    // Under the program directory's lock no running copy of the program is between making its
    // folder and locking it, so none of their folders is taken for a leftover.
    const UniqueFd dir(openDirectory(programDir));
    if (dir.get() < 0 || ::flock(dir.get(), LOCK_EX) != 0)
        return;
    for (const QByteArray& name : namesIn(dir.get()))
        if (isStagingName(name))
            removeIfLeftover(dir.get(), name);
}

StagingArea::StagingArea(const QString& programDir) {
    {
        // Made, locked and marked in one step as the sweeps of other running copies see it.
        const UniqueFd dirLock(openDirectory(programDir));
        if (dirLock.get() < 0 || ::flock(dirLock.get(), LOCK_EX) != 0)
            return;

        QByteArray pattern =
            QFile::encodeName(programDir + QLatin1String(folderPrefix) + QLatin1String("XXXXXX"));
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        const QString created = QFile::decodeName(pattern);
        UniqueFd own(openDirectory(created));
        if (own.get() < 0 || ::flock(own.get(), LOCK_EX | LOCK_NB) != 0 || !mark(own.get())) {
            ::rmdir(pattern.constData());
            return;
        }
        lockFd = own.release();
        root = created + QLatin1Char('/');
    }
    sweepLeftoverStaging(programDir);
}

StagingArea::~StagingArea() {
    if (lockFd < 0)
        return;
    removeContents(lockFd);
    ::rmdir(QFile::encodeName(root).constData());
    ::close(lockFd);
}

bool StagingArea::newSlot() {
    error_ = 0;
    if (!isReady()) {
        error_ = EACCES;
        return false;
    }
    // A new subfolder for every file: whatever an earlier one left behind stays out of the way.
    slot.clear();
    for (;;) {
        const QString candidate = root + QString::number(++slotCount) + QLatin1Char('/');
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            slot = candidate;
            return true;
        }
        if (errno != EEXIST) {
            error_ = errno;
            return false;
        }
    }
}

QString StagingArea::reserve(const QString& name) {
    if (!newSlot())
        return {};
    const QString diskName = fittedName(name);
    if (!acceptableName(diskName)) {
        error_ = EINVAL;
        return {};
    }
    return slot + diskName;
}

bool StagingArea::remove(const QString& stagedPath) {
    if (!isReady() || stagedPath.isEmpty() ||
        !QDir::cleanPath(stagedPath).startsWith(QDir::cleanPath(root) + QLatin1Char('/')))
        return false;
    return ::unlink(QFile::encodeName(stagedPath).constData()) == 0;
}

} // namespace kvorbel
