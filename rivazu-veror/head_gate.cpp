#include "head_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace photoservice {

namespace {

using Clock = std::chrono::steady_clock;

// A head larger than this is refused (431): the library's own limits are 8 KiB per line.
constexpr std::size_t kMaxHead = 64 * 1024;
// How long a worker waits for a keep-alive client's next request before it hands the connection back.
constexpr int kNextHeadWaitMs = 20;
// Writes are gathered up to this size; a larger one leaves at once, together with what was gathered.
constexpr std::size_t kWriteBatch = 16 * 1024;
// How long the gate goes on reading (and dropping) what a client sends after the gate's own reply.
constexpr std::chrono::seconds kLinger{2};

// Set by replyWritten on the worker that wrote the reply: whether the connection ends after it.
thread_local bool replyEndsConnection = false;

// Where the blank line that ends a head ends in the bytes; npos when it has not come yet. Only the part
// after `from` (and the three bytes before it) can have changed since the last look.
std::size_t headEnd(const std::string& bytes, std::size_t from = 0) {
    const auto at = bytes.find("\r\n\r\n", from < 3 ? 0 : from - 3);
    return at == std::string::npos ? at : at + 4;
}

void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void address(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (rc != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// Waits until the socket can be read or written, for at most that long.
bool waitFor(int fd, short events, std::chrono::microseconds timeout) {
    pollfd p{fd, events, 0};
    const auto until = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

// A connection's socket (non-blocking) as the library's request code reads and writes it: first the
// bytes the gate has already read, then the socket, each read and write with the server's timeouts.
//
// Writes are gathered and go out together: the library writes a reply's head and its body separately, and
// two sends per reply cost a second trip through the kernel and, for a small body, a packet of its own.
// What is gathered goes out before the stream waits for the client (a "100 Continue" must reach it before
// its body can come), with a write that would take them past kWriteBatch, and when the request is done
// (flush).
class GateStream : public httplib::Stream {
public:
    GateStream(int fd, std::string buffered, std::chrono::microseconds readTimeout,
               std::chrono::microseconds writeTimeout)
        : fd_(fd), buffer_(std::move(buffered)), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {
        address(fd_, true, remoteIp_, remotePort_);
        address(fd_, false, localIp_, localPort_);
    }

    bool is_readable() const override {
        return pos_ < buffer_.size() || (flush() && waitFor(fd_, POLLIN, readTimeout_));
    }
    bool is_writable() const override { return !failed_; }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < buffer_.size()) {
            const std::size_t n = std::min(size, buffer_.size() - pos_);
            std::memcpy(ptr, buffer_.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!flush())
            return -1;
        for (;;) {
            const ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd_, POLLIN, readTimeout_))
                return -1;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        // Bytes that sendFile has already put on the connection, only counted here (see sendFileThrough).
        if (!ptr && size <= sentByFile_) {
            sentByFile_ -= size;
            return static_cast<ssize_t>(size);
        }
        if (pending_.size() + size < kWriteBatch && !failed_) {
            pending_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        return send(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }

    // Sends what was gathered; false when the client cannot take it within the write timeout.
    bool flush() const { return send(nullptr, 0); }

    // Sends size bytes of the open file from offset after what was gathered, straight from the file to the
    // socket (sendfile), each wait with the write timeout. The gathered head is held back for the file's
    // first bytes, so a small reply still leaves in one packet.
    bool sendFile(int file, off_t offset, std::size_t size) {
        if (!pending_.empty() && !send(nullptr, 0, MSG_MORE))
            return false;
        while (size > 0) {
            const ssize_t n = ::sendfile(fd_, file, &offset, size);
            if (n > 0) {
                size -= static_cast<std::size_t>(n);
                sentByFile_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // A file shorter than it was (n == 0) leaves the reply short: the connection has to end.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
                !waitFor(fd_, POLLOUT, writeTimeout_)) {
                failed_ = true;
                return false;
            }
        }
        return true;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = remoteIp_;
        port = remotePort_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = localIp_;
        port = localPort_;
    }
    socket_t socket() const override { return fd_; }

    // The bytes read from the socket that no request has taken yet (a pipelined next request).
    std::string takeUnread() {
        std::string rest = buffer_.substr(pos_);
        buffer_.clear();
        pos_ = 0;
        return rest;
    }
    void putBack(std::string bytes) {
        buffer_ = std::move(bytes);
        pos_ = 0;
    }

private:
    // Sends what was gathered and then these bytes, in as few sends as the socket allows.
    bool send(const char* more, std::size_t moreSize, int flags = 0) const {
        iovec parts[2] = {{pending_.data(), pending_.size()}, {const_cast<char*>(more), moreSize}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        while (!failed_ && parts[0].iov_len + parts[1].iov_len > 0) {
            const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
            if (n < 0) {
                if (errno != EINTR &&
                    ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd_, POLLOUT, writeTimeout_)))
                    failed_ = true;
                continue;
            }
            auto done = static_cast<std::size_t>(n);
            for (iovec& part : parts) {
                const std::size_t taken = std::min(done, part.iov_len);
                part.iov_base = static_cast<char*>(part.iov_base) + taken;
                part.iov_len -= taken;
                done -= taken;
            }
        }
        pending_.clear();
        return !failed_;
    }

    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::chrono::microseconds readTimeout_;
    std::chrono::microseconds writeTimeout_;
    std::string remoteIp_, localIp_;
    int remotePort_ = -1, localPort_ = -1;
    // Gathered writes; sending them is part of reading, which the library asks for through const methods.
    mutable std::string pending_;
    mutable bool failed_ = false;
    std::size_t sentByFile_ = 0;
};

// The stream of the request this worker is serving, for sendFileThrough.
thread_local GateStream* currentStream = nullptr;

// Runs each task where it is handed in: the accept loop's only task is to give the connection to the
// gate, which takes no time.
class InPlaceQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

} // namespace

struct GatedServer::Gate {
    struct Waiting {
        std::string head; // the bytes read so far
        Clock::time_point deadline;
        std::size_t served = 0; // requests this connection has had
        bool closing = false;   // answered by the gate; what the client still sends is read and dropped
    };

    GatedServer& server;
    const std::chrono::seconds deadline;
    std::string ownReplyHeaders; // header lines for the gate's own replies
    int epoll = -1;
    int wake = -1;
    httplib::ThreadPool workers;
    bool workersJoined = false;
    std::thread thread;

    // Handed in by other threads, taken by the gate thread.
    std::mutex mutex;
    std::vector<std::pair<int, Waiting>> incoming;
    bool stopping = false;

    // The gate thread's own.
    std::map<int, Waiting> waiting;
    std::set<std::pair<Clock::time_point, int>> deadlines;

    Gate(GatedServer& s, std::chrono::seconds d, const httplib::Headers& headers, int workerCount)
        : server(s), deadline(d), workers(static_cast<std::size_t>(workerCount)) {
        for (const auto& [key, value] : headers)
            ownReplyHeaders += key + ": " + value + "\r\n";
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll < 0 || wake < 0) {
            const std::string reason = std::strerror(errno);
            workers.shutdown(); // its threads may not outlive it unjoined
            if (epoll >= 0)
                ::close(epoll);
            if (wake >= 0)
                ::close(wake);
            throw std::runtime_error("cannot wait for connections: " + reason);
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
        thread = std::thread([this] { run(); });
    }

    ~Gate() {
        stop();
        joinWorkers();
        ::close(wake);
        ::close(epoll);
    }

    // From any thread: the connection waits for its next head, starting with these bytes.
    void hand(int fd, Waiting w) {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                incoming.emplace_back(fd, std::move(w));
                fd = -1;
            }
        }
        if (fd >= 0) {
            closeSocket(fd);
            return;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            stopping = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
        if (thread.joinable())
            thread.join();
    }

    void joinWorkers() {
        if (!std::exchange(workersJoined, true))
            workers.shutdown();
    }

    bool isStopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void run() {
        std::vector<epoll_event> events(256);
        for (;;) {
            int timeout = -1;
            if (!deadlines.empty()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now());
                timeout = static_cast<int>(std::max<long long>(left.count(), 0));
            }
            const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
            std::vector<std::pair<int, Waiting>> arrived;
            bool stopNow = false;
            {
                std::lock_guard lock(mutex);
                arrived.swap(incoming);
                stopNow = stopping;
            }
            if (stopNow) {
                for (auto& [fd, w] : arrived)
                    closeSocket(fd);
                for (auto& [fd, w] : waiting)
                    closeSocket(fd);
                waiting.clear();
                deadlines.clear();
                return;
            }
            for (auto& [fd, w] : arrived)
                add(fd, std::move(w));
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == wake) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const auto read = ::read(wake, &count, sizeof count);
                    continue;
                }
                readHead(fd);
            }
            const auto now = Clock::now();
            while (!deadlines.empty() && deadlines.begin()->first <= now)
                overdue(deadlines.begin()->second);
        }
    }

    bool add(int fd, Waiting w) {
        w.deadline =
            Clock::now() + (w.closing ? std::min<std::chrono::seconds>(deadline, kLinger) : deadline);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            closeSocket(fd);
            return false;
        }
        deadlines.emplace(w.deadline, fd);
        waiting.emplace(fd, std::move(w));
        return true;
    }

    // Takes the connection out of the wait; the caller closes it or gives it on.
    Waiting remove(int fd) {
        auto it = waiting.find(fd);
        Waiting w = std::move(it->second);
        waiting.erase(it);
        deadlines.erase({w.deadline, fd});
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        return w;
    }

    void readHead(int fd) {
        auto it = waiting.find(fd);
        if (it == waiting.end())
            return;
        std::string& head = it->second.head;
        if (it->second.closing) {
            discardInput(fd);
            return;
        }
        std::size_t end = std::string::npos;
        char chunk[16384];
        for (;;) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
                const std::size_t before = head.size();
                head.append(chunk, static_cast<std::size_t>(got));
                end = headEnd(head, before);
                if (end != std::string::npos || head.size() > kMaxHead)
                    break;
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (got < 0 && errno == EINTR)
                continue;
            // The client closed, or the connection broke: nothing more will come.
            remove(fd);
            closeSocket(fd);
            return;
        }
        if (end != std::string::npos && end <= kMaxHead) {
            Waiting w = remove(fd);
            dispatch(fd, std::move(w));
        } else if (head.size() > kMaxHead) {
            remove(fd);
            answer(fd, "431 Request Header Fields Too Large");
        }
    }

    void overdue(int fd) {
        const Waiting w = remove(fd);
        // A connection that sent nothing since its last reply was an idle keep-alive: it just ends.
        if (w.head.empty() || w.closing)
            closeSocket(fd);
        else
            answer(fd, "408 Request Timeout");
    }

    // A reply of the gate's own, sent only if the socket takes it at once; then the connection ends. The
    // client may still be sending, and closing a socket with unread bytes would reset the connection and
    // could take the reply with it, so its input is read and dropped for a little longer first.
    void answer(int fd, const char* status) {
        const std::string reply = std::string("HTTP/1.1 ") + status + "\r\n" + ownReplyHeaders +
                                  "Connection: close\r\nContent-Length: 0\r\n\r\n";
        [[maybe_unused]] const auto sent =
            ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        Waiting w;
        w.closing = true;
        if (add(fd, std::move(w)))
            discardInput(fd);
    }

    void discardInput(int fd) {
        char chunk[16384];
        for (;;) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0 || (got < 0 && errno == EINTR))
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (waiting.count(fd))
                remove(fd);
            closeSocket(fd);
            return;
        }
    }

    // A keep-alive client usually sends its next request at once. The worker waits a moment for it and
    // serves it straight away when its whole head came, which spares the trip through the gate; anything
    // less goes back to the gate with what arrived, so a slow client never holds the worker.
    static bool nextHeadCame(int fd, std::string& bytes) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kNextHeadWaitMs) != 1 || !(ready.revents & POLLIN))
            return false;
        char chunk[16384];
        for (;;) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
                const std::size_t before = bytes.size();
                bytes.append(chunk, static_cast<std::size_t>(got));
                if (headEnd(bytes, before) != std::string::npos)
                    return true;
                if (bytes.size() > kMaxHead)
                    return false;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return false; // nothing more for now, or the client closed: the gate sees to it
        }
    }

    void dispatch(int fd, Waiting w) {
        workers.enqueue([this, fd, w = std::move(w)]() mutable { serve(fd, std::move(w)); });
    }

    // On a worker: the requests whose heads are at hand, then back to waiting.
    void serve(int fd, Waiting w) {
        using std::chrono::microseconds;
        using std::chrono::seconds;
        GateStream stream(fd, std::move(w.head),
                          seconds(server.read_timeout_sec_) + microseconds(server.read_timeout_usec_),
                          seconds(server.write_timeout_sec_) + microseconds(server.write_timeout_usec_));
        for (;;) {
            ++w.served;
            const bool lastOne = w.served >= server.keep_alive_max_count_ || isStopping();
            bool clientClosed = false;
            replyEndsConnection = false;
            currentStream = &stream;
            const bool processed = server.process_request(stream, lastOne, clientClosed, nullptr);
            currentStream = nullptr;
            const bool ok = stream.flush() && processed;
            if (clientClosed) {
                closeSocket(fd);
                return;
            }
            if (!ok || lastOne || replyEndsConnection) {
                // The client may still be sending, the body of a refused request above all; closing on
                // unread bytes would reset the connection and could take the reply with it. The gate reads
                // and drops what comes for a little longer, then closes.
                ::shutdown(fd, SHUT_WR);
                Waiting closing;
                closing.closing = true;
                hand(fd, std::move(closing));
                return;
            }
            std::string rest = stream.takeUnread();
            if (headEnd(rest) == std::string::npos && !nextHeadCame(fd, rest)) {
                w.head = std::move(rest);
                hand(fd, std::move(w));
                return;
            }
            stream.putBack(std::move(rest));
        }
    }
};

