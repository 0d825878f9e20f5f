#include "app/instance_channel.h"
#include "core/settings_store.h"
#include "core/unique_fd.h"
#include "test_outcome.h"
#include "test_service.h"
#include "upload/transliterate.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvorbel;

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The program as built, copied into a folder of its own with a token, the service's address
// and a quick-upload album, started with `arguments` in the runtime folder `runtime`.
struct Program {
    QTemporaryDir folder;
    QString dir = folder.path() + QLatin1Char('/');
    QString path = dir + QStringLiteral("kvorbel");

    bool install(const photoservice::TestService& service, const std::string& token) {
        return folder.isValid() && QFile::copy(QStringLiteral(KVORBEL_BINARY_DIR "/kvorbel"), path) &&
               QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
               writeFile(dir + QStringLiteral("token"), QByteArray::fromStdString(token)) &&
               writeFile(dir + QStringLiteral("config.ini"),
                         "[Options]\r\nFastAlbum=Trip\r\nServer=" +
                             QByteArray::fromStdString(service.hostPort()) + "\r\n");
    }
};

void startIn(QProcess& process, const QString& runtime, const QString& program,
             const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
}

// Where the program of the test's user listens when its runtime folder is `folder`.
QString socketIn(const QString& folder) {
    return folder + QStringLiteral("/kvorbel-%1.socket").arg(::geteuid());
}

