#include "photo_service.h"

#include "atom_api.h"
#include "exchange_hook.h"
#include "photo_files.h"
#include "renditions.h"
#include "service_state.h"
#include "uploads.h"
#include "web_pages.h"
#include "web_text.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <thread>

namespace photoservice {

namespace {

// Every open connection holds one worker for as long as it lasts, slow ones included, so the pool is
// sized for many more connections than the service has busy requests.
constexpr int kWorkerThreads = 128;
// A client that sends or takes nothing for this long is dropped.
constexpr int kReadTimeoutSeconds = 10;
constexpr int kWriteTimeoutSeconds = 10;

bool isIpv4Address(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// An http or https origin, optionally with a path, in characters that need no escaping in XML or HTML.
bool isPublicUrl(const std::string& url) {
    const auto rest = startsWithNoCase(url, "https://")  ? url.substr(8)
                      : startsWithNoCase(url, "http://") ? url.substr(7)
                                                         : std::string();
    if (rest.empty() || rest[0] == '/' || rest[0] == ':')
        return false;
    return std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '/' ||
               c == '_' || c == '~';
    });
}

} // namespace

bool PhotoService::isValidLogin(const std::string& login) {
    if (login.empty() || login.size() > 64 || login[0] == '.')
        return false;
    return std::all_of(login.begin(), login.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The server and the routing of requests to the rooms (the Atom API, uploads, photo files, web pages).
struct PhotoService::Impl {
    ServiceState state;
    AtomApi atom{state};
    Uploads uploads{state};
    PhotoFiles files{state};
    WebPages pages{state};
    std::shared_ptr<ExchangeHook> hook;

    std::unique_ptr<httplib::Server> server;
    std::thread thread;

    explicit Impl(Options o) : state(std::move(o)) {}

    Reply route(const Request& r, Body& body, const std::string& base) {
        std::vector<std::string> seg = split(r.path.empty() ? std::string() : r.path.substr(1), '/');
        if (!seg.empty() && seg.back().empty())
            seg.pop_back();
        const auto is = [&](std::initializer_list<const char*> pattern) {
            if (pattern.size() != seg.size())
                return false;
            std::size_t i = 0;
            for (const char* p : pattern) {
                if (std::string(p) != "*" && seg[i] != p)
                    return false;
                ++i;
            }
            return true;
        };
        const bool get = r.method == "GET" || r.method == "HEAD";
        const bool post = r.method == "POST";

        if (get && seg.empty())
            return WebPages::home();
        std::string joined;
        for (const auto& piece : seg)
            joined += (joined.empty() ? "" : "/") + piece;
        if (auto page = pages.accountPage(r, body, joined, base))
            return *page;
        if (get && is({"download"}))
            return WebPages::download();
        if (get && is({"lastversion.txt"}))
            return pages.lastVersion();
        if (get && is({"oauth", "done"}))
            return WebPages::accessGranted();
        if (get && is({"api", "me"}))
            return atom.serviceDocument(r, base);
        if (is({"api", "users", "*", "albums"})) {
            if (get)
                return atom.albumFeed(seg[2], base);
            if (post)
                return atom.createAlbum(r, body, seg[2], base);
        }
        if (get && is({"api", "users", "*", "album", "*"}))
            return atom.album(seg[2], seg[4], base);
        if (post && is({"api", "users", "*", "album", "*", "photos"}))
            return uploads.upload(r, body, seg[2], seg[4], base);
        if (get && is({"get", "*", "*", "*"}))
            return files.image(seg[1], seg[2], seg[3]);
        if (get && is({"users", "*", "view", "*"}))
            return pages.photoPage(seg[1], seg[3], base);
        if (get && is({"users", "*", "album", "*"}))
            return pages.albumPage(seg[1], seg[3], base);
        if (!get && !post)
            return Reply::text(405, "method not allowed");
        return Reply::text(404, "not found");
    }

    std::string baseUrl(const Request& r) const {
        if (!state.options.publicUrl.empty())
            return state.options.publicUrl;
        const std::string host = r.header("Host");
        const bool clean =
            !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
                       c == '[' || c == ']';
            });
        return "http://" + (clean ? host : state.hostPort());
    }

    void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        Request r = describe(req);
        Body body(reader, req.body, r, hook != nullptr);
        if (hook && hook->before(r, body, req, res)) {
            exchanged(r);
            return;
        }
        if (auto refused = uploads.refuseFromHeaders(r)) {
            exchanged(r);
            writeReply(res, *refused);
            closeAfterReply(req);
            return;
        }
        Reply reply;
        try {
            reply = route(r, body, baseUrl(r));
        } catch (const StoreUnavailable& e) {
            std::fprintf(stderr, "rivazu-veror: %s\n", e.what());
            reply = Reply::text(503, "the service's records cannot be reached just now; try again");
        } catch (const StoreError& e) {
            // Whatever the store failed to do, it did none of it; the client may try again.
            std::fprintf(stderr, "rivazu-veror: %s\n", e.what());
            reply = Reply::text(500, "the service could not read or store its records");
        }
        // A refused body is not read on: the connection ends with the reply instead.
        if (reply.status >= 400 && body.leftOnConnection())
            closeAfterReply(req);
        else
            body.drain();
        exchanged(r);
        if (hook && hook->after(r, reply, res))
            return;
        writeReply(res, reply);
    }

    void exchanged(const Request& r) const {
        if (hook)
            hook->exchanged(r);
    }

    // Runs after every reply is written: ends the connection when the reply said so, and writes the
    // access-log line.
    void afterReply(const httplib::Request& req, const httplib::Response& res) {
        endConnectionIfAsked(req);
        if (state.options.accessLog)
            state.options.accessLog(accessLogLine(req, res));
    }

    void closeConnections() {
        shutdownConnections(state.options.host == "0.0.0.0" ? std::string() : state.options.host,
                            state.boundPort, std::string(), 0, SHUT_RDWR);
    }
};

