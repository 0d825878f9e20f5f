// config.ini and token are replaced only where the user may write them: never a file its owner
// made read-only or one the user cannot write, never a folder; through a symbolic link, the
// file it leads to.
#include "core/file_replace.h"
#include "core/settings_store.h"
#include "core/token_file.h"
#include "test_outcome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvorbel;

namespace {

const QString token = QStringLiteral("0123456789abcdef0123456789ABCDEF");
const QByteArray oldBytes("[Options]\r\nA=1\r\n");
// The user and group "nobody": someone other than the test's own user.
constexpr uid_t nobody = 65534;

// Writes config.ini or token in `programDir` the way the program does.
void writeProgramFile(const QString& fileName, const QString& programDir) {
    if (fileName == QLatin1String("token"))
        writeTokenFile(programDir, token);
    else
        writeSetting(programDir, QStringLiteral("LastAlbum"), QStringLiteral("x"));
}

// What a successful write leaves in a file that held `before`.
QByteArray writtenBytes(const QString& fileName, const QByteArray& before) {
    if (fileName == QLatin1String("token"))
        return token.toLatin1();
    return (before.isEmpty() ? QByteArray("[Options]\r\n") : before) + "LastAlbum=x\r\n";
}

void writeBytes(const QString& path, const QByteArray& bytes, mode_t mode) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
    f.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

void makeLink(const QString& target, const QString& link) {
    QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

struct stat statOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

// Everything a write could change about one place, without following a link: what it is,
// mode, owner, inode (a file renamed over it has another) and content or link target.
QString describe(const QString& path) {
    const struct stat info = statOf(path);
    if (info.st_mode == 0)
        return QStringLiteral("nothing");
    QString what;
    if (S_ISLNK(info.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
        what = QStringLiteral("link to ") + QFile::decodeName(QByteArray(target, qMax<ssize_t>(n, 0)));
    } else if (S_ISDIR(info.st_mode)) {
        what = QStringLiteral("folder of ") + QString::number(QDir(path).count());
    } else if (S_ISFIFO(info.st_mode)) {
        what = QStringLiteral("pipe");
    } else {
        QFile f(path);
        what = QStringLiteral("file holding ") +
               QString::fromLatin1((f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?")).toHex());
    }
    return QStringLiteral("%1, mode %2, owner %3:%4, inode %5")
        .arg(what)
        .arg(info.st_mode & 07777, 0, 8)
        .arg(info.st_uid)
        .arg(info.st_gid)
        .arg(info.st_ino);
}

// Every entry of the folders, described: a refused write leaves this as it was.
QStringList snapshot(const QStringList& folders) {
    QStringList lines;
    for (const QString& folder : folders)
        for (const QString& name : QDir(folder).entryList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
            lines << folder + name + QStringLiteral(": ") + describe(folder + name);
    return lines;
}

QStringList namesIn(const QStringList& folders) {
    QStringList names;
    for (const QString& folder : folders)
        for (const QString& name : QDir(folder).entryList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
            names << folder + name;
    return names;
}

// The failed write's message, or a note that it did not fail.
QString failureOf(const QString& fileName, const QString& programDir) {
    try {
        writeProgramFile(fileName, programDir);
        return QStringLiteral("no failure");
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
}

} // namespace

class TestFileReplace : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void placeOfTheFile_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("place");
        QTest::addColumn<int>("mode"); // of the file that is there at first
        QTest::addColumn<bool>("written");
        for (const char* file : {"config.ini", "token"}) {
            const QString name = QString::fromLatin1(file);
            // root may write any of these files; the owner's write bit decides
            QTest::addRow("%s: read-only file", file) << name << "file" << 0444 << false;
            QTest::addRow("%s: others may write, its owner may not", file) << name << "file" << 0466 << false;
            QTest::addRow("%s: writable file", file) << name << "file" << 0640 << true;
            QTest::addRow("%s: folder", file) << name << "folder" << 0755 << false;
            QTest::addRow("%s: link", file) << name << "link" << 0640 << true;
            QTest::addRow("%s: relative link", file) << name << "relative link" << 0640 << true;
            QTest::addRow("%s: link to a link", file) << name << "link to a link" << 0640 << true;
            QTest::addRow("%s: link to a read-only file", file) << name << "link" << 0444 << false;
            QTest::addRow("%s: link to a folder", file) << name << "link to a folder" << 0755 << false;
            QTest::addRow("%s: link to a pipe", file) << name << "link to a pipe" << 0644 << false;
            QTest::addRow("%s: link to nothing yet", file) << name << "dangling link" << 0 << true;
            QTest::addRow("%s: link to itself", file) << name << "link loop" << 0 << false;
        }
    }
    void placeOfTheFile() {
        QFETCH(QString, fileName);
        QFETCH(QString, place);
        QFETCH(int, mode);
        QFETCH(bool, written);
        QTemporaryDir dir;
        const QString programDir = dir.path() + QStringLiteral("/program/");
        const QString outside = dir.path() + QStringLiteral("/outside/");
        QVERIFY(QDir().mkpath(programDir) && QDir().mkpath(outside));
        const QString path = programDir + fileName;
        // where the content goes: the place itself, or the end of its links
        QString real = outside + QStringLiteral("real");
        if (place == QLatin1String("file")) {
            real = path;
            writeBytes(real, oldBytes, mode_t(mode));
        } else if (place == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        } else if (place == QLatin1String("link")) {
            writeBytes(real, oldBytes, mode_t(mode));
            makeLink(real, path);
        } else if (place == QLatin1String("relative link")) {
            writeBytes(real, oldBytes, mode_t(mode));
            makeLink(QStringLiteral("../outside/real"), path);
        } else if (place == QLatin1String("link to a link")) {
            writeBytes(real, oldBytes, mode_t(mode));
            makeLink(QStringLiteral("middle"), path);
            makeLink(real, programDir + QStringLiteral("middle"));
        } else if (place == QLatin1String("link to a folder")) {
            QVERIFY(QDir().mkpath(real + QStringLiteral("/inside")));
            makeLink(real, path);
        } else if (place == QLatin1String("link to a pipe")) {
            QCOMPARE(::mkfifo(QFile::encodeName(real).constData(), mode_t(mode)), 0);
            makeLink(real, path);
        } else if (place == QLatin1String("dangling link")) {
            makeLink(real, path);
        } else {
            QCOMPARE(place, QStringLiteral("link loop"));
            makeLink(path, path);
        }
        const QStringList folders{programDir, outside};
        const QStringList before = snapshot(folders);
        const QStringList namesBefore = namesIn(folders);
        const struct stat old = statOf(real);

        const QString failure = failureOf(fileName, programDir);
        if (!written) {
            QCOMPARE(failure, QString::fromUtf8(writeFailure(path).what()));
            QCOMPARE(snapshot(folders), before);
            return;
        }
        QCOMPARE(failure, QStringLiteral("no failure"));
        QFile f(real);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), writtenBytes(fileName, old.st_mode == 0 ? QByteArray() : oldBytes));
        const struct stat now = statOf(real);
        QVERIFY(S_ISREG(now.st_mode));
        const mode_t umask = ::umask(0);
        ::umask(umask);
        const mode_t expectedMode = fileName == QLatin1String("token") ? 0600
                                    : old.st_mode == 0                 ? 0666 & ~umask
                                                                       : old.st_mode & 07777;
        QCOMPARE(now.st_mode & 07777, expectedMode);
        // the links stay as they were, and no temporary file is left anywhere
        for (const QString& line : before)
            if (line.contains(QLatin1String(": link to ")))
                QVERIFY2(snapshot(folders).contains(line), qPrintable(line));
        QStringList names = namesIn(folders);
        if (old.st_mode == 0)
            QVERIFY(names.removeOne(real));
        QCOMPARE(names, namesBefore);
    }

    // Root gives a replaced file back to its owner; nobody else may, and then it is theirs.
    void ownerKept_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("expectedMode");
        QTest::newRow("config.ini") << "config.ini" << 0664 << 0664;
        QTest::newRow("token") << "token" << 0644 << 0600;
    }
    void ownerKept() {
        QFETCH(QString, fileName);
        QFETCH(int, mode);
        QFETCH(int, expectedMode);
        if (::geteuid() != 0)
            KVORBEL_SKIP(QStringLiteral("only root can make a file of another user"));
        QTemporaryDir dir;
        const QString programDir = dir.path() + QLatin1Char('/');
        const QString path = programDir + fileName;
        writeBytes(path, oldBytes, mode_t(mode));
        QCOMPARE(::chown(QFile::encodeName(path).constData(), nobody, nobody), 0);

        writeProgramFile(fileName, programDir);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), writtenBytes(fileName, oldBytes));
        const struct stat now = statOf(path);
        QCOMPARE(now.st_uid, nobody);
        QCOMPARE(now.st_gid, gid_t(nobody));
        QCOMPARE(now.st_mode & 07777, mode_t(expectedMode));
    }

