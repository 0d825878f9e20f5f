/*
 * Runs a small socket server on a thread of its own, taking one connection at a time. The
 * constructor listens before it starts the thread, so a client may connect as soon as the object
 * exists. serve accepts and closes connections, and handle reads the request, stores it through
 * keep and sends the reply. The list of requests is shared with the test's thread under mutex_.
 */
#pragma once

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kvorbel::test {

// A bare HTTP/1.1 peer on 127.0.0.1 that sees the request bytes exactly as they arrive. For
// every connection it reads the head and a body of Content-Length bytes, then writes a fixed
// reply and closes. With closeAtOnce it closes right after the head, before any reply. With
// keepBodies false the body is counted and thrown away.
class RawHttpServer {
public:
    struct Received {
        QByteArray head; // request line and headers, up to and including the blank line
        QByteArray body;
        // Counted even when the body is not kept, and smaller than Content-Length when the peer
        // stops early.
        qint64 bodyBytes = 0;
    };

    explicit RawHttpServer(QByteArray reply, bool keepBodies = true, bool closeAtOnce = false)
        : reply_(std::move(reply)), keepBodies_(keepBodies), closeAtOnce_(closeAtOnce) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot start the raw test server");
        // The port was bound as 0, so this is the one the system chose. It is set before the
        // thread starts and does not change afterwards.
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        // The order matters: the thread leaves its loop on stop_, and the listener is closed only
        // after the join, so serve cannot poll a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return port_; }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:") + QString::number(port_) + path;
    }
    // Returns a copy made under the lock, so the caller can go through it while further requests
    // arrive.
    std::vector<Received> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop look at stop_ again when nobody connects; a blocking
            // accept would hold up the destructor.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0)
                continue;
            handle(connection);
            ::close(connection);
        }
    }

    // A peer that closes before its head is complete leaves no record and gets no reply. The reads
    // have no time limit, so a peer that stays silent with its connection open blocks the thread,
    // and the destructor with it.
    void handle(int connection) {
        Received r;
        std::vector<char> buffer(1 << 16);
        QByteArray pending;
        qsizetype headEnd = -1;
        while (headEnd < 0) {
            const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            pending.append(buffer.data(), n);
            // Searches everything gathered so far, since the blank line may be split between two
            // reads.
            headEnd = pending.indexOf("\r\n\r\n");
        }
        r.head = pending.left(headEnd + 4);
        if (closeAtOnce_) {
            keep(std::move(r));
            return;
        }
        qint64 expected = 0;
        for (const QByteArray& line : r.head.split('\n'))
            if (line.toLower().startsWith("content-length:"))
                expected = line.mid(15).trimmed().toLongLong();
        // The read that completed the head may have brought body bytes too. With Content-Length 10
        // and 4 bytes already here, the loop below waits for the other 6.
        QByteArray first = pending.mid(headEnd + 4);
        r.bodyBytes = first.size();
        if (keepBodies_)
            r.body = first;
        while (r.bodyBytes < expected) {
            const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            r.bodyBytes += n;
            if (keepBodies_)
                r.body.append(buffer.data(), n);
        }
        // Stored before the reply is sent, so a client that has its reply finds the request in
        // received().
        keep(std::move(r));
        const char* data = reply_.constData();
        qsizetype left = reply_.size();
        while (left > 0) {
            // One send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a peer
            // that has gone into an error instead of a SIGPIPE that would end the test program.
            const ssize_t n = ::send(connection, data, static_cast<size_t>(left), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            data += n;
            left -= n;
        }
        ::shutdown(connection, SHUT_WR);
    }

    void keep(Received r) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(std::move(r));
    }

    QByteArray reply_;
    bool keepBodies_;
    bool closeAtOnce_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

} // namespace kvorbel::test