GatedServer::GatedServer(std::chrono::seconds headDeadline, httplib::Headers headers, int workers) {
    new_task_queue = [] { return new InPlaceQueue; };
    gate_ = std::make_unique<Gate>(*this, headDeadline, headers, workers);
}

GatedServer::~GatedServer() = default;

void GatedServer::widenBacklog() {
    ::listen(svr_sock_, SOMAXCONN);
}

void GatedServer::stopWaiting() {
    gate_->stop();
}

void GatedServer::joinWorkers() {
    gate_->joinWorkers();
}

bool sendFileThrough(httplib::DataSink& sink, int file, off_t offset, std::size_t size) {
    if (currentStream)
        return currentStream->sendFile(file, offset, size) && sink.write(nullptr, size);
    char chunk[64 * 1024];
    while (size > 0) {
        const ssize_t got = ::pread(file, chunk, std::min(size, sizeof chunk), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || !sink.write(chunk, static_cast<std::size_t>(got)))
            return false;
        offset += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void GatedServer::replyWritten(const httplib::Response& res) {
    // After a head the library could not read, where the next request would begin is unknown.
    replyEndsConnection =
        res.get_header_value("Connection") == "close" || res.status == 400 || res.status == 414;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        closeSocket(sock);
        return false;
    }
    // Replies leave in one send each (see GateStream), so nothing is gained by holding a short one back
    // for the client's acknowledgement, which a client may delay by tens of milliseconds.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    gate_->hand(sock, Gate::Waiting{});
    return true;
}

} // namespace photoservice
