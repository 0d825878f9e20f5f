#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

namespace kvorbel {

// Where the running program listens for files sent by a later start: a socket named for the
// user in $XDG_RUNTIME_DIR, a folder only the user can enter. Without that variable, a folder
// /tmp/kvorbel-<uid> that the user owns alone is used, and made when missing; empty when no
// such folder can be had.
QString instanceSocketPath();

// Hands `files` to the program listening at `socketPath`; true when it took them, false when
// none listens or it did not answer within `timeoutMs`.
bool handToRunningProgram(const QString& socketPath, const QStringList& files, int timeoutMs = 5000);

// The running program's end of the channel. It accepts connections from processes of its own
// user only and emits the files each one sends.
// The sockets are plain Unix-domain sockets watched by the event loop, so the program needs no
// network module for them.
class InstanceServer : public QObject {
    Q_OBJECT
public:
    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;
    // Listens at `socketPath`, replacing a socket that a program which ended left behind.
    bool listen(const QString& socketPath);

Q_SIGNALS:
    void filesReceived(const QStringList& files);

private:
    void accept();

    int listener_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

// The start-up step: when a program of this user already runs, gives it `files` and returns
// true, and this start should end. Otherwise makes `server` listen and returns false. Two
// starts at the same moment are put in order by a lock file beside the socket.
bool handOverOrListen(InstanceServer& server, const QString& socketPath, const QStringList& files);

} // namespace kvorbel