PhotoService::PhotoService() : PhotoService(Options()) {}

PhotoService::PhotoService(Options options) : d(std::make_unique<Impl>(std::move(options))) {}

PhotoService::~PhotoService() {
    try {
        stop();
    } catch (...) {
    }
}

void PhotoService::start() {
    if (d->server)
        return;
    if (!isIpv4Address(d->state.options.host))
        throw std::invalid_argument("the photo service listens on a numeric IPv4 address, not \"" +
                                    d->state.options.host + "\"");
    while (!d->state.options.publicUrl.empty() && d->state.options.publicUrl.back() == '/')
        d->state.options.publicUrl.pop_back();
    if (!d->state.options.publicUrl.empty() && !isPublicUrl(d->state.options.publicUrl))
        throw std::invalid_argument("the public address must be an http or https URL such as "
                                    "https://photos.example.org, not \"" +
                                    d->state.options.publicUrl + "\"");
    startImageLibrary();
    if (d->state.options.port < 0 || d->state.options.port > 65535)
        throw std::invalid_argument("bad port " + std::to_string(d->state.options.port));
    {
        std::lock_guard lock(d->state.mutex);
        d->state.ensureLoaded();
    }
    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server->set_read_timeout(kReadTimeoutSeconds, 0);
    server->set_write_timeout(kWriteTimeoutSeconds, 0);
    // The library's default also sets SO_REUSEPORT, which would let a second service share a busy port.
    server->set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // The server would parse a multipart body itself and hide the part headers; hand it over raw.
        // The request object is the server's own mutable one, only passed as const.
        // Every Content-Type line is hidden, in order: a second one left behind would still send the
        // body down the library's multipart path, which this service does not feed.
        auto& headers = const_cast<httplib::Request&>(req).headers;
        if (!headers.count(kStartedHeader))
            headers.emplace(kStartedHeader,
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        const auto [first, last] = headers.equal_range("Content-Type");
        if (std::any_of(first, last,
                        [](const auto& h) { return startsWithNoCase(h.second, "multipart/"); })) {
            std::vector<std::string> values;
            for (auto it = first; it != last; ++it)
                values.push_back(it->second);
            headers.erase(first, last);
            for (auto& value : values)
                headers.emplace(kHiddenContentType, std::move(value));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    Impl* impl = d.get();
    const auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->serve(req, res, nullptr);
    };
    const auto streaming = [impl](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { impl->serve(req, res, &reader); };
    // Every path, also one whose decoded form holds a line break (which "." would not match).
    const std::string anyPath = "[\\s\\S]*";
    server->Get(anyPath, plain);
    server->Options(anyPath, plain);
    server->Post(anyPath, streaming);
    server->Put(anyPath, streaming);
    server->Patch(anyPath, streaming);
    server->Delete(anyPath, streaming);
    // A client that waits for "100 Continue" before it sends its body hears a refusal instead, and
    // never sends the body at all.
    server->set_expect_100_continue_handler([impl](const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).headers.emplace(
            kStartedHeader, std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        const Request r = describe(req);
        const auto refused = impl->uploads.refuseFromHeaders(r);
        if (!refused)
            return 100;
        impl->exchanged(r);
        writeReply(res, *refused);
        closeAfterReply(req);
        return refused->status;
    });
    server->set_logger(
        [impl](const httplib::Request& req, const httplib::Response& res) { impl->afterReply(req, res); });
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
    });

    int port = d->state.options.port;
    if (port == 0) {
        port = server->bind_to_any_port(d->state.options.host);
        if (port <= 0)
            throw std::runtime_error("cannot bind to " + d->state.options.host);
    } else if (!server->bind_to_port(d->state.options.host, port)) {
        throw std::runtime_error("cannot bind to " + d->state.options.host + ":" + std::to_string(port));
    }
    d->state.boundPort = port;
    httplib::Server* raw = server.get();
    d->thread = std::thread([raw] {
        // The server library writes with plain send(); a peer that hangs up must not kill the process with
        // SIGPIPE. Worker threads inherit this mask.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        raw->listen_after_bind();
    });
    while (!raw->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d->server = std::move(server);
}

void PhotoService::stop() {
    if (!d->server)
        return;
    if (d->hook)
        d->hook->stopping();
    d->server->stop();
    d->closeConnections();
    if (d->thread.joinable())
        d->thread.join();
    d->server.reset();
    if (d->hook)
        d->hook->stopped();
}

int PhotoService::port() const {
    return d->state.boundPort;
}

std::string PhotoService::hostPort() const {
    return d->state.hostPort();
}

// The store, opened on first use, for the methods that reach the records without a request.
Store& PhotoService::loadedStore() const {
    std::lock_guard lock(d->state.mutex);
    d->state.ensureLoaded();
    return *d->state.store;
}

std::string PhotoService::createAccount(const std::string& login) {
    loadedStore();
    return d->state.accounts->issueToken(login);
}

void PhotoService::addAccount(const std::string& login, const std::string& password) {
    loadedStore();
    d->state.accounts->addAccount(login, password);
}

std::string PhotoService::issueToken(const std::string& login) {
    if (!loadedStore().accountExists(login))
        throw std::invalid_argument("no account \"" + login + "\"");
    return d->state.accounts->issueToken(login);
}

std::string PhotoService::addAlbum(const std::string& login, const std::string& title) {
    if (!isValidLogin(login))
        throw std::invalid_argument("bad login \"" + login + "\"");
    return albumId(login, loadedStore().addAlbum(login, title, std::string(), nowSeconds()).number);
}

std::vector<std::string> PhotoService::albumTitles(const std::string& login) const {
    std::vector<std::string> titles;
    for (const auto& a : loadedStore().albums(login))
        titles.push_back(a.title);
    return titles;
}

std::vector<Photo> PhotoService::photos(const std::string& login, const std::string& albumTitle) const {
    Store& store = loadedStore();
    for (const auto& a : store.albums(login)) {
        if (a.title == albumTitle)
            return store.albumPhotos(login, a.number);
    }
    return {};
}

std::vector<Photo> PhotoService::albumPhotos(const std::string& albumId) const {
    // "urn:rivazu:veror:<login>:album:<number>"
    const auto parts = split(albumId, ':');
    if (parts.size() != 6 || parts[0] != "urn" || parts[4] != "album")
        return {};
    return loadedStore().albumPhotos(parts[3], parts[5]);
}

void PhotoService::setExchangeHook(std::shared_ptr<ExchangeHook> hook) {
    d->hook = std::move(hook);
}

void PhotoService::setLastVersionFile(std::string bytes) {
    std::lock_guard lock(d->state.mutex);
    d->state.lastVersion = std::move(bytes);
}

} // namespace photoservice
