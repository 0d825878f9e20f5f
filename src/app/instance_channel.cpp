#include "app/instance_channel.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvorbel {

namespace {

// A message: these four bytes, then every file's path in UTF-8 followed by a NUL (a path holds none).
// Read by hand rather than through QDataStream's containers, which would reserve room for whatever
// count a stray message claims.
constexpr char kMagic[] = "Kvrl";
constexpr char kTaken = '1';
// A message larger than this is no list of files from a file manager.
constexpr qint64 kLargestMessage = 16 * 1024 * 1024;

// A folder that exists, is no symbolic link, belongs to this user and is closed to others.
bool isPrivateFolder(const QString& path) {
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Whether the process at the other end of a connected local socket runs as this user.
bool peerIsThisUser(qintptr descriptor) {
    struct ucred credentials = {};
    socklen_t size = sizeof credentials;
    return ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == ::geteuid();
}

} // namespace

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
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    // The program at the other end must be this user's too.
    if (!peerIsThisUser(socket.socketDescriptor()))
        return false;
    QByteArray message(kMagic, 4);
    for (const QString& file : files)
        message += file.toUtf8() + '\0';
    QByteArray framed;
    QDataStream frame(&framed, QIODevice::WriteOnly);
    frame << message;
    socket.write(framed);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    char answer = 0;
    return socket.getChar(&answer) && answer == kTaken;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

bool InstanceServer::listen(const QString& socketPath) {
    QLocalServer::removeServer(socketPath);
    return server_.listen(socketPath);
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (!peerIsThisUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        // What came with the connection may be buffered already.
        if (socket->bytesAvailable() > 0)
            readMessage(socket);
    }
}

void InstanceServer::readMessage(QLocalSocket* socket) {
    QDataStream in(socket);
    in.startTransaction();
    QByteArray message;
    in >> message;
    if (!in.commitTransaction()) {
        if (socket->bytesAvailable() > kLargestMessage)
            socket->abort();
        return;
    }
    if (!message.startsWith(QByteArray(kMagic, 4)) || (message.size() > 4 && !message.endsWith('\0'))) {
        socket->abort();
        return;
    }
    QStringList files;
    for (const QByteArray& path : message.mid(4).chopped(message.size() > 4 ? 1 : 0).split('\0'))
        if (!path.isEmpty())
            files.append(QString::fromUtf8(path));
    socket->putChar(kTaken);
    socket->flush();
    socket->disconnectFromServer();
    Q_EMIT filesReceived(files);
}

bool handOverOrListen(InstanceServer& server, const QString& socketPath, const QStringList& files) {
    if (socketPath.isEmpty())
        return false;
    QLockFile lock(socketPath + QStringLiteral(".lock"));
    lock.tryLock(10000);
    if (handToRunningProgram(socketPath, files))
        return true;
    server.listen(socketPath);
    return false;
}

} // namespace kvorbel
