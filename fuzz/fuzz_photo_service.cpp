// The photo service as a client meets it: one running service on a free loopback port, and every
// input sent to it as the raw bytes of one connection. A crash, an exception that reaches the
// server's last-resort handler, a connection the service never closes, or a service that stops
// taking connections is a finding.
//
// Input: raw request bytes. "@TOKEN@" stands for the token of the account "alice" and "@ALBUM@"
// for the number of her album, so the seeds reach the signed-in routes.

#include "photo_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using photoservice::PhotoService;

namespace {

// Uploads and new albums pile up in the service; a fresh one every so many inputs keeps each
// input's cost bounded.
constexpr int kInputsPerService = 5000;
constexpr int kReplyTimeoutSeconds = 10;

std::unique_ptr<PhotoService> service;
std::string token;
std::string album;
int inputs = 0;

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

void startService() {
    service.reset();
    PhotoService::Options options;
    options.keepPhotoBytes = false;
    service = std::make_unique<PhotoService>(options);
    service->start();
    token = service->createAccount("alice");
    const std::string id = service->addAlbum("alice", "Отпуск");
    album = id.substr(id.rfind(':') + 1);
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startService();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (++inputs % kInputsPerService == 0)
        startService();

    std::string request(reinterpret_cast<const char*>(data), size);
    replaceAll(request, "@TOKEN@", token);
    replaceAll(request, "@ALBUM@", album);

    // A refused or timed-out connect is tried again a few times, so a moment of load on the
    // machine is not taken for a service that stopped taking connections.
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            finding(std::string("no socket: ") + std::strerror(errno));
        timeval timeout{kReplyTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(service->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        ::close(fd);
        fd = -1;
        if (attempt == 4)
            finding(std::string("the service takes no more connections: ") + std::strerror(error));
        ::usleep(200 * 1000);
    }

    // The service may answer and hang up before it has read everything: then sending just stops.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);

    std::string reply;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            finding("the service kept the connection open for " + std::to_string(kReplyTimeoutSeconds) +
                    " s");
        break; // closed, or reset after an early answer
    }
    ::close(fd);

    if (reply.find("\r\n\r\ninternal error\n") != std::string::npos)
        finding("a request raised an exception in the service");
    return 0;
}