    // A user who may write the folder but not the file leaves the file alone, though the
    // folder would let a new file be renamed over it. The write runs in a child process that
    // has given up root and become "nobody".
    void fileTheUserCannotWrite_data() {
        QTest::addColumn<QString>("fileName");
        QTest::newRow("config.ini") << "config.ini";
        QTest::newRow("token") << "token";
    }
    void fileTheUserCannotWrite() {
        QFETCH(QString, fileName);
        if (::geteuid() != 0)
            KVORBEL_SKIP(QStringLiteral("only root can become another user"));
        QTemporaryDir dir;
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString programDir = dir.path() + QStringLiteral("/program/");
        const QString ownDir = dir.path() + QStringLiteral("/own/");
        for (const QString& folder : {programDir, ownDir}) {
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        }
        const QString path = programDir + fileName;
        writeBytes(path, oldBytes, 0644);
        const QStringList before = snapshot({programDir});
        const QString refusal = QString::fromUtf8(writeFailure(path).what());

        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(1);
            // the same write to a folder of its own works, so only the file's owner stops it
            if (failureOf(fileName, ownDir) != QLatin1String("no failure"))
                ::_exit(2);
            const QString failure = failureOf(fileName, programDir);
            ::_exit(failure == refusal ? 0 : failure == QLatin1String("no failure") ? 3 : 4);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        const char* const outcomes[] = {"refused", "could not become nobody", "could not write its own file",
                                        "replaced the file", "failed with another message"};
        const int code = WEXITSTATUS(status);
        QCOMPARE(QString::fromLatin1(code < 5 ? outcomes[code] : "unknown exit"), QStringLiteral("refused"));
        QCOMPARE(snapshot({programDir}), before);
        QCOMPARE(statOf(ownDir + fileName).st_uid, nobody);
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestFileReplace)
#include "test_file_replace.moc"
