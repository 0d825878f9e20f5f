// Posts a 1 GiB sparse file as a multipart upload to a loopback peer that throws the body
// away, and prints the growth of the process's peak resident set and the wall time. Exits
// with 1 when the peak grew by 32 MiB or more: the upload must stream from the file.

#include "bench_support.h"
#include "service/http_client.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Linux gives ru_maxrss in KiB as a high-water mark that never falls, so the difference of two
// readings is the growth of the peak, even if the memory was freed in between.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Accepts one connection, reads the head and Content-Length bytes, answers 201.
void discardOne(int listener, long long* received) {
    const int c = ::accept(listener, nullptr, nullptr);
    // The peer runs in the measured process, so it reuses one 64 KiB buffer and keeps only a count
    // of the body.
    std::vector<char> buffer(1 << 16);
    std::string head;
    long long body = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        head.append(buffer.data(), size_t(n));
    }
    // A read can run past the blank line: with 300 bytes in head and end at 200, 100 body bytes
    // have already arrived and must be counted.
    const size_t end = head.find("\r\n\r\n") + 4;
    body = static_cast<long long>(head.size() - end);
    const size_t at = head.find("Content-Length: ");
    // The 16 skips the field name, colon and space; stoll stops at the carriage return after the
    // digits.
    const long long expected = at == std::string::npos ? 0 : std::stoll(head.substr(at + 16));
    // Stops at the announced length, since a client waiting for its answer may keep the connection
    // open.
    while (body < expected) {
        const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        body += n;
    }
    *received = body;
    const char reply[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    constexpr qint64 size = qint64(1) << 30;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.jpg"));
    if (!bench::writeSparsePicture(path, size))
        return 2;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one and getsockname writes it back for
    // the URL. Listening before the thread starts lets a connection queue until accept runs.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 2;
    long long received = 0;
    std::thread peer(discardOne, listener, &received);

    kvorbel::HttpClient client(QStringLiteral("127.0.0.1"));
    const kvorbel::MultipartFile file{
        "image", path, QStringLiteral("big.jpg"), "image/jpeg", {"Content-Transfer-Encoding: binary"}};
    // Read after the file, listener and client exist, so their setup stays out of the growth.
    const long before = peakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    const QString url = QStringLiteral("http://127.0.0.1:%1/photos/").arg(ntohs(address.sin_port));
    const int status = client.postMultipart(url, file).status;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long grown = peakResidentKiB() - before;
    // The peer thread writes received, so it may be read only after the join.
    peer.join();
    ::close(listener);
    std::printf("status %d, body %lld bytes, %.2f s (%.0f MiB/s), peak RSS grew by %ld KiB\n", status,
                received, seconds, double(received) / (1 << 20) / seconds, grown);
    // The limit is 32768 KiB, and reaching it exactly already gives 1.
    return grown < 32 * 1024 ? 0 : 1;
}
