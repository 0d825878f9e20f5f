#pragma once

// A plain TCP connection to a service on loopback, for what an HTTP library would hide: heads sent a
// byte at a time, bodies cut short or sent past a refusal, replies read as the bytes they are.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

class LoopbackConnection {
public:
    // source: a 127.0.0.0/8 address to connect from (nullptr: the system's choice). Every read waits at
    // most timeoutSeconds, which only a service that never answers runs into.
    explicit LoopbackConnection(int port, int timeoutSeconds = 10, const char* source = nullptr)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval timeout{timeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoopbackConnection() { ::close(fd_); }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Everything until the peer closes (or a read times out); closed() tells whether it closed.
    std::string receiveAll() {
        std::string received = std::move(buffer_);
        buffer_.clear();
        while (fill(received)) {
        }
        return received;
    }
    bool closed() const { return closed_; }

    // Whether the peer has neither closed the connection nor sent anything on it yet.
    bool idle() const {
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    struct Reply {
        int status = 0; // 0 when no complete head arrived
        std::string head;
        std::string body;
    };
    // The next reply on the connection: its head, then as many body bytes as its Content-Length says.
    Reply receive() {
        Reply reply;
        std::size_t end = std::string::npos;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(buffer_))
                return reply;
        reply.head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        if (reply.head.rfind("HTTP/1.1 ", 0) == 0)
            reply.status = std::atoi(reply.head.c_str() + 9);
        std::size_t length = 0;
        for (std::size_t line = reply.head.find("\r\n"); line != std::string::npos;
             line = reply.head.find("\r\n", line + 2)) {
            if (::strncasecmp(reply.head.c_str() + line + 2, "Content-Length:", 15) == 0)
                length = std::strtoull(reply.head.c_str() + line + 17, nullptr, 10);
        }
        while (buffer_.size() < length)
            if (!fill(buffer_))
                break;
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, reply.body.size());
        return reply;
    }

private:
    bool fill(std::string& into) {
        char chunk[16384];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0)
            closed_ = true;
        if (n <= 0)
            return false;
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_; // read past the last reply taken
};

// The body in HTTP's chunked framing, in pieces of at most `piece` bytes.
inline std::string chunkedBody(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}