bool savePicture(const QString& path) {
    QImage picture(32, 24, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    return picture.save(path);
}

// The names of the photos in the quick-upload album, in upload order.
QStringList photoNames(const photoservice::TestService& service) {
    QStringList names;
    for (const auto& photo : service.photos("traveller", "Trip"))
        names << QString::fromStdString(photo.filename);
    return names;
}

void endProgram(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

// Someone other than the test's user: "nobody", whom root may become.
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user "nobody" when the test runs as root; none when it cannot act as another user.
std::optional<User> anotherUser() {
    if (::geteuid() != 0)
        return std::nullopt;
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr)
        return std::nullopt;
    return User{entry->pw_uid, entry->pw_gid};
}

const QString cannotBeAnotherUser = QStringLiteral("acting as another user needs root and a user \"nobody\"");

// Gives up root for `user` in a forked child, with system calls alone.
bool become(const User& user) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

bool addressOf(const QString& path, sockaddr_un& address) {
    const QByteArray name = QFile::encodeName(path);
    address = {};
    address.sun_family = AF_UNIX;
    if (name.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    return true;
}

// A message on the channel as any program may write it: its length in four bytes, most
// significant first, then "Kvrl" and every path followed by a NUL. The answer "1" takes it.
QByteArray framed(const QStringList& files) {
    QByteArray body("Kvrl");
    for (const QString& file : files)
        body += file.toUtf8() + '\0';
    const quint32 size = quint32(body.size());
    const char length[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    return QByteArray(length, 4) + body;
}

// The bytes a message takes in all once `size` bytes of it have come; 0 until its length has.
size_t frameLength(const char* bytes, size_t size) {
    if (size < 4)
        return 0;
    const auto byte = [bytes](int i) { return size_t(quint8(bytes[i])); };
    return 4 + (byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3));
}

// Sends `message` to the socket at `path` from a child process that is not the program, as
// `user` (the test's own user when none), and says how the listener there took it.
QString sendAsAnotherProcess(const QString& path, const QByteArray& message,
                             const std::optional<User>& user) {
    sockaddr_un address;
    if (!addressOf(path, address))
        return QStringLiteral("the path is too long for a socket");
    const pid_t child = ::fork();
    if (child < 0)
        return QStringLiteral("could not fork");
    if (child == 0) {
        if (user && !become(*user))
            ::_exit(1);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(2);
        // A listener that turns the sender away may close before the message is out.
        if (::send(socket, message.constData(), size_t(message.size()), MSG_NOSIGNAL) != message.size())
            ::_exit(errno == EPIPE || errno == ECONNRESET ? 4 : 6);
        pollfd ready{socket, POLLIN, 0};
        // Bounds a listener that neither answers nor closes.
        if (::poll(&ready, 1, 20000) <= 0)
            ::_exit(3);
        char answer = 0;
        const ssize_t got = ::recv(socket, &answer, 1, 0);
        if (got == 1)
            ::_exit(answer == '1' ? 0 : 5);
        ::_exit(got == 0 || errno == ECONNRESET ? 4 : 6);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return QStringLiteral("the sender crashed");
    const char* const outcomes[] = {
        "taken",       "could not become another user", "could not connect",     "no answer",
        "turned away", "answered something else",       "send or receive failed"};
    const int code = WEXITSTATUS(status);
    return QString::fromLatin1(code < 7 ? outcomes[code] : "unknown exit");
}

// Something listening at a socket path in a child process, as the test's user or another one.
// It answers every whole message as the program does, so a sender takes its files as handed
// over, and at stop() it gives the test every byte it received.
class Listener {
public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { stop(); }

    // Listens at `path` as `user` (the test's own user when none); empty when it does, else why not.
    QString start(const QString& path, const std::optional<User>& user) {
        sockaddr_un address;
        if (!addressOf(path, address))
            return QStringLiteral("the path is too long for a socket");
        int control[2];
        int report[2];
        if (::pipe2(control, O_CLOEXEC) != 0)
            return QStringLiteral("no pipe");
        if (::pipe2(report, O_CLOEXEC) != 0) {
            ::close(control[0]);
            ::close(control[1]);
            return QStringLiteral("no pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(control[1]);
            ::close(report[0]);
            listen(address, user, control[0], report[1]);
        }
        ::close(control[0]);
        ::close(report[1]);
        control_ = UniqueFd(control[1]);
        report_ = UniqueFd(report[0]);
        if (pid_ < 0)
            return QStringLiteral("could not fork");
        // The child says it listens, or ends at once and closes its end.
        char ready = 0;
        if (::read(report_.get(), &ready, 1) == 1)
            return {};
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? QStringLiteral("could not become another user")
                                                             : QStringLiteral("could not listen");
    }

    // Ends the listener and gives what every connection sent it.
    QByteArray stop() {
        if (pid_ <= 0)
            return {};
        control_.reset();
        QByteArray received;
        char chunk[4096];
        for (ssize_t got; (got = ::read(report_.get(), chunk, sizeof chunk)) != 0;) {
            if (got > 0)
                received.append(chunk, got);
            else if (errno != EINTR)
                break;
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return received;
    }

private:
    [[noreturn]] static void listen(const sockaddr_un& address, const std::optional<User>& user, int control,
                                    int report) {
        if (user && !become(*user))
            ::_exit(1);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0 || ::write(report, "R", 1) != 1)
            ::_exit(2);
        static char received[64 * 1024];
        size_t total = 0;
        for (;;) {
            pollfd events[2] = {{control, POLLIN, 0}, {listener, POLLIN, 0}};
            if (::poll(events, 2, -1) < 0 && errno != EINTR)
                ::_exit(3);
            if (events[0].revents != 0) // the test closed its end
                break;
            if ((events[1].revents & POLLIN) == 0)
                continue;
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            const size_t start = total;
            pollfd more{connection, POLLIN, 0};
            while (total < sizeof received) {
                // Bounds a sender that neither finishes its message nor closes.
                if (::poll(&more, 1, 20000) <= 0)
                    break;
                const ssize_t got = ::recv(connection, received + total, sizeof received - total, 0);
                if (got <= 0)
                    break;
                total += size_t(got);
                const size_t whole = frameLength(received + start, total - start);
                if (whole != 0 && total - start >= whole) {
                    ::send(connection, "1", 1, MSG_NOSIGNAL);
                    break;
                }
            }
            ::close(connection);
        }
        for (size_t written = 0; written < total;) {
            const ssize_t n = ::write(report, received + written, total - written);
            if (n <= 0)
                ::_exit(4);
            written += size_t(n);
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    UniqueFd control_; // closing it ends the child
    UniqueFd report_;  // "R" once the child listens, then what it received
};

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A second start with two files hands them to the program already running and ends at
    // once; the running program, with a quick-upload album set, sends both.
    void secondStartHandsItsFilesToTheFirst() {
        photoservice::TestService service;
        service.start();
        const std::string token = service.createAccount("traveller");
        Program first;
        QVERIFY(first.install(service, token));
        QTemporaryDir runtime;
        QTemporaryDir files;
        QVERIFY(runtime.isValid() && files.isValid());
        QStringList sent = {files.filePath(QStringLiteral("Фото с отпуска.jpg")),
                            files.filePath(QStringLiteral("second.png"))};
        for (const QString& path : sent) {
            QImage picture(32, 24, QImage::Format_RGB32);
            picture.fill(Qt::darkGreen);
            QVERIFY(picture.save(path));
        }

        QProcess running;
        startIn(running, runtime.path(), first.path, {});
        QVERIFY2(running.waitForStarted(10000), qPrintable(running.errorString()));
        const QString socket = runtime.path() + QStringLiteral("/kvorbel-%1.socket").arg(::geteuid());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 20000);
        // Only its user may reach it.
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(socket).constData(), &info), 0);
        QCOMPARE(info.st_mode & (S_IRWXG | S_IRWXO), mode_t(0));

        // The second start: a copy elsewhere, given relative paths from the files' folder.
        Program second;
        QVERIFY(second.install(service, token));
        QProcess handing;
        handing.setWorkingDirectory(files.path());
        startIn(handing, runtime.path(), second.path,
                {QStringLiteral("Фото с отпуска.jpg"), QStringLiteral("./second.png")});
        QVERIFY(handing.waitForFinished(20000));
        QCOMPARE(handing.exitStatus(), QProcess::NormalExit);
        QCOMPARE(handing.exitCode(), 0);

        QDeadlineTimer deadline(30000);
        // The run remembers its album as its last step.
        while (!deadline.hasExpired() &&
               readSetting(first.dir, QStringLiteral("LastAlbum"), QString()).isEmpty() &&
               running.state() == QProcess::Running)
            QTest::qWait(100);
        const bool stillRunning = running.state() == QProcess::Running;
        running.terminate();
        running.waitForFinished(10000);
        QVERIFY2(stillRunning, running.readAll().constData());

        const auto photos = service.photos("traveller", "Trip");
        QCOMPARE(photos.size(), size_t(2));
        QCOMPARE(QString::fromStdString(photos[0].filename),
                 transliterate(QStringLiteral("Фото с отпуска.jpg")));
        QCOMPARE(QString::fromStdString(photos[1].filename), QStringLiteral("second.png"));
        // The second copy never ran a program of its own: it wrote nothing beside itself.
        QCOMPARE(readSetting(second.dir, QStringLiteral("LastAlbum"), QString()), QString());
        QCOMPARE(readSetting(first.dir, QStringLiteral("LastAlbum"), QString()), QStringLiteral("Trip"));
    }

    // The channel's own rules: nothing listens, so nothing is handed over; a listener that is
    // not the program gets no answer it understands; a stale socket file is replaced.
    void channel() {
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        const QString path = runtime.filePath(QStringLiteral("kvorbel.socket"));
        QVERIFY(!handToRunningProgram(path, {QStringLiteral("/a.jpg")}, 1000));

        {
            // Something else listens there and never answers.
            QLocalServer stranger;
            QVERIFY(stranger.listen(path));
            QVERIFY(!handToRunningProgram(path, {QStringLiteral("/a.jpg")}, 1000));
        }

        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        InstanceServer server;
        QVERIFY(server.listen(path));
        QSignalSpy received(&server, &InstanceServer::filesReceived);
        const QStringList files = {QStringLiteral("/x/Фото с отпуска.jpg"),
                                   QStringLiteral("/x/a\nb $`'\".png")};
        // The sender waits for the answer, so it runs beside the listener's event loop.
        std::atomic<bool> handed{false};
        std::thread sender([&] { handed = handToRunningProgram(path, files, 5000); });
        const auto joinSender = qScopeGuard([&] { sender.join(); });
        QTRY_COMPARE(received.size(), 1);
        QTRY_VERIFY(handed.load());
        QCOMPARE(received.first().first().toStringList(), files);

        // A message of another program is turned away.
        QLocalSocket socket;
        socket.connectToServer(path);
        QVERIFY(socket.waitForConnected(2000));
        socket.write(QByteArray("\x00\x00\x00\x08garbage!", 12));
        QTRY_VERIFY(socket.state() == QLocalSocket::UnconnectedState);
        QCOMPARE(received.size(), 1);
    }

    // The running program takes files only from processes of its own user. The runtime folder
    // and the socket are opened to everyone here, so that only the program's check of who
    // connected stands between another user and it: that user is turned away without an answer
    // and its picture is not uploaded, and the program goes on serving its own user.
    void runningProgramTakesFilesFromItsOwnUserOnly_data() {
        QTest::addColumn<bool>("senderIsAnotherUser");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QStringList>("uploadedFromSender");
        QTest::newRow("its own user") << false << "taken" << QStringList{QStringLiteral("theirs.png")};
        QTest::newRow("another user") << true << "turned away" << QStringList{};
    }
    void runningProgramTakesFilesFromItsOwnUserOnly() {
        QFETCH(bool, senderIsAnotherUser);
        QFETCH(QString, outcome);
        QFETCH(QStringList, uploadedFromSender);
        const std::optional<User> sender = senderIsAnotherUser ? anotherUser() : std::nullopt;
        if (senderIsAnotherUser && !sender)
            KVORBEL_SKIP(cannotBeAnotherUser);

        photoservice::TestService service;
        service.start();
        Program program;
        QVERIFY(program.install(service, service.createAccount("traveller")));
        QTemporaryDir runtime;
        QTemporaryDir files;
        QVERIFY(runtime.isValid() && files.isValid());
        const QString theirs = files.filePath(QStringLiteral("theirs.png"));
        const QString ours = files.filePath(QStringLiteral("ours.png"));
        QVERIFY(savePicture(theirs) && savePicture(ours));

        QProcess running;
        startIn(running, runtime.path(), program.path, {});
        const auto end = qScopeGuard([&] { endProgram(running); });
        QVERIFY2(running.waitForStarted(10000), qPrintable(running.errorString()));
        const QString socket = socketIn(runtime.path());
        // Bounds the program's start.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 20000);
        QCOMPARE(::chmod(QFile::encodeName(runtime.path()).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(socket).constData(), 0666), 0);

        QCOMPARE(sendAsAnotherProcess(socket, framed({theirs}), sender), outcome);
        // Bounds the upload of what was taken.
        QTRY_COMPARE_WITH_TIMEOUT(photoNames(service), uploadedFromSender, 30000);
        QVERIFY(handToRunningProgram(socket, {ours}));
        // Bounds the upload of the own user's picture; whatever was taken before went up first.
        QTRY_VERIFY_WITH_TIMEOUT(photoNames(service).contains(QStringLiteral("ours.png")), 30000);
        QCOMPARE(photoNames(service), uploadedFromSender + QStringList{QStringLiteral("ours.png")});
        QVERIFY2(running.state() == QProcess::Running, running.readAll().constData());
    }

    // A start with a picture finds something listening at its socket path. It hands the picture
    // over only to a listener of its own user in a runtime folder that is its own: a folder
    // that is not the user's alone or is reached through a symbolic link is not used at all,
    // and a listener of another user gets nothing, the start taking the path over. Where it
    // hands nothing over, it runs and uploads the picture itself.
    void startHandsFilesOnlyToItsOwnUsersProgram_data() {
        QTest::addColumn<bool>("listenerIsAnotherUser");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<bool>("folderOfAnotherUser");
        QTest::addColumn<bool>("throughSymlink");
        QTest::addColumn<bool>("handedOver");
        QTest::newRow("its own user's program") << false << 0700 << false << false << true;
        QTest::newRow("another user's program") << true << 0700 << false << false << false;
        QTest::newRow("folder the group may enter") << false << 0710 << false << false << false;
        QTest::newRow("folder others may enter") << false << 0701 << false << false << false;
        QTest::newRow("folder everyone may read") << false << 0755 << false << false << false;
        QTest::newRow("folder everyone may write") << false << 0777 << false << false << false;
        QTest::newRow("folder of another user") << false << 0700 << true << false << false;
        QTest::newRow("folder through a symbolic link") << false << 0700 << false << true << false;
    }
    void startHandsFilesOnlyToItsOwnUsersProgram() {
        QFETCH(bool, listenerIsAnotherUser);
        QFETCH(int, folderMode);
        QFETCH(bool, folderOfAnotherUser);
        QFETCH(bool, throughSymlink);
        QFETCH(bool, handedOver);
        const std::optional<User> other = anotherUser();
        if ((listenerIsAnotherUser || folderOfAnotherUser) && !other)
            KVORBEL_SKIP(cannotBeAnotherUser);

        photoservice::TestService service;
        service.start();
        Program program;
        QVERIFY(program.install(service, service.createAccount("traveller")));
        QTemporaryDir runtime;
        QTemporaryDir files;
        QVERIFY(runtime.isValid() && files.isValid());
        const QString picture = files.filePath(QStringLiteral("picture.png"));
        QVERIFY(savePicture(picture));
        const QString socket = socketIn(runtime.path());
        const QByteArray folder = QFile::encodeName(runtime.path());

        // Another user may make its socket only while the folder lets everyone in.
        QCOMPARE(::chmod(folder.constData(), 0777), 0);
        Listener listener;
        const QString listening = listener.start(socket, listenerIsAnotherUser ? other : std::nullopt);
        QVERIFY2(listening.isEmpty(), qPrintable(listening));
        QCOMPARE(::chmod(folder.constData(), mode_t(folderMode)), 0);
        if (folderOfAnotherUser)
            QCOMPARE(::chown(folder.constData(), other->uid, other->gid), 0);
        const QString link = files.filePath(QStringLiteral("runtime"));
        if (throughSymlink)
            QVERIFY(QFile::link(runtime.path(), link));

        QProcess start;
        startIn(start, throughSymlink ? link : runtime.path(), program.path, {picture});
        const auto end = qScopeGuard([&] { endProgram(start); });
        QVERIFY2(start.waitForStarted(10000), qPrintable(start.errorString()));
        // Bounds a start that neither hands the picture over and ends nor uploads it.
        QTRY_VERIFY_WITH_TIMEOUT(!photoNames(service).isEmpty() || start.state() == QProcess::NotRunning,
                                 30000);

        QCOMPARE(listener.stop(), handedOver ? framed({picture}) : QByteArray());
        QCOMPARE(photoNames(service),
                 handedOver ? QStringList{} : QStringList{QStringLiteral("picture.png")});
        if (handedOver) {
            QCOMPARE(start.state(), QProcess::NotRunning);
            QCOMPARE(start.exitStatus(), QProcess::NormalExit);
            QCOMPARE(start.exitCode(), 0);
        } else {
            QVERIFY2(start.state() == QProcess::Running, start.readAll().constData());
        }
        if (listenerIsAnotherUser) {
            // The start listens at the path now instead of the other user.
            struct stat info = {};
            QCOMPARE(::lstat(QFile::encodeName(socket).constData(), &info), 0);
            QCOMPARE(info.st_uid, ::geteuid());
        }
    }
};

KVORBEL_TEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
