#include "photo_service.h"

#include "accounts.h"
#include "media_type.h"
#include "multipart_stream.h"
#include "pages.h"
#include "placeholder_jpeg.h"
#include "renditions.h"
#include "state_import.h"
#include "store.h"
#include "web_text.h"
#include "xml_reader.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <thread>

namespace photoservice {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAtomNs = "http://www.w3.org/2005/Atom";
constexpr const char* kAppNs = "http://www.w3.org/2007/app";
constexpr const char* kVerorNs = "rivazu:veror";
constexpr std::array<const char*, 10> kSizes = {"XXXS", "XXS", "XS",  "S",    "M",
                                                "L",    "XL",  "XXL", "XXXL", "orig"};
constexpr std::size_t kMaxEntryBody = 64 * 1024;
// Set aside by the pre-routing step so the server hands multipart bodies to us as raw bytes.
constexpr const char* kHiddenContentType = "X-Photo-Service-Raw-Content-Type";
// Set by the pre-routing step: when the request's head had been read, for the access log.
constexpr const char* kStartedHeader = "X-Photo-Service-Started";
constexpr std::array<const char*, 5> kServerAddedHeaders = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                            "LOCAL_PORT", kStartedHeader};
// Every open connection holds one worker for as long as it lasts, slow ones included, so the pool is
// sized for many more connections than the service has busy requests.
constexpr int kWorkerThreads = 128;
// A client that sends or takes nothing for this long is dropped.
constexpr int kReadTimeoutSeconds = 10;
constexpr int kWriteTimeoutSeconds = 10;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool iequals(const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
}

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string> split(const std::string& s, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(separator, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string isoTime(std::int64_t seconds) {
    return utcTime(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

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

// The request's address for the access log: the path as sent, without the query (where a token could
// be), with anything that could break the line written as %XX.
std::string loggedPath(const std::string& target) {
    return percentEncode(target.substr(0, target.find('?')),
                         [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; });
}

bool isPhotoId(const std::string& s) {
    return !s.empty() && s.size() <= 18 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isKnownSize(const std::string& size) {
    return std::find(kSizes.begin(), kSizes.end(), size) != kSizes.end();
}

// Calls action(fd) for every TCP socket of this process whose local end is address:port and whose peer
// matches (an empty peer address matches every peer). The server library does not hand its sockets to
// request handlers, so they are found by their addresses.
template <typename Action>
void forEachConnection(const std::string& localAddr, int localPort, const std::string& peerAddr, int peerPort,
                       Action action) {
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
        action(static_cast<int>(fd));
    }
    closedir(dir);
}

std::string removeHrefAttributes(const std::string& body) {
    std::string out;
    std::size_t p = 0;
    for (;;) {
        const auto at = body.find(" href=\"", p);
        if (at == std::string::npos)
            break;
        const auto close = body.find('"', at + 7);
        if (close == std::string::npos)
            break;
        out.append(body, p, at - p);
        p = close + 1;
    }
    out.append(body, p, std::string::npos);
    return out;
}

std::string htmlPage(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + xmlEscape(title) +
           "</title></head>\n<body>\n<header><a href=\"/\">Rivazu.Veror</a></header>\n" + body +
           "\n</body></html>\n";
}

struct Reply {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string filePath; // when set, the body is streamed from this file of fileSize bytes
    std::size_t fileSize = 0;

    static Reply text(int status, const std::string& text) {
        Reply r;
        r.status = status;
        r.body = text + "\n";
        return r;
    }
    static Reply page(int status, const std::string& title, const std::string& body) {
        Reply r;
        r.status = status;
        r.contentType = "text/html; charset=utf-8";
        r.body = htmlPage(title, body);
        return r;
    }
    std::size_t size() const { return filePath.empty() ? body.size() : fileSize; }
};

// The request body, read once through the server's reader; whatever a route leaves unread is drained, so a
// connection never carries stale bytes into its next request. The log keeps the first kLoggedBodyLimit bytes.
class Body {
public:
    Body(const httplib::ContentReader* reader, const std::string& preRead, Request& record)
        : reader_(reader), preRead_(preRead), record_(record) {}

    // Streams the body to the receiver; false when the transfer broke or the receiver refused.
    bool read(const std::function<bool(const char*, std::size_t)>& receiver) {
        if (consumed_)
            return false;
        consumed_ = true;
        auto tap = [&](const char* data, std::size_t size) {
            record_.bodySize += size;
            if (record_.body.size() < kLoggedBodyLimit)
                record_.body.append(data, std::min(size, kLoggedBodyLimit - record_.body.size()));
            return receiver(data, size);
        };
        finished_ = reader_ ? (*reader_)(tap) : tap(preRead_.data(), preRead_.size());
        return finished_;
    }

    // Whether bytes of the body may still wait on the connection: it was never read, or not to its end.
    bool leftOnConnection() const { return reader_ && !finished_; }

    // The whole body when it is at most limit bytes; nullopt when larger or broken.
    std::optional<std::string> readAll(std::size_t limit) {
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

    void drain() {
        if (!consumed_)
            read([](const char*, std::size_t) { return true; });
    }

private:
    const httplib::ContentReader* reader_;
    const std::string& preRead_;
    Request& record_;
    bool consumed_ = false;
    bool finished_ = false;
};

// Receives the bytes of an uploaded image: counts them, keeps them in memory when asked, and writes them to
// a temporary file when the service keeps its data on disk. keep() makes the file durable and moves it to
// its final name; a sink destroyed before commit() removes its file, so a failed upload leaves nothing.
class ImageSink {
public:
    ImageSink(bool keepBytes, std::string filePath) : keep_(keepBytes), path_(std::move(filePath)) {}
    ~ImageSink() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!kept_ && !path_.empty())
            ::unlink(path_.c_str());
    }
    ImageSink(const ImageSink&) = delete;
    ImageSink& operator=(const ImageSink&) = delete;

    bool write(const char* data, std::size_t size) {
        if (head_.size() < kSniffBytes)
            head_.append(data, std::min(size, kSniffBytes - head_.size()));
        size_ += size;
        if (keep_)
            bytes_.append(data, size);
        if (path_.empty())
            return true;
        if (!open())
            return false;
        while (size > 0) {
            const auto n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Flushes the file to the disk (creating it for an empty image); false when it could not be written.
    bool finish() {
        if (path_.empty())
            return true;
        if (!open() || ::fsync(fd_) != 0)
            return false;
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

    // Renames the finished file to its final name and makes the rename durable.
    bool keep(const std::string& finalPath) {
        if (path_.empty())
            return true;
        if (::rename(path_.c_str(), finalPath.c_str()) != 0)
            return false;
        path_ = finalPath;
        const int dir = ::open(fs::path(finalPath).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0)
            ::close(dir);
        return synced;
    }
    // The record is stored: the file stays. Without this the destructor removes it.
    void commit() { kept_ = true; }

    std::size_t size() const { return size_; }
    const std::string& head() const { return head_; }
    std::string& bytes() { return bytes_; }
    const std::string& path() const { return path_; } // "" when the bytes are not written to a file

private:
    bool open() {
        if (fd_ < 0)
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd_ >= 0;
    }

    bool keep_;
    std::string path_;
    int fd_ = -1;
    std::string bytes_;
    std::string head_; // the first kSniffBytes bytes, which tell the image format
    std::size_t size_ = 0;
    bool kept_ = false;
};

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

bool PhotoService::isValidLogin(const std::string& login) {
    if (login.empty() || login.size() > 64 || login[0] == '.')
        return false;
    return std::all_of(login.begin(), login.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

struct PhotoService::Impl {
    Options options;
    mutable std::mutex mutex;
    std::mutex delayMutex;
    std::condition_variable delayWake;
    bool stopping = false;        // guarded by delayMutex
    std::unique_ptr<Store> store; // opened once, before serving; thread-safe on its own
    std::unique_ptr<Accounts> accounts;
    std::vector<Request> log;
    std::vector<std::pair<std::string, Fault>> faults;
    std::string lastVersion = "1.0.4582\r\n";

    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int boundPort = 0;

    RenditionStore renditions;

    explicit Impl(Options o)
        : options(std::move(o)),
          renditions(options.dataDir.empty() ? std::string()
                                             : (fs::path(options.dataDir) / "renditions").string()) {}

    std::string hostPort() const { return options.host + ":" + std::to_string(boundPort); }

    // ---- storage ----

    Store& loadedStore();

    fs::path photoDir() const { return fs::path(options.dataDir) / "photos"; }
    std::string photoFile(const std::string& id) const { return (photoDir() / (id + ".jpg")).string(); }

    // Opens the store and tidies the photo directory; callers hold the mutex.
    void ensureLoaded() {
        if (store)
            return;
        if (!options.dataDir.empty()) {
            std::error_code ec;
            fs::create_directories(photoDir(), ec);
            if (ec)
                throw std::runtime_error("cannot create data directory " + options.dataDir + ": " +
                                         ec.message());
            fs::permissions(options.dataDir, fs::perms::owner_all, ec);
        }
        std::unique_ptr<Store> opened;
        try {
            if (!options.database.empty())
                opened = openPostgresStore(options.database);
            else
                opened = openSqliteStore(options.dataDir.empty()
                                             ? std::string()
                                             : (fs::path(options.dataDir) / "veror.sqlite3").string());
        } catch (const StoreError& e) {
            throw std::runtime_error(e.what());
        }
        if (!options.dataDir.empty()) {
            importStateFile(*opened);
            removeUnfinishedFiles(*opened);
        }
        // Behind a TLS-terminating proxy the session cookie must never travel over plain http; on the
        // loopback default the program's browser signs in over http, so the cookie stays usable there.
        accounts = std::make_unique<Accounts>(*opened, options.clientId,
                                              startsWithNoCase(options.publicUrl, "https://"));
        store = std::move(opened);
    }

    // A "state" file of an earlier version is taken over in one transaction and then renamed to
    // "state.imported". The store remembers the file's digest, so a crash between the two steps does not
    // import it twice.
    void importStateFile(Store& target) const {
        const fs::path state = fs::path(options.dataDir) / "state";
        std::error_code ec;
        if (!fs::exists(state, ec))
            return;
        try {
            Snapshot snapshot = readStateFile(state.string());
            if (options.keepPhotoBytes) {
                for (auto& p : snapshot.photos) {
                    std::ifstream bytes(photoFile(p.photo.id), std::ios::binary);
                    p.photo.bytes.assign(std::istreambuf_iterator<char>(bytes), {});
                }
            }
            target.import(snapshot);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(e.what()) + "; nothing was imported. Fix or move the file " +
                                     state.string() + " and start again");
        }
        fs::rename(state, fs::path(options.dataDir) / "state.imported", ec);
        if (ec)
            throw std::runtime_error("imported " + state.string() + " but cannot rename it: " + ec.message());
    }

    // An upload that was cut off by a crash leaves a ".part" file, or a photo file whose record was never
    // committed; neither is reachable, so both go. When other processes share the directory, their uploads
    // in progress look the same, so only files older than an hour are taken.
    void removeUnfinishedFiles(Store& records) const {
        const auto oldest = fs::file_time_type::clock::now() - std::chrono::hours(1);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(photoDir(), ec)) {
            const std::string name = entry.path().filename().string();
            const auto dot = name.find('.');
            const std::string stem = name.substr(0, dot);
            const bool partial = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
            const bool orphan = !partial && dot != std::string::npos && name.substr(dot) == ".jpg" &&
                                isPhotoId(stem) && !records.photoExists(stem);
            if (!partial && !orphan)
                continue;
            std::error_code timeError;
            if (records.shared() && entry.last_write_time(timeError) > oldest)
                continue;
            fs::remove(entry.path(), timeError);
        }
    }

    // ---- XML replies ----

    static std::string albumId(const std::string& login, const std::string& number) {
        return "urn:rivazu:veror:" + login + ":album:" + number;
    }

    static std::string albumEntry(const std::string& base, const std::string& login, const AlbumRecord& a,
                                  bool standalone) {
        const std::string apiAlbum = base + "/api/users/" + login + "/album/" + a.number + "/";
        std::string xml = standalone ? "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entry xmlns=\"" +
                                           std::string(kAtomNs) + "\" xmlns:app=\"" + kAppNs +
                                           "\" xmlns:f=\"" + kVerorNs + "\">"
                                     : "<entry>";
        xml += "<id>" + albumId(login, a.number) + "</id>";
        xml += "<author><name>" + login + "</name></author>";
        xml += "<title>" + xmlEscape(a.title) + "</title>";
        xml += "<summary>" + xmlEscape(a.summary) + "</summary>";
        xml += "<updated>" + isoTime(a.created) + "</updated>";
        xml += "<published>" + isoTime(a.created) + "</published>";
        xml += "<link href=\"" + apiAlbum + "\" rel=\"self\"/>";
        xml += "<link href=\"" + apiAlbum + "\" rel=\"edit\"/>";
        xml += "<link href=\"" + apiAlbum + "photos/\" rel=\"photos\"/>";
        xml += "<link href=\"" + base + "/users/" + login + "/album/" + a.number + "/\" rel=\"alternate\"/>";
        xml += "<f:image-count value=\"" + std::to_string(a.photoCount) + "\"/>";
        xml += "</entry>";
        return xml;
    }

    static std::string photoEntry(const std::string& base, const std::string& login, const PhotoRecord& p) {
        const auto& id = p.photo.id;
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entry xmlns=\"" +
                          std::string(kAtomNs) + "\" xmlns:app=\"" + kAppNs + "\" xmlns:f=\"" + kVerorNs +
                          "\">\n";
        xml += "  <id>urn:rivazu:veror:" + login + ":photo:" + id + "</id>\n";
        xml += "  <link href=\"" + base + "/users/" + login + "/view/" + id + "/\" rel=\"alternate\"/>\n";
        for (const char* size : kSizes)
            xml += "  <f:img size=\"" + std::string(size) + "\" href=\"" + base + "/get/" + login + "/" + id +
                   "/" + size + "\"/>\n";
        xml += "  <author><name>" + login + "</name></author>\n";
        xml += "  <title>" + xmlEscape(p.photo.filename) + "</title>\n";
        xml += "  <updated>" + isoTime(p.created) + "</updated>\n";
        xml += "  <published>" + isoTime(p.created) + "</published>\n";
        xml += "  <link href=\"" + base + "/api/users/" + login + "/photo/" + id + "/\" rel=\"self\"/>\n";
        xml += "  <link href=\"" + base + "/api/users/" + login + "/album/" + p.albumNumber +
               "/\" rel=\"album\"/>\n";
        xml += "  <content src=\"" + base + "/get/" + login + "/" + id + "/orig\" type=\"image/jpeg\"/>\n";
        xml += "</entry>\n";
        return xml;
    }

    // ---- routes (they lock the mutex themselves; body reading happens outside it) ----

    // The login a valid "Authorization: OAuth <token>" line belongs to.
    std::optional<std::string> tokenOwner(const Request& r) const {
        const std::string line = r.header("Authorization");
        if (!startsWithNoCase(line, "OAuth "))
            return std::nullopt;
        std::string token = line.substr(6);
        token.erase(0, token.find_first_not_of(' '));
        if (token.empty())
            return std::nullopt;
        return accounts->tokenOwner(token);
    }

    static Reply unauthorized() {
        Reply r = Reply::text(401, "invalid or missing OAuth token");
        r.headers.emplace_back("WWW-Authenticate", "OAuth realm=\"veror\"");
        return r;
    }

    // Checks the token against the login of the address: 401 without a valid token, 403 for another's.
    std::optional<Reply> checkOwner(const Request& r, const std::string& login) const {
        const auto owner = tokenOwner(r);
        if (!owner)
            return unauthorized();
        if (*owner != login)
            return Reply::text(403, "the token belongs to another user");
        return std::nullopt;
    }

    Reply route(const Request& r, Body& body, const std::string& base) {
        std::vector<std::string> seg;
        const auto rawPath = r.path.empty() ? std::string("/") : r.path;
        for (const auto& piece : split(rawPath.substr(1), '/'))
            seg.push_back(piece);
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
            return homePage();
        if (auto page = accountPage(r, body, seg, base))
            return *page;
        if (get && is({"download"}))
            return Reply::page(200, "Загрузка программы",
                               "<h1>Загрузка</h1><p>Здесь можно скачать последнюю версию программы.</p>");
        if (get && is({"lastversion.txt"})) {
            Reply reply;
            std::lock_guard lock(mutex);
            reply.body = lastVersion;
            return reply;
        }
        if (get && is({"oauth", "done"}))
            return Reply::page(200, "Доступ разрешён",
                               "<h1>Доступ разрешён</h1><p>Можно вернуться в программу.</p>");
        if (get && is({"api", "me"}))
            return serviceDocument(r, base);
        if (is({"api", "users", "*", "albums"})) {
            if (get)
                return albumFeed(seg[2], base);
            if (post)
                return createAlbumRoute(r, body, seg[2], base);
        }
        if (get && is({"api", "users", "*", "album", "*"}))
            return albumEntryRoute(seg[2], seg[4], base);
        if (post && is({"api", "users", "*", "album", "*", "photos"}))
            return upload(r, body, seg[2], seg[4], base);
        if (get && is({"get", "*", "*", "*"}))
            return image(seg[1], seg[2], seg[3]);
        if (get && is({"users", "*", "view", "*"}))
            return photoPage(seg[1], seg[3], base);
        if (get && is({"users", "*", "album", "*"}))
            return albumPage(seg[1], seg[3], base);
        if (!get && !post)
            return Reply::text(405, "method not allowed");
        return Reply::text(404, "not found");
    }

    static Reply homePage() {
        return Reply::page(200, "Rivazu.Veror",
                           "<h1>Rivazu.Veror</h1><p>Фотохостинг: альбомы, загрузка и ссылки на фото.</p>"
                           "<p><a href=\"/download\">Скачать программу</a></p>");
    }

    // The pages of accounts and sign-in; nullopt when the path is none of theirs.
    std::optional<Reply> accountPage(const Request& r, Body& body, const std::vector<std::string>& seg,
                                     const std::string& base) {
        using Page = PageReply (Accounts::*)(const PageRequest&);
        static const std::vector<std::tuple<const char*, std::string, Page>> pages = {
            {"GET", "authorize", &Accounts::authorize},      {"POST", "authorize/allow", &Accounts::allow},
            {"GET", "signin", &Accounts::signInPage},        {"POST", "signin", &Accounts::signIn},
            {"GET", "signup", &Accounts::signUpPage},        {"POST", "signup", &Accounts::signUp},
            {"POST", "signout", &Accounts::signOut},         {"GET", "my", &Accounts::my},
            {"POST", "my/tokens/revoke", &Accounts::revoke},
        };
        std::string path;
        for (const auto& piece : seg)
            path += (path.empty() ? "" : "/") + piece;
        const std::string method = r.method == "HEAD" ? "GET" : r.method;
        for (const auto& [pageMethod, pagePath, handler] : pages) {
            if (pagePath != path || method != pageMethod)
                continue;
            PageRequest request{r.query, std::string(), r.header("Cookie"), base};
            if (method == "POST") {
                const auto form = body.readAll(kMaxEntryBody);
                if (!form)
                    return Reply::text(413, "the form is too large");
                request.form = *form;
            }
            PageReply page = ((*accounts).*handler)(request);
            Reply reply;
            reply.status = page.status;
            reply.contentType = "text/html; charset=utf-8";
            reply.body = std::move(page.html);
            reply.headers = std::move(page.headers);
            reply.headers.emplace_back("Cache-Control", "no-store");
            return reply;
        }
        return std::nullopt;
    }

    Reply serviceDocument(const Request& r, const std::string& base) const {
        const auto login = tokenOwner(r);
        if (!login)
            return unauthorized();
        const std::string users = base + "/api/users/" + *login;
        Reply reply;
        reply.contentType = "application/atomsvc+xml; charset=utf-8";
        reply.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<app:service xmlns:app=\"" +
                     std::string(kAppNs) + "\" xmlns:atom=\"" + kAtomNs +
                     "\">\n"
                     "  <app:workspace>\n"
                     "    <atom:title>" +
                     *login +
                     " на Rivazu.Veror</atom:title>\n"
                     "    <app:collection href=\"" +
                     users +
                     "/albums/\" id=\"album-list\">\n"
                     "      <atom:title>Все альбомы пользователя " +
                     *login +
                     "</atom:title>\n"
                     "      <app:accept>application/atom+xml; type=entry</app:accept>\n"
                     "    </app:collection>\n"
                     "    <app:collection href=\"" +
                     users +
                     "/photos/\" id=\"photo-list\">\n"
                     "      <atom:title>Все фотографии пользователя " +
                     *login +
                     "</atom:title>\n"
                     "      <app:accept>image/*</app:accept>\n"
                     "    </app:collection>\n"
                     "  </app:workspace>\n"
                     "</app:service>\n";
        return reply;
    }

    Reply albumFeed(const std::string& login, const std::string& base) const {
        if (!store->accountExists(login))
            return Reply::text(404, "no such user");
        const auto albums = store->albums(login);
        std::int64_t updated = 0;
        for (const auto& a : albums)
            updated = std::max(updated, a.created);
        Reply reply;
        reply.contentType = "application/atom+xml; charset=utf-8; type=feed";
        std::string& xml = reply.body;
        xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"" + std::string(kAtomNs) +
              "\" xmlns:app=\"" + kAppNs + "\" xmlns:f=\"" + kVerorNs + "\">\n";
        xml += "<id>urn:rivazu:veror:" + login + ":albums</id>\n";
        xml += "<author><name>" + login + "</name></author>\n";
        xml += "<title>Альбомы пользователя " + login + "</title>\n";
        xml += "<updated>" + isoTime(updated ? updated : nowSeconds()) + "</updated>\n";
        xml += "<link href=\"" + base + "/api/users/" + login + "/albums/\" rel=\"self\"/>\n";
        xml += "<link href=\"" + base + "/users/" + login + "/albums/\" rel=\"alternate\"/>\n";
        for (const auto& a : albums)
            xml += albumEntry(base, login, a, false) + "\n";
        xml += "</feed>\n";
        return reply;
    }

    Reply albumEntryRoute(const std::string& login, const std::string& number, const std::string& base) {
        const auto a = store->album(login, number);
        if (!a)
            return Reply::text(404, "no such album");
        Reply reply;
        reply.contentType = "application/atom+xml; charset=utf-8; type=entry";
        reply.body = albumEntry(base, login, *a, true);
        return reply;
    }

    Reply createAlbumRoute(const Request& r, Body& body, const std::string& login, const std::string& base) {
        if (auto refused = checkOwner(r, login))
            return *refused;
        if (!startsWithNoCase(r.header("Content-Type"), "application/atom+xml"))
            return Reply::text(415, "an Atom entry is expected (application/atom+xml)");
        const auto text = body.readAll(kMaxEntryBody);
        if (!text)
            return Reply::text(413, "the entry is too large");
        std::string error;
        const auto root = parseXml(*text, &error);
        if (!root)
            return Reply::text(400, "the entry is not well-formed XML: " + error);
        if (root->localName() != "entry" || root->namespaceUri() != kAtomNs)
            return Reply::text(400, "the document is not an Atom entry");
        const XmlElement* title = root->firstChild("title", kAtomNs);
        if (!title)
            return Reply::text(400, "the entry has no title");
        const XmlElement* summary = root->firstChild("summary", kAtomNs);
        // One transaction: a failure leaves no album behind, so the client's retry makes exactly one.
        const AlbumRecord a =
            store->addAlbum(login, title->text, summary ? summary->text : std::string(), nowSeconds());
        Reply reply;
        reply.status = 201;
        reply.contentType = "application/atom+xml; charset=utf-8; type=entry";
        reply.headers.emplace_back("Location", base + "/api/users/" + login + "/album/" + a.number + "/");
        reply.body = albumEntry(base, login, a, true);
        return reply;
    }

    // Whether libvips can read the image's header, when the service kept the bytes to read.
    bool readableImage(ImageSink& sink) const {
        if (!sink.path().empty())
            return isReadableImage(ImageSource{sink.path(), {}});
        return !options.keepPhotoBytes || isReadableImage(ImageSource{{}, sink.bytes()});
    }

    Reply upload(const Request& r, Body& body, const std::string& login, const std::string& number,
                 const std::string& base) {
        if (auto refused = checkOwner(r, login))
            return *refused;
        if (!store->album(login, number))
            return Reply::text(404, "no such album");
        // Random, so that processes sharing the directory never pick the same name.
        const std::string temporary = options.dataDir.empty()
                                          ? std::string()
                                          : (photoDir() / ("upload-" + randomToken() + ".part")).string();
        ImageSink sink(options.keepPhotoBytes, temporary);
        Photo photo;
        // A body without a declared length is held to the same limit while it arrives.
        std::size_t arrived = 0;
        const auto tooLarge = [&](std::size_t size) {
            arrived += size;
            return arrived > options.maxPhotoSize;
        };
        const std::string contentType = r.header("Content-Type");
        if (startsWithNoCase(contentType, "multipart/form-data")) {
            const std::string boundary = MultipartStream::boundaryOf(contentType);
            if (boundary.empty())
                return Reply::text(400, "multipart body without a boundary");
            enum { Before, Inside, After } image = Before;
            MultipartStream parts(
                boundary,
                [&](const MultipartStream::Part& part) {
                    if (image == Inside)
                        image = After;
                    if (image == Before && part.name == "image") {
                        image = Inside;
                        photo.filename = part.filename;
                        photo.contentType = part.contentType;
                        photo.partHeaders = part.rawHeaders;
                    }
                    return true;
                },
                [&](const char* data, std::size_t size) {
                    return image != Inside || sink.write(data, size);
                });
            bool storageFailed = false;
            const bool received = body.read([&](const char* data, std::size_t size) {
                if (tooLarge(size))
                    return false;
                if (!parts.feed(data, size))
                    storageFailed = parts.error() == "part refused";
                return true; // keep reading so the connection stays in step; the result is checked below
            });
            if (arrived > options.maxPhotoSize)
                return Reply::text(413, "the photo is larger than " + std::to_string(options.maxPhotoSize) +
                                            " bytes");
            if (!received)
                return Reply::text(400, "the upload was cut short");
            if (storageFailed)
                return Reply::text(500, "the photo could not be stored");
            if (!parts.complete())
                return Reply::text(400, "malformed multipart body" +
                                            (parts.error().empty() ? std::string() : ": " + parts.error()));
            if (image == Before)
                return Reply::text(400, "the form has no \"image\" field");
        } else if (startsWithNoCase(contentType, "image/")) {
            photo.contentType = contentType;
            photo.filename = r.hasHeader("Slug") ? percentDecode(r.header("Slug"), false) : "image";
            bool storageFailed = false;
            const bool received = body.read([&](const char* data, std::size_t size) {
                if (tooLarge(size))
                    return false;
                if (!storageFailed && !sink.write(data, size))
                    storageFailed = true;
                return true;
            });
            if (arrived > options.maxPhotoSize)
                return Reply::text(413, "the photo is larger than " + std::to_string(options.maxPhotoSize) +
                                            " bytes");
            if (!received)
                return Reply::text(400, "the upload was cut short");
            if (storageFailed)
                return Reply::text(500, "the photo could not be stored");
        } else {
            return Reply::text(415, "a multipart/form-data form or an image is expected");
        }
        if (!sink.finish())
            return Reply::text(500, "the photo could not be stored");
        if (sniffImage(sink.head()) == ImageFormat::Unknown || !readableImage(sink))
            return Reply::text(415, "the file is not a JPEG, PNG, GIF or BMP image");

        // The file is durable under its final name before the record is committed, and the 201 goes out
        // only after both. A crash in between leaves a file without a record, which the next start removes.
        PhotoRecord stored;
        stored.photo = std::move(photo);
        stored.photo.id = store->reservePhotoId();
        stored.photo.size = sink.size();
        stored.photo.bytes = std::move(sink.bytes());
        stored.login = login;
        stored.albumNumber = number;
        stored.created = nowSeconds();
        if (!temporary.empty() && !sink.keep(photoFile(stored.photo.id)))
            return Reply::text(500, "the photo could not be stored");
        if (!store->addPhoto(stored))
            return Reply::text(404, "no such album");
        sink.commit();
        Reply reply;
        reply.status = 201;
        reply.contentType = "application/atom+xml; charset=utf-8; type=entry";
        reply.headers.emplace_back("Location",
                                   base + "/api/users/" + login + "/photo/" + stored.photo.id + "/");
        reply.body = photoEntry(base, login, stored);
        return reply;
    }

    // The images behind the links of a photo's entry, also with ".jpg" added: "orig" is the uploaded file
    // as it came, with its real media type; every other size is a JPEG rendition, made on first request.
    Reply image(const std::string& login, const std::string& id, std::string size) {
        if (size.size() > 4 && size.compare(size.size() - 4, 4, ".jpg") == 0)
            size.resize(size.size() - 4);
        if (!isKnownSize(size) || !isPhotoId(id))
            return Reply::text(404, "no such image");
        const auto p = store->photo(login, id);
        if (!p)
            return Reply::text(404, "no such image");
        if (!options.keepPhotoBytes && options.dataDir.empty()) {
            // Nothing of the upload was kept; every link still gives a small valid JPEG.
            Reply reply;
            reply.contentType = "image/jpeg";
            reply.body.assign(reinterpret_cast<const char*>(kPlaceholderJpeg), sizeof kPlaceholderJpeg);
            return reply;
        }
        const int index = renditionIndex(size);
        if (index < 0)
            return original(*p, id);
        const auto source = [&] {
            if (!options.keepPhotoBytes)
                return ImageSource{photoFile(id), {}};
            return ImageSource{{}, p->photo.bytes};
        };
        Reply reply;
        reply.contentType = "image/jpeg";
        try {
            RenditionStore::Image rendition = renditions.get(id, index, source);
            if (rendition.path.empty()) {
                reply.body = std::move(rendition.bytes);
                return reply;
            }
            std::error_code ec;
            reply.fileSize = static_cast<std::size_t>(fs::file_size(rendition.path, ec));
            if (ec)
                return Reply::text(500, "the rendition could not be read");
            reply.filePath = rendition.path;
            return reply;
        } catch (const std::exception&) {
            return Reply::text(500, "the image could not be decoded");
        }
    }

    Reply original(const PhotoRecord& p, const std::string& id) const {
        Reply reply;
        if (options.keepPhotoBytes) {
            reply.body = p.photo.bytes;
        } else {
            reply.filePath = photoFile(id);
            std::error_code ec;
            reply.fileSize = static_cast<std::size_t>(fs::file_size(reply.filePath, ec));
            if (ec)
                return Reply::text(500, "the photo could not be read");
        }
        std::string head = reply.body.substr(0, kSniffBytes);
        if (!reply.filePath.empty()) {
            std::ifstream in(reply.filePath, std::ios::binary);
            head.resize(kSniffBytes);
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        }
        const ImageFormat format = sniffImage(head);
        reply.contentType = mediaType(format);
        reply.headers.emplace_back("Content-Disposition",
                                   "inline; filename=\"" + id + "." + fileExtension(format) + "\"");
        reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return reply;
    }

    Reply photoPage(const std::string& login, const std::string& id, const std::string& base) const {
        const auto p = store->photo(login, id);
        const auto a = p ? store->album(login, p->albumNumber) : std::nullopt;
        if (!p || !a)
            return Reply::page(404, "Фото не найдено", "<h1>Фото не найдено</h1>");
        const std::string image = base + "/get/" + login + "/" + id + "/";
        PhotoPage page;
        page.title = p->photo.filename;
        page.pageUrl = base + "/users/" + login + "/view/" + id + "/";
        page.imageUrl = image + "XXXL.jpg";
        page.albumUrl = base + "/users/" + login + "/album/" + a->number + "/";
        page.albumTitle = a->title;
        page.small = image + "XXS.jpg";
        page.medium = image + "M.jpg";
        page.large = image + "XL.jpg";
        page.original = image + "orig.jpg";
        return html(photoPageHtml(page));
    }

    Reply albumPage(const std::string& login, const std::string& number, const std::string& base) {
        const auto a = store->album(login, number);
        if (!a)
            return Reply::page(404, "Альбом не найден", "<h1>Альбом не найден</h1>");
        AlbumPage page;
        page.title = a->title;
        page.author = login;
        for (const Photo& p : store->albumPhotos(login, number)) {
            page.photos.push_back({base + "/users/" + login + "/view/" + p.id + "/",
                                   base + "/get/" + login + "/" + p.id + "/S.jpg", p.filename});
        }
        return html(albumPageHtml(page));
    }

    static Reply html(std::string document) {
        Reply reply;
        reply.contentType = "text/html; charset=utf-8";
        reply.body = std::move(document);
        return reply;
    }

    // ---- serving ----

    std::optional<Fault> takeFault(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (path.compare(0, it->first.size(), it->first) != 0)
                continue;
            if (!it->second.method.empty() && it->second.method != method)
                continue;
            Fault fault = it->second;
            if (it->second.times > 0 && --it->second.times == 0)
                faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    void record(const Request& r) {
        if (!options.logRequests)
            return;
        std::lock_guard lock(mutex);
        log.push_back(r);
        if (startsWithNoCase(r.header("Content-Type"), "application/x-www-form-urlencoded"))
            log.back().body = Accounts::withoutPasswords(r.body);
    }

    std::string baseUrl(const Request& r) const {
        if (!options.publicUrl.empty())
            return options.publicUrl;
        const std::string host = r.header("Host");
        const bool clean =
            !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
                       c == '[' || c == ']';
            });
        return "http://" + (clean ? host : hostPort());
    }

    static Request describe(const httplib::Request& req) {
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

    void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        Request r = describe(req);
        Body body(reader, req.body, r);
        const auto fault = takeFault(r.method, r.path);
        if (fault && fault->delayMs > 0) {
            // A stop wakes the wait, so a stalled reply never holds the service's shutdown.
            std::unique_lock lock(delayMutex);
            delayWake.wait_for(lock, std::chrono::milliseconds(std::min(fault->delayMs, 600000)),
                               [this] { return stopping; });
        }
        if (fault && fault->drop) {
            body.drain();
            record(r);
            forEachConnection(req.local_addr, req.local_port, req.remote_addr, req.remote_port,
                              [](int fd) { ::shutdown(fd, SHUT_RDWR); });
            res.status = 500;
            return;
        }
        if (fault && fault->status != 0) {
            body.drain();
            record(r);
            write(res, Reply::text(fault->status, "fault " + std::to_string(fault->status)));
            return;
        }
        if (fault && !fault->redirectTo.empty()) {
            body.drain();
            record(r);
            Reply reply = Reply::text(302, "moved");
            std::string location = fault->redirectTo;
            location.erase(std::remove_if(location.begin(), location.end(),
                                          [](char c) { return c == '\r' || c == '\n'; }),
                           location.end());
            reply.headers.emplace_back("Location", location);
            write(res, reply);
            return;
        }
        if (fault && fault->hugeBytes > 0) {
            body.drain();
            record(r);
            res.status = 200;
            res.set_content_provider(fault->hugeBytes, "application/octet-stream",
                                     [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         static const std::string chunk(64 * 1024, 'x');
                                         (void)offset;
                                         return sink.write(chunk.data(), std::min(length, chunk.size()));
                                     });
            return;
        }
        if (auto refused = refuseFromHeaders(r)) {
            record(r);
            write(res, *refused);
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
        record(r);
        if (fault && fault->malformed) {
            reply = Reply::text(200, "<html>not xml");
            reply.contentType = "text/html; charset=utf-8";
        }
        if (fault && fault->stripHref && reply.filePath.empty())
            reply.body = removeHrefAttributes(reply.body);
        if (fault && fault->truncated && reply.filePath.empty())
            reply.body.resize(reply.body.size() / 2);
        write(res, reply, fault && fault->dropMidBody);
    }

    // The requests whose body the service reads, with the login they belong to and the most they may carry.
    struct BodyRoute {
        std::string login;
        std::size_t limit = 0;
    };
    std::optional<BodyRoute> bodyRoute(const Request& r) const {
        if (r.method != "POST")
            return std::nullopt;
        auto seg = split(r.path, '/');
        if (!seg.empty() && seg.back().empty())
            seg.pop_back();
        if (seg.size() == 5 && seg[1] == "api" && seg[2] == "users" && seg[4] == "albums")
            return BodyRoute{seg[3], kMaxEntryBody};
        if (seg.size() == 7 && seg[1] == "api" && seg[2] == "users" && seg[4] == "album" &&
            seg[6] == "photos")
            return BodyRoute{seg[3], options.maxPhotoSize};
        return std::nullopt;
    }

    // Refuses a body-carrying request from its head alone: a missing or wrong token, or a declared size
    // over the route's limit.
    std::optional<Reply> refuseFromHeaders(const Request& r) const {
        const auto route = bodyRoute(r);
        if (!route)
            return std::nullopt;
        if (auto refused = checkOwner(r, route->login))
            return refused;
        const std::string length = r.header("Content-Length");
        if (!length.empty()) {
            const bool digits =
                length.size() <= 19 && length.find_first_not_of("0123456789") == std::string::npos;
            if (!digits || std::stoull(length) > route->limit)
                return Reply::text(413, "the body is larger than the " + std::to_string(route->limit) +
                                            " bytes this address takes");
        }
        return std::nullopt;
    }

    // Marks the request so that its reply says "Connection: close"; the access-log step, which runs once
    // the reply is written, then ends the connection.
    static void closeAfterReply(const httplib::Request& req) {
        auto& headers = const_cast<httplib::Request&>(req).headers;
        headers.erase("Connection");
        headers.emplace("Connection", "close");
    }

    // Runs after every reply is written: ends the connection when the reply said so, and writes the
    // access-log line.
    void afterReply(const httplib::Request& req, const httplib::Response& res) {
        if (req.get_header_value("Connection") == "close")
            forEachConnection(req.local_addr, req.local_port, req.remote_addr, req.remote_port,
                              [](int fd) { ::shutdown(fd, SHUT_RD); });
        if (!options.accessLog)
            return;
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
        options.accessLog((req.method.empty() ? std::string("-") : loggedPath(req.method)) + " " +
                          (req.target.empty() ? std::string("-") : loggedPath(req.target)) + " " +
                          std::to_string(res.status) + " " + std::to_string(bytes) + " " + elapsed);
    }

    static void write(httplib::Response& res, const Reply& reply, bool dropMidBody = false) {
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers)
            res.set_header(key, value);
        if (!reply.filePath.empty() || dropMidBody) {
            // Streamed: the declared length is the whole reply, but with dropMidBody only half is sent.
            const std::size_t declared = std::max<std::size_t>(reply.size(), dropMidBody ? 2 : 0);
            const std::size_t sent = dropMidBody ? reply.size() / 2 : declared;
            auto file = std::make_shared<std::ifstream>();
            if (!reply.filePath.empty())
                file->open(reply.filePath, std::ios::binary);
            res.set_content_provider(
                declared, reply.contentType,
                [body = reply.body, file, sent](std::size_t offset, std::size_t length,
                                                httplib::DataSink& sink) {
                    if (offset >= sent)
                        return false;
                    const std::size_t n = std::min({length, sent - offset, std::size_t(64 * 1024)});
                    if (!file->is_open())
                        return sink.write(body.data() + offset, n);
                    std::string chunk(n, '\0');
                    file->seekg(static_cast<std::streamoff>(offset));
                    if (!file->read(chunk.data(), static_cast<std::streamsize>(n)))
                        return false;
                    return sink.write(chunk.data(), n);
                });
            return;
        }
        res.set_content(reply.body, reply.contentType);
    }

    void closeConnections() {
        forEachConnection(options.host == "0.0.0.0" ? std::string() : options.host, boundPort, std::string(),
                          0, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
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
    if (!isIpv4Address(d->options.host))
        throw std::invalid_argument("the photo service listens on a numeric IPv4 address, not \"" +
                                    d->options.host + "\"");
    while (!d->options.publicUrl.empty() && d->options.publicUrl.back() == '/')
        d->options.publicUrl.pop_back();
    if (!d->options.publicUrl.empty() && !isPublicUrl(d->options.publicUrl))
        throw std::invalid_argument("the public address must be an http or https URL such as "
                                    "https://photos.example.org, not \"" +
                                    d->options.publicUrl + "\"");
    startImageLibrary();
    if (d->options.port < 0 || d->options.port > 65535)
        throw std::invalid_argument("bad port " + std::to_string(d->options.port));
    {
        std::lock_guard lock(d->mutex);
        d->ensureLoaded();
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
        const Request r = Impl::describe(req);
        const auto refused = impl->refuseFromHeaders(r);
        if (!refused)
            return 100;
        impl->record(r);
        Impl::write(res, *refused);
        Impl::closeAfterReply(req);
        return refused->status;
    });
    server->set_logger(
        [impl](const httplib::Request& req, const httplib::Response& res) { impl->afterReply(req, res); });
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
    });

    int port = d->options.port;
    if (port == 0) {
        port = server->bind_to_any_port(d->options.host);
        if (port <= 0)
            throw std::runtime_error("cannot bind to " + d->options.host);
    } else if (!server->bind_to_port(d->options.host, port)) {
        throw std::runtime_error("cannot bind to " + d->options.host + ":" + std::to_string(port));
    }
    d->boundPort = port;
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
    {
        std::lock_guard lock(d->delayMutex);
        d->stopping = true;
    }
    d->delayWake.notify_all();
    d->server->stop();
    d->closeConnections();
    if (d->thread.joinable())
        d->thread.join();
    d->server.reset();
    std::lock_guard lock(d->delayMutex);
    d->stopping = false;
}

int PhotoService::port() const {
    return d->boundPort;
}

std::string PhotoService::hostPort() const {
    return d->hostPort();
}

Store& PhotoService::Impl::loadedStore() {
    std::lock_guard lock(mutex);
    ensureLoaded();
    return *store;
}

std::string PhotoService::createAccount(const std::string& login) {
    d->loadedStore();
    return d->accounts->issueToken(login);
}

void PhotoService::addAccount(const std::string& login, const std::string& password) {
    d->loadedStore();
    d->accounts->addAccount(login, password);
}

std::string PhotoService::issueToken(const std::string& login) {
    if (!d->loadedStore().accountExists(login))
        throw std::invalid_argument("no account \"" + login + "\"");
    return d->accounts->issueToken(login);
}

std::string PhotoService::addAlbum(const std::string& login, const std::string& title) {
    if (!isValidLogin(login))
        throw std::invalid_argument("bad login \"" + login + "\"");
    return Impl::albumId(login, d->loadedStore().addAlbum(login, title, std::string(), nowSeconds()).number);
}

std::vector<std::string> PhotoService::albumTitles(const std::string& login) const {
    std::vector<std::string> titles;
    for (const auto& a : d->loadedStore().albums(login))
        titles.push_back(a.title);
    return titles;
}

std::vector<Photo> PhotoService::photos(const std::string& login, const std::string& albumTitle) const {
    Store& store = d->loadedStore();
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
    return d->loadedStore().albumPhotos(parts[3], parts[5]);
}

std::vector<Request> PhotoService::requests() const {
    std::lock_guard lock(d->mutex);
    return d->log;
}

void PhotoService::clearRequests() {
    std::lock_guard lock(d->mutex);
    d->log.clear();
}

void PhotoService::setFault(const std::string& pathPrefix, Fault fault) {
    std::lock_guard lock(d->mutex);
    if (fault.times == 0)
        return;
    d->faults.emplace_back(pathPrefix, std::move(fault));
}

void PhotoService::clearFaults() {
    std::lock_guard lock(d->mutex);
    d->faults.clear();
}

void PhotoService::setLastVersionFile(std::string bytes) {
    std::lock_guard lock(d->mutex);
    d->lastVersion = std::move(bytes);
}

} // namespace photoservice
