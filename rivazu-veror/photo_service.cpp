#include "photo_service.h"

#include "atom_api.h"
#include "browser_uploads.h"
#include "exchange_hook.h"
#include "head_gate.h"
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

// A client that sends or takes nothing for this long while its request is served is dropped (the head
// has a total deadline of its own, Options::headDeadlineSeconds).
constexpr int kReadTimeoutSeconds = 10;
constexpr int kWriteTimeoutSeconds = 10;

bool isIpv4Address(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// An IPv4 or IPv6 address in its usual text form; nullopt for anything else.
std::optional<std::string> normalAddress(const std::string& text) {
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out))
        return std::string(out);
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out))
        return std::string(out);
    return std::nullopt;
}

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The right-most entry of a header that proxies append to, over all its lines in order.
std::string lastListEntry(const httplib::Request& req, const char* name) {
    std::string last;
    const auto [first, end] = req.headers.equal_range(name);
    for (auto it = first; it != end; ++it) {
        for (const auto& entry : split(it->second, ','))
            last = trim(entry);
    }
    return last;
}

// Whether a Host line names this machine's loopback (localhost, 127.0.0.0/8, [::1]) with this port.
bool isLoopbackHost(const std::string& host, int port) {
    std::string name;
    std::string rest;
    if (!host.empty() && host[0] == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos)
            return false;
        name = host.substr(1, close - 1);
        rest = host.substr(close + 1);
        in6_addr v6{};
        if (inet_pton(AF_INET6, name.c_str(), &v6) != 1 || !IN6_IS_ADDR_LOOPBACK(&v6))
            return false;
    } else {
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : host.substr(colon);
        in_addr v4{};
        const bool loopbackV4 = inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
        if (!loopbackV4 && !iequals(name, "localhost"))
            return false;
    }
    if (rest.empty())
        return port == 80;
    return rest.size() > 1 && rest.size() <= 6 && rest[0] == ':' &&
           rest.find_first_not_of("0123456789", 1) == std::string::npos && std::stoi(rest.substr(1)) == port;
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
    BrowserUploads browserUploads{state};
    PhotoFiles files{state};
    WebPages pages{state};
    std::shared_ptr<ExchangeHook> hook;

    std::unique_ptr<GatedServer> server;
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
        if (post && is({"my", "album", "*", "upload"}))
            return browserUploads.upload(r, body, seg[2], base);
        if (get && is({"my", "photo", "*", "file"}))
            return files.ownersFile(r, seg[2]);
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
                return atom.albumFeed(r, seg[2], base);
            if (post)
                return atom.createAlbum(r, body, seg[2], base);
        }
        const bool remove = r.method == "DELETE";
        if (is({"api", "users", "*", "album", "*"})) {
            if (get)
                return atom.album(r, seg[2], seg[4], base);
            if (remove)
                return atom.deleteAlbum(r, seg[2], seg[4]);
        }
        if (is({"api", "users", "*", "photo", "*"})) {
            if (get)
                return atom.photo(seg[2], seg[4], base);
            if (remove)
                return atom.deletePhoto(r, seg[2], seg[4]);
        }
        if (post && is({"api", "users", "*", "album", "*", "photos"}))
            return uploads.upload(r, body, seg[2], seg[4], base);
        if (get && is({"get", "*", "*", "*"}))
            return files.image(seg[1], seg[2], seg[3]);
        if (get && is({"users", "*", "view", "*"}))
            return pages.photoPage(seg[1], seg[3], base);
        if (get && is({"users", "*", "albums"}))
            return pages.publicAlbums(seg[1], base);
        if (get && is({"users", "*", "album", "*"}))
            return pages.albumPage(seg[1], seg[3], base);
        if (!get && !post)
            return Reply::text(405, "method not allowed");
        return Reply::text(404, "not found");
    }

    // The request as the rooms see it; from the trusted proxy, with the client's address it forwarded.
    Request describeRequest(const httplib::Request& req) const {
        Request r = describe(req);
        if (fromTrustedProxy(req)) {
            if (const auto client = normalAddress(lastListEntry(req, "X-Forwarded-For")))
                r.remoteAddr = *client;
        }
        return r;
    }

    bool fromTrustedProxy(const httplib::Request& req) const {
        return !state.options.trustedProxy.empty() &&
               normalAddress(req.remote_addr) == state.options.trustedProxy;
    }

    // "https" when the trusted proxy says the client came over https, else "http".
    std::string scheme(const httplib::Request& req) const {
        if (fromTrustedProxy(req)) {
            std::string proto = lastListEntry(req, "X-Forwarded-Proto");
            std::transform(proto.begin(), proto.end(), proto.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (proto == "https")
                return proto;
        }
        return "http";
    }

    // The start of every absolute link. A Host line from outside never makes it: a link or the sign-in's
    // token redirect would then lead wherever the client's Host said. Without a public address it is the
    // address the connection reached; a Host naming this machine's loopback with the listening port is
    // kept, so a client set up with "localhost:8765" stays on its own origin.
    std::string baseUrl(const httplib::Request& req, const Request& r) const {
        if (!state.options.publicUrl.empty())
            return state.options.publicUrl;
        const std::string host = r.header("Host");
        if (isLoopbackHost(host, state.boundPort))
            return scheme(req) + "://" + host;
        const std::string address =
            state.options.host == "0.0.0.0" && !req.local_addr.empty() ? req.local_addr : state.options.host;
        return scheme(req) + "://" + address + ":" + std::to_string(state.boundPort);
    }

    void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        Request r = describeRequest(req);
        Body body(reader, req.body, r, hook != nullptr);
        if (hook && hook->before(r, body, req, res)) {
            exchanged(r);
            return;
        }
        if (auto refused = uploads.refuseFromHeaders(r)) {
            exchanged(r);
            writeReply(req, res, *refused);
            closeAfterReply(req);
            return;
        }
        Reply reply;
        try {
            reply = route(r, body, baseUrl(req, r));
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
        // A client that came over https (through the trusted proxy) gets its cookies for https only.
        if (scheme(req) == "https") {
            for (auto& [key, value] : reply.headers) {
                if (iequals(key, "Set-Cookie") && value.find("; Secure") == std::string::npos)
                    value += "; Secure";
            }
        }
        exchanged(r);
        if (hook && hook->after(r, reply, res))
            return;
        writeReply(req, res, reply);
    }

    void exchanged(const Request& r) const {
        if (hook)
            hook->exchanged(r);
    }

    // Runs after every reply is written: tells the gate whether the connection ends with it, and writes
    // the access-log line.
    void afterReply(const httplib::Request& req, const httplib::Response& res) {
        GatedServer::replyWritten(res);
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
    if (!d->state.options.trustedProxy.empty()) {
        const auto proxy = normalAddress(d->state.options.trustedProxy);
        if (!proxy)
            throw std::invalid_argument("the trusted proxy must be an IP address, not \"" +
                                        d->state.options.trustedProxy + "\"");
        d->state.options.trustedProxy = *proxy;
    }
    if (d->state.options.headDeadlineSeconds <= 0)
        throw std::invalid_argument("the head deadline must be at least a second");
    startImageLibrary();
    if (d->state.options.port < 0 || d->state.options.port > 65535)
        throw std::invalid_argument("bad port " + std::to_string(d->state.options.port));
    {
        std::lock_guard lock(d->state.mutex);
        d->state.ensureLoaded();
    }
    const std::chrono::seconds headDeadline(d->state.options.headDeadlineSeconds);
    auto server = std::make_unique<GatedServer>(headDeadline, securityHeaders());
    // Also the library's own replies (a malformed head, a bad Range) carry the security headers.
    server->set_default_headers(securityHeaders());
    // An idle connection waits for its next head under the head deadline; the Keep-Alive header says so.
    server->set_keep_alive_timeout(headDeadline.count());
    server->set_keep_alive_max_count(100);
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
        const Request r = impl->describeRequest(req);
        const auto refused = impl->uploads.refuseFromHeaders(r);
        if (!refused)
            return 100;
        impl->exchanged(r);
        writeReply(req, res, *refused);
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
    server->widenBacklog();
    d->state.boundPort = port;
    GatedServer* raw = server.get();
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
    if (d->thread.joinable())
        d->thread.join();
    d->server->stopWaiting();
    // Requests under way fail their next read or write and free their workers.
    d->closeConnections();
    d->server->joinWorkers();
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

namespace {

// The login and number of "urn:rivazu:veror:<login>:album:<number>"; nullopt for any other text.
std::optional<std::pair<std::string, std::string>> albumOfId(const std::string& albumId) {
    const auto parts = split(albumId, ':');
    if (parts.size() != 6 || parts[0] != "urn" || parts[4] != "album")
        return std::nullopt;
    return std::pair{parts[3], parts[5]};
}

} // namespace

std::vector<Photo> PhotoService::albumPhotos(const std::string& albumId) const {
    const auto album = albumOfId(albumId);
    return album ? loadedStore().albumPhotos(album->first, album->second) : std::vector<Photo>{};
}

std::string PhotoService::albumPagePath(const std::string& albumId) const {
    const auto album = albumOfId(albumId);
    const auto record = album ? loadedStore().album(album->first, album->second) : std::nullopt;
    return record ? "/users/" + record->login + "/album/" + record->pageId + "/" : std::string();
}

bool PhotoService::setAlbumListed(const std::string& albumId, bool listed) {
    const auto album = albumOfId(albumId);
    return album && loadedStore().setAlbumListed(album->first, album->second, listed);
}

void PhotoService::setExchangeHook(std::shared_ptr<ExchangeHook> hook) {
    d->hook = std::move(hook);
}

void PhotoService::setLastVersionFile(std::string bytes) {
    std::lock_guard lock(d->state.mutex);
    d->state.lastVersion = std::move(bytes);
}

} // namespace photoservice
