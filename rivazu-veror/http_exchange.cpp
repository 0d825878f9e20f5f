#include "http_exchange.h"

#include "web_text.h"
#include "xml_reader.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace photoservice {

namespace {

constexpr std::array<const char*, 5> kServerAddedHeaders = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                            "LOCAL_PORT", kStartedHeader};

// The request's address for the access log: the path as sent, without the query (where a token could
// be), with anything that could break the line written as %XX.
std::string loggedPath(const std::string& target) {
    return percentEncode(target.substr(0, target.find('?')),
                         [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; });
}

} // namespace

std::string Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return {};
}

bool Request::hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string htmlPage(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + xmlEscape(title) +
           "</title></head>\n<body>\n<header><a href=\"/\">Rivazu.Veror</a></header>\n" + body +
           "\n</body></html>\n";
}

Reply Reply::text(int status, const std::string& text) {
    Reply r;
    r.status = status;
    r.body = text + "\n";
    return r;
}

Reply Reply::page(int status, const std::string& title, const std::string& body) {
    Reply r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = htmlPage(title, body);
    return r;
}

Reply Reply::html(std::string document) {
    Reply r;
    r.contentType = "text/html; charset=utf-8";
    r.body = std::move(document);
    return r;
}

bool Body::read(const std::function<bool(const char*, std::size_t)>& receiver) {
    if (consumed_)
        return false;
    consumed_ = true;
    auto tap = [&](const char* data, std::size_t size) {
        record_.bodySize += size;
        if (keepCopy_ && record_.body.size() < kLoggedBodyLimit)
            record_.body.append(data, std::min(size, kLoggedBodyLimit - record_.body.size()));
        return receiver(data, size);
    };
    finished_ = reader_ ? (*reader_)(tap) : tap(preRead_.data(), preRead_.size());
    return finished_;
}

std::optional<std::string> Body::readAll(std::size_t limit) {
    std::string all;
    bool tooLarge = false;
    const bool ok = read([&](const char* data, std::size_t size) {
        if (all.size() + size > limit)
            tooLarge = true;
        else
            all.append(data, size);
        return true;
    });
    if (!ok || tooLarge)
        return std::nullopt;
    return all;
}

void Body::drain() {
    if (!consumed_)
        read([](const char*, std::size_t) { return true; });
}

Request describe(const httplib::Request& req) {
    Request r;
    r.method = req.method;
    const auto& target = req.target.empty() ? req.path : req.target;
    const auto question = target.find('?');
    r.path = percentDecode(target.substr(0, question), false);
    if (question != std::string::npos)
        r.query = target.substr(question + 1);
    for (const auto& [key, value] : req.headers) {
        if (iequals(key, kHiddenContentType)) {
            r.headers.emplace_back("Content-Type", value);
            continue;
        }
        if (std::any_of(kServerAddedHeaders.begin(), kServerAddedHeaders.end(),
                        [&, k = key](const char* added) { return k == added; }))
            continue;
        r.headers.emplace_back(key, value);
    }
    r.remoteAddr = req.remote_addr;
    return r;
}

void writeReply(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers)
        res.set_header(key, value);
    if (reply.filePath.empty()) {
        res.set_content(reply.body, reply.contentType);
        return;
    }
    auto file = std::make_shared<std::ifstream>(reply.filePath, std::ios::binary);
    res.set_content_provider(reply.fileSize, reply.contentType,
                             [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t n = std::min(length, std::size_t(64 * 1024));
                                 std::string chunk(n, '\0');
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 if (!file->read(chunk.data(), static_cast<std::streamsize>(n)))
                                     return false;
                                 return sink.write(chunk.data(), n);
                             });
}

void closeAfterReply(const httplib::Request& req) {
    // The request object is the server's own mutable one, only passed as const.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    headers.erase("Connection");
    headers.emplace("Connection", "close");
}

void endConnectionIfAsked(const httplib::Request& req) {
    if (req.get_header_value("Connection") == "close")
        shutdownConnections(req.local_addr, req.local_port, req.remote_addr, req.remote_port, SHUT_RD);
}

void shutdownConnections(const std::string& localAddr, int localPort, const std::string& peerAddr,
                         int peerPort, int how) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    const int dirFd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirFd)
            continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != localPort)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        if (!localAddr.empty() && localAddr != text)
            continue;
        sockaddr_in peer{};
        length = sizeof peer;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET)
            continue;
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        if (!peerAddr.empty() && (peerAddr != text || ntohs(peer.sin_port) != peerPort))
            continue;
        ::shutdown(static_cast<int>(fd), how);
    }
    closedir(dir);
}

std::string accessLogLine(const httplib::Request& req, const httplib::Response& res) {
    std::string elapsed = "-";
    const std::string started = req.get_header_value(kStartedHeader);
    if (!started.empty()) {
        const auto nanoseconds =
            std::chrono::steady_clock::now().time_since_epoch().count() - std::stoll(started);
        char text[32];
        std::snprintf(text, sizeof text, "%.1fms", double(nanoseconds) / 1e6);
        elapsed = text;
    }
    const std::size_t bytes = res.content_provider_ ? res.content_length_ : res.body.size();
    return (req.method.empty() ? std::string("-") : loggedPath(req.method)) + " " +
           (req.target.empty() ? std::string("-") : loggedPath(req.target)) + " " +
           std::to_string(res.status) + " " + std::to_string(bytes) + " " + elapsed;
}

} // namespace photoservice
