/*
 * Lets a later start of the program pass its file list to the running one over a Unix-domain
 * socket. handOverOrListen() takes a lock, tries to connect and send, and begins to listen when
 * that fails. The sending side blocks its caller and works against one deadline, whereas the
 * receiving side runs from the event loop: an accepted connection becomes an IncomingMessage that
 * gathers bytes until the message is whole, answers, passes the files to the server's signal and
 * deletes itself. Both ends check that the other runs as the same user.
 */
#include "app/instance_channel.h"

#include "core/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

namespace kvorbel {

namespace {

// A message: its size as four bytes (most significant first), then these four bytes, then every
// file's path in UTF-8 followed by a NUL (a path holds none). The answer is one byte.
constexpr char kMagic[] = "Kvrl";
// The sender counts any other byte, or a connection closed without one, as not taken.
constexpr char kTaken = '1';
// A message larger than this is no list of files from a file manager.
constexpr qint64 kLargestMessage = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// A folder that exists, is no symbolic link, belongs to this user and is closed to others.
bool isPrivateFolder(const QString& path) {
    struct stat info = {};
    // lstat() looks at a symbolic link itself, so a link fails the folder test even when it points
    // to a good folder. Mode 0700 passes; 0750 leaves group bits set and fails.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Whether the process at the other end of a connected local socket runs as this user.
bool peerIsThisUser(int descriptor) {
    struct ucred credentials = {};
    socklen_t size = sizeof credentials;
    // The kernel supplies these credentials, so the other process cannot choose what it reports.
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == ::geteuid();
}

// The socket address of `path`; false when the path does not fit in one.
bool addressOf(const QString& path, sockaddr_un& address) {
    const QByteArray name = QFile::encodeName(path);
    address = {};
    address.sun_family = AF_UNIX;
    // A name as long as sun_path is refused too, because the last byte must stay zero: the path is
    // later used as a C string by unlink() and chmod().
    if (name.isEmpty() || name.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    return true;
}

// Waits until `fd` is ready for `events` or `deadline` has passed.
bool waitUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is worked out again on every turn, so a poll() interrupted by a signal
        // does not extend the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, int(left));
        // poll() also reports errors and hang-ups this way. True therefore means only that the
        // next call will not block, and callers check that call's result.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// One connection to the running program: it reads one message, answers it and closes.
class IncomingMessage : public QObject {
public:
    // Takes ownership of `fd`, which the destructor closes. As a child of the server, an
    // unfinished connection goes away with it.
    IncomingMessage(int fd, InstanceServer* server, std::function<void(const QStringList&)> deliver)
        : QObject(server), fd_(fd), notifier_(fd, QSocketNotifier::Read, this), deliver_(std::move(deliver)) {
        connect(&notifier_, &QSocketNotifier::activated, this, [this] { readMore(); });
    }
    ~IncomingMessage() override { ::close(fd_); }

private:
    void readMore() {
        char chunk[64 * 1024];
        for (;;) {
            // Reads until the socket is drained, since a message may arrive in pieces; received_
            // keeps them between calls. The sender must hold its end open until it is answered,
            // because an end of stream seen here discards even a complete message.
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got > 0) {
                received_.append(chunk, got);
                if (received_.size() > kLargestMessage + 4)
                    return finish();
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            return finish(); // closed before the message was whole
        }
        if (received_.size() < 4)
            return;
        // The bytes pass through quint8 first: where char is signed, a byte of 0x80 or more would
        // otherwise spread ones over the higher bits.
        const quint32 size = (quint32(quint8(received_[0])) << 24) | (quint32(quint8(received_[1])) << 16) |
                             (quint32(quint8(received_[2])) << 8) | quint32(quint8(received_[3]));
        if (size > kLargestMessage)
            return finish();
        if (received_.size() - 4 < qint64(size))
            return;
        const QByteArray message = received_.mid(4, size);
        if (!message.startsWith(QByteArray(kMagic, 4)) || (message.size() > 4 && !message.endsWith('\0')))
            return finish();
        QStringList files;
        // The final NUL is cut off before splitting. A message of the four marker bytes alone is
        // valid and delivers an empty list.
        for (const QByteArray& path : message.mid(4).chopped(message.size() > 4 ? 1 : 0).split('\0'))
            if (!path.isEmpty())
                files.append(QString::fromUtf8(path));
        ::send(fd_, &kTaken, 1, MSG_NOSIGNAL);
        // The answer has already gone out, so the sender does not wait for whatever the receivers
        // do with the files. deleteLater() leaves this object alive for the delivery that follows.
        finish();
        deliver_(files);
    }
    void finish() {
        notifier_.setEnabled(false);
        deleteLater();
    }

    int fd_;
    QSocketNotifier notifier_;
    QByteArray received_;
    std::function<void(const QStringList&)> deliver_;
};

} // namespace

// An unset or relative XDG_RUNTIME_DIR leads to the folder in /tmp. The result of mkdir() is not
// needed, as the folder may exist already; the check after it decides for both cases.
QString instanceSocketPath() {
    const QString uid = QString::number(::geteuid());
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!folder.startsWith(QLatin1Char('/'))) {
        folder = QStringLiteral("/tmp/kvorbel-") + uid;
        ::mkdir(QFile::encodeName(folder).constData(), S_IRWXU);
    }
    if (!isPrivateFolder(folder))
        return {};
    return folder + QStringLiteral("/kvorbel-") + uid + QStringLiteral(".socket");
}

bool handToRunningProgram(const QString& socketPath, const QStringList& files, int timeoutMs) {
    // One deadline covers connecting, sending and waiting for the answer together, not each step
    // anew.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_un address;
    if (!addressOf(socketPath, address))
        return false;
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return false;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        // Being writable only means that the connection attempt is over; SO_ERROR tells whether it
        // succeeded.
        if (!waitUntil(socket.get(), POLLOUT, deadline) ||
            ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    // The program at the other end must be this user's too.
    if (!peerIsThisUser(socket.get()))
        return false;
    QByteArray message(kMagic, 4);
    for (const QString& file : files)
        message += file.toUtf8() + '\0';
    // The size counts the marker but not itself: the single path "/a" gives 4 + 2 + 1 = 7, so the
    // header is 0, 0, 0, 7 and 11 bytes are sent.
    const quint32 size = quint32(message.size());
    const char header[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    const QByteArray framed = QByteArray(header, 4) + message;
    for (qsizetype sent = 0; sent < framed.size();) {
        // A non-blocking send may take only part of the data, so the loop goes on from `sent`.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // program.
        const ssize_t n =
            ::send(socket.get(), framed.constData() + sent, size_t(framed.size() - sent), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        else if (!waitUntil(socket.get(), POLLOUT, deadline))
            return false;
    }
    for (;;) {
        char answer = 0;
        const ssize_t n = ::recv(socket.get(), &answer, 1, 0);
        if (n == 1)
            return answer == kTaken;
        // errno means something only when n is negative, so a closed connection (n == 0) is tested
        // first.
        if (n == 0 || (errno != EAGAIN && errno != EINTR) || !waitUntil(socket.get(), POLLIN, deadline))
            return false;
    }
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {}

InstanceServer::~InstanceServer() {
    if (listener_ >= 0)
        ::close(listener_);
}

// Call this only after a hand-over has failed: the path is unlinked first because bind() refuses
// an existing one, and that would cut off a program still listening there. A second call on a
// listening server returns false.
bool InstanceServer::listen(const QString& socketPath) {
    sockaddr_un address;
    if (listener_ >= 0 || !addressOf(socketPath, address))
        return false;
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return false;
    // A socket left by a program that ended (or any file there) gives way.
    ::unlink(address.sun_path);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 || ::listen(socket.get(), 16) != 0)
        return false;
    // Set only once every step has succeeded, so listener_ is either -1 or a listening socket for
    // the destructor to close.
    listener_ = socket.release();
    notifier_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &InstanceServer::accept);
    return true;
}

void InstanceServer::accept() {
    for (;;) {
        // Takes all waiting connections in one go. The listener is non-blocking, so the call fails
        // instead of stalling the event loop when none is left.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (!peerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        auto* message =
            new IncomingMessage(fd, this, [this](const QStringList& files) { Q_EMIT filesReceived(files); });
        Q_UNUSED(message);
    }
}

bool handOverOrListen(InstanceServer& server, const QString& socketPath, const QStringList& files) {
    if (socketPath.isEmpty())
        return false;
    // Held until the function returns, so another start cannot come between the failed hand-over
    // and listen(). The ten seconds outlast the five that a holder may spend handing over.
    QLockFile lock(socketPath + QStringLiteral(".lock"));
    lock.tryLock(10000);
    if (handToRunningProgram(socketPath, files))
        return true;
    server.listen(socketPath);
    return false;
}

} // namespace kvorbel
