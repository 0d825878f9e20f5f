#pragma once

#include <httplib.h>

#include <QString>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kvorbel::test {

// A cpp-httplib server on a loopback address and a free port (or a given one), run on its own
// thread. Register handlers on server() after construction (the port is known by then), then
// start(). Handlers may note what they saw with record().
class LocalHttpServer {
public:
    struct Seen {
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string body;

        bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
        std::string header(const std::string& name) const {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    explicit LocalHttpServer(std::string host = "127.0.0.1", int port = 0) : host_(std::move(host)) {
        server_.set_keep_alive_timeout(1);
        if (port == 0) {
            port_ = server_.bind_to_any_port(host_);
        } else if (server_.bind_to_port(host_, port)) {
            port_ = port;
        }
        if (port_ <= 0)
            throw std::runtime_error("cannot bind a test server on " + host_);
    }
    ~LocalHttpServer() {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    httplib::Server& server() { return server_; }
    void start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing until the loop runs, so wait for it.
        for (int waited = 0; !server_.is_running() && waited < 5000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int port() const { return port_; }
    QString hostAndPort() const {
        return QString::fromStdString(host_) + QLatin1Char(':') + QString::number(port_);
    }
    QString url(const QString& path) const { return QStringLiteral("http://") + hostAndPort() + path; }

    void record(const httplib::Request& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({request.method, request.path, request.headers, request.body});
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::string host_;
    int port_ = -1;
    httplib::Server server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

} // namespace kvorbel::test
