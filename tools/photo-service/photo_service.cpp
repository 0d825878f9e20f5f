/*
 * Runs a photo-hosting web service inside the process: an Atom API for albums and uploads, HTML
 * pages, image links and a token grant. Worker threads of the HTTP library turn each request into
 * a Request and a Body, let faults set by the owner interfere, route it and write the Reply.
 * Accounts, albums and photos live in memory behind one mutex; with a data directory, new tokens,
 * albums and photos are also saved to disk. start() loads that state, binds and listens; stop()
 * wakes waiting requests, cuts the connections and joins the thread before the server goes.
 */
#include "photo_service.h"

#include "media_type.h"
#include "multipart_stream.h"
#include "pages.h"
#include "placeholder_jpeg.h"
#include "renditions.h"
#include "sha256.h"
#include "xml_reader.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace photoservice {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAtomNs = "http://www.w3.org/2005/Atom";
constexpr const char* kAppNs = "http://www.w3.org/2007/app";
constexpr const char* kVerorNs = "rivazu:veror";
// A photo entry lists one link per name here, and image() accepts no others. "orig" is the
// uploaded file itself; the other names have to be known to renditionIndex(), or image() would
// serve the original for them.
constexpr std::array<const char*, 10> kSizes = {"XXXS", "XXS", "XS",  "S",    "M",
                                                "L",    "XL",  "XXL", "XXXL", "orig"};
// An album entry may have at most 65536 bytes. The limit is applied twice, to Content-Length in
// refuseFromHeaders() and to the arriving bytes in readAll(), because the length need not be
// declared.
constexpr std::size_t kMaxEntryBody = 64 * 1024;
// Album numbers come from one counter for all accounts and have six digits, which loadLine()
// insists on; the range gives 899999 albums before createAlbum() throws.
constexpr int kFirstAlbumNumber = 100001;
constexpr int kLastAlbumNumber = 999999;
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

// std::tolower needs a value in the range of unsigned char; a plain char above 0x7F may be
// negative, which it doesn't allow.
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

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Works through the text once and never fails: an escape that is cut short or has a bad digit is
// copied as it stands. With plusIsSpace "%41+b" gives "A b" and without it "A+b"; "%4" and "%zz"
// come out unchanged. Decoded bytes are not scanned again, so "%2541" gives "%41".
std::string percentDecode(const std::string& s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Writes every byte that keep() refuses as %XX.
template <typename Keep> std::string percentEncode(const std::string& s, Keep keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        // The unsigned copy keeps the shift and the mask within 0 to 15: the byte 0xD0 gives 13
        // and 0, written as %D0. A negative char would index outside digits.
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Encodes a field of the state file: no blanks or line breaks survive; "~" stands for the empty text.
std::string encodeField(const std::string& s) {
    // A literal "~" in the text is written as %7E, since the filter below doesn't keep it, so the
    // mark for the empty text can't be confused with it on the way back.
    if (s.empty())
        return "~";
    return percentEncode(s,
                         [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string decodeField(const std::string& s) {
    return s == "~" ? std::string() : percentDecode(s, false);
}

// Gives one part more than there are separators, and keeps empty ones: "a,,b" split at the comma
// gives "a", "" and "b", and an empty text gives one empty part. Callers may therefore use the
// first part without checking.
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

std::map<std::string, std::string> parseQuery(const std::string& query) {
    std::map<std::string, std::string> params;
    for (const auto& pair : split(query, '&')) {
        if (pair.empty())
            continue;
        const auto eq = pair.find('=');
        // Without a "=" eq is npos, so substr takes the whole pair as the key and the value stays
        // empty. Splitting comes before decoding, so an encoded %26 or %3D stays part of a key or
        // value.
        const auto key = percentDecode(pair.substr(0, eq), true);
        const auto value = eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
        params.emplace(key, value); // the first occurrence wins
    }
    return params;
}

std::string urlEncode(const std::string& s) {
    return percentEncode(
        s, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '~'; });
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The result is in UTC, so 86400 gives "1970-01-02T00:00:00Z". gmtime_r fills a struct of the
// caller, where gmtime would share one between the worker threads.
std::string isoTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Draws 32 characters from 36; pick goes from 0 to 35, which leaves out the closing zero byte of
// alphabet. Letters and digits need no escaping in the redirect address that carries the token.
std::string randomToken() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, 35);
    std::string token;
    for (int i = 0; i < 32; ++i)
        token += alphabet[pick(device)];
    return token;
}

// Only numeric addresses pass, because forEachConnection() compares the host as text with what
// inet_ntop writes.
bool isIpv4Address(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// An http or https origin, optionally with a path, in characters that need no escaping in XML or HTML.
bool isPublicUrl(const std::string& url) {
    // rest is what follows the scheme, or empty when there is none, so one check refuses both a
    // missing scheme and a missing host; a leading "/" or ":" means that the host is empty.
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
    // "%" is escaped too, so a path sent as /a%20b?x=1 is logged as /a%2520b and what was sent can
    // be recovered from the line.
    return percentEncode(target.substr(0, target.find('?')),
                         [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; });
}

bool isSixDigits(const std::string& s) {
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The id becomes part of a file name in photoFile(), so nothing but digits may pass. At most 18
// digits also fit a 64-bit number.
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
    // /proc/self/fd lists the open descriptors of the process as numbers; without /proc, opendir
    // fails and no connection is found.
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
        // Descriptors that aren't sockets make getsockname fail and are passed over. length goes
        // in as the room available and comes back as the size used, so it is set again before
        // getpeername.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != localPort)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        if (!localAddr.empty() && localAddr != text)
            continue;
        sockaddr_in peer{};
        length = sizeof peer;
        // The listening socket has the same local port but no peer, so getpeername fails and it is
        // left out.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET)
            continue;
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        if (!peerAddr.empty() && (peerAddr != text || ntohs(peer.sin_port) != peerPort))
            continue;
        // The action may shut a socket down but must not close it: the library still owns the
        // descriptor, and its number could be given to another connection.
        action(static_cast<int>(fd));
    }
    closedir(dir);
}

std::string removeHrefAttributes(const std::string& body) {
    std::string out;
    std::size_t p = 0;
    for (;;) {
        // The search text has seven characters, so at + 7 is where the value begins and close is
        // the quote that ends it. In a link with href="u" rel="self" only rel="self" remains: the
        // text before the blank is copied and p moves past the closing quote. A value without an
        // end is copied as it is.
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

// The title is escaped here, but the body is inserted as HTML, so callers must escape whatever
// they put into it.
std::string htmlPage(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + xmlEscape(title) +
           "</title></head>\n<body>\n<header><a href=\"/\">Rivazu.Veror</a></header>\n" + body +
           "\n</body></html>\n";
}

// What a route answers, independent of the library's types. The content is either in body or in
// the file named by filePath; write() turns both into a library response, and size() gives the
// length in either case.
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
    // Holds references only: the reader, the pre-read text and the request record must outlive it,
    // as they do in serve(). A null reader means that the library has already read the body into
    // preRead.
    Body(const httplib::ContentReader* reader, const std::string& preRead, Request& record)
        : reader_(reader), preRead_(preRead), record_(record) {}

    // Streams the body to the receiver; false when the transfer broke or the receiver refused.
    bool read(const std::function<bool(const char*, std::size_t)>& receiver) {
        // The reader can deliver the body only once, so a second call fails instead of asking
        // again. The flag is set before reading, so drain() doesn't retry a broken transfer
        // either.
        if (consumed_)
            return false;
        consumed_ = true;
        // tap counts every byte but copies only up to the log's limit, then passes the chunk on
        // whole; the record thus sees bytes even when the receiver refuses them.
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
            // After the limit is passed the bytes are still taken but the result is given up, so
            // the body is read to its end and the connection can serve another request. The limit
            // itself is allowed: with 10, a body of 10 bytes is returned and one of 11 is not.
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
// a file when the service keeps its data on disk.
class ImageSink {
public:
    ImageSink(bool keepBytes, std::string filePath) : keep_(keepBytes), path_(std::move(filePath)) {}
    // A file that was never committed is removed, so the early returns in upload() leave no
    // temporary file behind. commit() is for the moment when the file has been renamed and no
    // longer belongs to this object.
    ~ImageSink() {
        if (file_)
            std::fclose(file_);
        if (!committed_ && !path_.empty())
            std::remove(path_.c_str());
    }
    // Copying would leave two objects closing and removing the same file.
    ImageSink(const ImageSink&) = delete;
    ImageSink& operator=(const ImageSink&) = delete;

    // head_ fills from the first chunks however small they are. The file is opened with the first
    // chunk; false means that it could not be opened or took fewer bytes than given, for example
    // on a full disk.
    bool write(const char* data, std::size_t size) {
        if (head_.size() < kSniffBytes)
            head_.append(data, std::min(size, kSniffBytes - head_.size()));
        size_ += size;
        if (keep_)
            bytes_.append(data, size);
        if (!path_.empty()) {
            if (!file_)
                file_ = std::fopen(path_.c_str(), "wb");
            if (!file_ || std::fwrite(data, 1, size, file_) != size)
                return false;
        }
        return true;
    }

    // Closes the file (creating it for an empty image); false when it could not be written.
    bool finish() {
        if (path_.empty())
            return true;
        if (!file_)
            file_ = std::fopen(path_.c_str(), "wb");
        // The result of fclose counts because buffered bytes may fail to reach the disk only then.
        // file_ is cleared in either case so that the destructor doesn't close it again.
        const bool ok = file_ && std::fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }
    void commit() { committed_ = true; }

    std::size_t size() const { return size_; }
    const std::string& head() const { return head_; }
    std::string& bytes() { return bytes_; }
    const std::string& path() const { return path_; }

private:
    bool keep_;
    std::string path_;
    std::FILE* file_ = nullptr;
    std::string bytes_;
    std::string head_; // the first kSniffBytes bytes, which tell the image format
    std::size_t size_ = 0;
    bool committed_ = false;
};

} // namespace

// The first match wins when a name occurs more than once. An absent header reads as empty;
// hasHeader() tells the two apart.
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

// The login goes unescaped into URNs, XML and addresses, and albumPhotos() splits its id at ":",
// so only letters, digits, ".", "_" and "-" pass, at most 64 of them and with no dot in front.
bool PhotoService::isValidLogin(const std::string& login) {
    if (login.empty() || login.size() > 64 || login[0] == '.')
        return false;
    return std::all_of(login.begin(), login.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

struct StoredPhoto {
    Photo photo;
    std::int64_t created = 0;
};

// number comes from a counter shared by all accounts and is what addresses use; titles may repeat.
// photos is in upload order, which the state file keeps.
struct Album {
    std::string number;
    std::string title;
    std::string summary;
    std::int64_t created = 0;
    std::vector<StoredPhoto> photos;
};

struct Account {
    std::vector<Album> albums;
};

// State shared by the library's worker threads and the owner's calls. mutex guards the accounts,
// tokens, counters, log, faults and lastVersion. Pointers and references to albums and photos are
// good only while it is held, since a new entry can move the vectors. The options are changed in
// start() before the server runs, and only read after that.
struct PhotoService::Impl {
    Options options;
    mutable std::mutex mutex;
    // Separate from mutex, so that a request waiting out a delay doesn't stand in the way of the
    // others, and stop() needs only this one to wake it.
    std::mutex delayMutex;
    std::condition_variable delayWake;
    bool stopping = false; // guarded by delayMutex
    bool loaded = false;
    std::map<std::string, Account> accounts;
    // Only the hash is kept, so a token can be checked but not read back from memory or the state
    // file.
    std::map<std::string, std::string> tokenLogins; // SHA-256 of a token -> login
    int nextAlbum = kFirstAlbumNumber;
    // One counter serves all accounts, so an id alone is enough to name the image file and its
    // renditions.
    std::uint64_t nextPhoto = 1000001;
    // Numbers the temporary upload files and isn't saved: after a restart it begins at 1 again,
    // and a leftover file of that name is overwritten, since ImageSink opens with "wb".
    std::uint64_t nextUpload = 1;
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

    // ---- state (callers hold the mutex) ----

    fs::path stateFile() const { return fs::path(options.dataDir) / "state"; }
    std::string photoFile(const std::string& id) const {
        return (fs::path(options.dataDir) / "photos" / (id + ".jpg")).string();
    }

    // Reads the state file at most once, on the first call that needs it, because createAccount()
    // and the queries may come before start(). Without a data directory there is nothing to read,
    // and when no state file can be opened the service begins empty.
    void ensureLoaded() {
        if (loaded)
            return;
        loaded = true;
        if (options.dataDir.empty())
            return;
        std::error_code ec;
        fs::create_directories(fs::path(options.dataDir) / "photos", ec);
        if (ec)
            throw std::runtime_error("cannot create data directory " + options.dataDir + ": " + ec.message());
        fs::permissions(options.dataDir, fs::perms::owner_all, ec);
        std::ifstream in(stateFile(), std::ios::binary);
        if (!in)
            return;
        std::string line;
        int lineNumber = 0;
        while (std::getline(in, line)) {
            ++lineNumber;
            if (line.empty())
                continue;
            std::vector<std::string> f;
            // Splitting comes first and decoding second; a blank inside a title is stored as %20
            // and so doesn't split the field.
            for (const auto& piece : split(line, ' '))
                f.push_back(decodeField(piece));
            try {
                loadLine(f);
            } catch (const std::exception& e) {
                throw std::runtime_error("bad state file " + stateFile().string() + " at line " +
                                         std::to_string(lineNumber) + ": " + e.what());
            }
        }
    }

    // Applies one record of the file. The order of lines matters: an album has to come before its
    // photos, or album() throws, and save() writes them that way. Account, token and album lines
    // create the login's account when it isn't there yet.
    void loadLine(const std::vector<std::string>& f) {
        const auto need = [&](std::size_t n) {
            if (f.size() != n)
                throw std::runtime_error("wrong number of fields");
        };
        const auto account = [&](const std::string& login) -> Account& {
            if (!isValidLogin(login))
                throw std::runtime_error("bad login");
            return accounts[login];
        };
        const auto album = [&](const std::string& login, const std::string& number) -> Album& {
            for (auto& a : account(login).albums) {
                if (a.number == number)
                    return a;
            }
            throw std::runtime_error("unknown album");
        };
        if (f[0] == "counters") {
            need(3);
            nextAlbum = std::stoi(f[1]);
            nextPhoto = std::stoull(f[2]);
        } else if (f[0] == "account") {
            need(2);
            account(f[1]);
        } else if (f[0] == "token") {
            need(3);
            account(f[1]);
            tokenLogins[f[2]] = f[1];
        } else if (f[0] == "album") {
            need(6);
            if (!isSixDigits(f[2]))
                throw std::runtime_error("bad album number");
            // The line gives login, number, created, title and summary, while Album wants number,
            // title, summary and created, hence the mixed indexes.
            account(f[1]).albums.push_back(Album{f[2], f[4], f[5], std::stoll(f[3]), {}});
        } else if (f[0] == "photo") {
            need(9);
            if (!isPhotoId(f[3]))
                throw std::runtime_error("bad photo id");
            StoredPhoto p;
            p.photo.id = f[3];
            p.created = std::stoll(f[4]);
            p.photo.size = std::stoull(f[5]);
            p.photo.filename = f[6];
            p.photo.contentType = f[7];
            p.photo.partHeaders = f[8];
            // The state line holds only facts about the photo; the image has a file of its own and
            // is brought into memory only when the service is asked to keep bytes there.
            if (options.keepPhotoBytes) {
                std::ifstream bytes(photoFile(p.photo.id), std::ios::binary);
                p.photo.bytes.assign(std::istreambuf_iterator<char>(bytes), {});
            }
            album(f[1], f[2]).photos.push_back(std::move(p));
        } else if (f[0] != "kvorbel-photo-service") {
            throw std::runtime_error("unknown record");
        }
    }

    // Writes the whole state anew on each call, with the mutex held, so one save never mixes two
    // changes. Accounts have lines of their own, so one without albums is kept too; tokens are
    // written as hashes, whose hex digits need no encoding.
    void save() const {
        if (options.dataDir.empty())
            return;
        std::ostringstream out;
        out << "kvorbel-photo-service 1\n";
        out << "counters " << nextAlbum << ' ' << nextPhoto << '\n';
        for (const auto& [login, account] : accounts)
            out << "account " << encodeField(login) << '\n';
        for (const auto& [hash, login] : tokenLogins)
            out << "token " << encodeField(login) << ' ' << hash << '\n';
        for (const auto& [login, account] : accounts) {
            for (const auto& a : account.albums) {
                out << "album " << encodeField(login) << ' ' << a.number << ' ' << a.created << ' '
                    << encodeField(a.title) << ' ' << encodeField(a.summary) << '\n';
                for (const auto& p : a.photos) {
                    out << "photo " << encodeField(login) << ' ' << a.number << ' ' << p.photo.id << ' '
                        << p.created << ' ' << p.photo.size << ' ' << encodeField(p.photo.filename) << ' '
                        << encodeField(p.photo.contentType) << ' ' << encodeField(p.photo.partHeaders)
                        << '\n';
                }
            }
        }
        // Written beside the old file and renamed over it, so a crash never leaves half a state file.
        const auto temporary = stateFile().string() + ".tmp";
        const std::string text = out.str();
        std::FILE* file = std::fopen(temporary.c_str(), "wb");
        if (!file)
            throw std::runtime_error("cannot write " + temporary);
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // fclose stands first so that it runs even after a failed fwrite and the file isn't left
        // open. Its result counts as well, because buffered bytes may fail to reach the disk only
        // then.
        if (std::fclose(file) != 0 || !written) {
            std::remove(temporary.c_str());
            throw std::runtime_error("cannot write " + temporary);
        }
        ::chmod(temporary.c_str(), 0600);
        if (std::rename(temporary.c_str(), stateFile().string().c_str()) != 0)
            throw std::runtime_error("cannot replace " + stateFile().string());
    }

    std::string issueToken(const std::string& login) {
        // Naming the login creates its account if it is new; an existing account gets one more
        // token and keeps its earlier ones.
        accounts[login];
        std::string token;
        // A token whose hash is already in use is drawn again, otherwise the assignment below
        // would move that entry to another login.
        do {
            token = randomToken();
        } while (tokenLogins.count(sha256Hex(token)));
        tokenLogins[sha256Hex(token)] = login;
        save();
        return token;
    }

    // The reference returned is good only until the next album of this login is added, since the
    // vector may then move; callers use it while they still hold the mutex.
    Album& createAlbum(const std::string& login, const std::string& title, const std::string& summary) {
        if (nextAlbum > kLastAlbumNumber)
            throw std::runtime_error("no album numbers left");
        char number[16];
        std::snprintf(number, sizeof number, "%06d", nextAlbum++);
        auto& albums = accounts[login].albums;
        albums.push_back(Album{number, title, summary, nowSeconds(), {}});
        save();
        return albums.back();
    }

    Album* findAlbum(const std::string& login, const std::string& number) {
        const auto account = accounts.find(login);
        if (account == accounts.end())
            return nullptr;
        for (auto& a : account->second.albums) {
            if (a.number == number)
                return &a;
        }
        return nullptr;
    }

    const StoredPhoto* findPhoto(const std::string& login, const std::string& id) const {
        return locatePhoto(login, id).second;
    }

    // The photo and the album it is in; both null when there is no such photo.
    std::pair<const Album*, const StoredPhoto*> locatePhoto(const std::string& login,
                                                            const std::string& id) const {
        const auto account = accounts.find(login);
        if (account == accounts.end())
            return {};
        for (const auto& a : account->second.albums) {
            for (const auto& p : a.photos) {
                if (p.photo.id == id)
                    return {&a, &p};
            }
        }
        return {};
    }

    // ---- XML replies ----

    static std::string albumId(const std::string& login, const std::string& number) {
        return "urn:rivazu:veror:" + login + ":album:" + number;
    }

    // The namespaces are declared on the entry only when it is a document of its own; inside a
    // feed the feed element declares them, and f:image-count relies on that. Titles and summaries
    // are escaped, while login and number consist of characters that need none.
    static std::string albumEntry(const std::string& base, const std::string& login, const Album& a,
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
        xml += "<f:image-count value=\"" + std::to_string(a.photos.size()) + "\"/>";
        xml += "</entry>";
        return xml;
    }

    static std::string photoEntry(const std::string& base, const std::string& login, const Album& a,
                                  const StoredPhoto& p) {
        const auto& id = p.photo.id;
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entry xmlns=\"" +
                          std::string(kAtomNs) + "\" xmlns:app=\"" + kAppNs + "\" xmlns:f=\"" + kVerorNs +
                          "\">\n";
        xml += "  <id>urn:rivazu:veror:" + login + ":photo:" + id + "</id>\n";
        xml += "  <link href=\"" + base + "/users/" + login + "/view/" + id + "/\" rel=\"alternate\"/>\n";
        // One link per size, in the order of kSizes; the address has the form that route() hands
        // to image(), so the two have to change together.
        for (const char* size : kSizes)
            xml += "  <f:img size=\"" + std::string(size) + "\" href=\"" + base + "/get/" + login + "/" + id +
                   "/" + size + "\"/>\n";
        xml += "  <author><name>" + login + "</name></author>\n";
        xml += "  <title>" + xmlEscape(p.photo.filename) + "</title>\n";
        xml += "  <updated>" + isoTime(p.created) + "</updated>\n";
        xml += "  <published>" + isoTime(p.created) + "</published>\n";
        xml += "  <link href=\"" + base + "/api/users/" + login + "/photo/" + id + "/\" rel=\"self\"/>\n";
        xml +=
            "  <link href=\"" + base + "/api/users/" + login + "/album/" + a.number + "/\" rel=\"album\"/>\n";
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
        // More than one blank may follow the scheme: "oauth   abc" yields "abc". When only blanks
        // follow, find_first_not_of gives npos and erase empties the text, which the next check
        // refuses.
        token.erase(0, token.find_first_not_of(' '));
        if (token.empty())
            return std::nullopt;
        // The mutex is taken only for the lookup and is not recursive, so callers must not hold
        // it.
        std::lock_guard lock(mutex);
        const auto it = tokenLogins.find(sha256Hex(token));
        if (it == tokenLogins.end())
            return std::nullopt;
        return it->second;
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
        // substr(1) drops the leading slash, and the empty last piece of a trailing slash goes
        // too, so /api/users/anna/albums/ becomes api, users, anna, albums. The same address in
        // bodyRoute() has one more piece in front.
        for (const auto& piece : split(rawPath.substr(1), '/'))
            seg.push_back(piece);
        if (!seg.empty() && seg.back().empty())
            seg.pop_back();
        // Compares the number of pieces first, so "*" stands for exactly one piece and never for
        // several.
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
        if (get && is({"my"}))
            return Reply::page(200, "Мои фотографии", "<h1>Мои фотографии</h1><p>Личная страница.</p>");
        if (get && is({"download"}))
            return Reply::page(200, "Загрузка программы",
                               "<h1>Загрузка</h1><p>Здесь можно скачать последнюю версию программы.</p>");
        if (get && is({"lastversion.txt"})) {
            Reply reply;
            std::lock_guard lock(mutex);
            reply.body = lastVersion;
            return reply;
        }
        if (get && is({"authorize"}))
            return authorizePage(r);
        if (get && is({"authorize", "allow"}))
            return authorizeAllow(r, base);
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
        // Reached when no route matched: a method that no route knows gives 405, while GET, HEAD
        // or POST to an unknown address gives 404.
        if (!get && !post)
            return Reply::text(405, "method not allowed");
        return Reply::text(404, "not found");
    }

    static Reply homePage() {
        return Reply::page(200, "Rivazu.Veror",
                           "<h1>Rivazu.Veror</h1><p>Фотохостинг: альбомы, загрузка и ссылки на фото.</p>"
                           "<p><a href=\"/download\">Скачать программу</a></p>");
    }

    // An empty clientId option accepts every application.
    bool clientAccepted(const std::string& clientId) const {
        return options.clientId.empty() || clientId == options.clientId;
    }

    Reply authorizePage(const Request& r) const {
        const auto q = parseQuery(r.query);
        const auto type = q.count("response_type") ? q.at("response_type") : "";
        const auto client = q.count("client_id") ? q.at("client_id") : "";
        if (type != "token")
            return Reply::page(400, "Ошибка", "<h1>Ошибка</h1><p>unsupported_response_type</p>");
        if (client.empty() || !clientAccepted(client))
            return Reply::page(400, "Ошибка", "<h1>Ошибка</h1><p>invalid_client: неизвестное приложение</p>");
        // client_id and state come from the address, so they are escaped before they go into
        // attributes. Both travel as hidden fields, so that submitting the form carries them on to
        // authorizeAllow().
        std::string form = "<h1>Разрешить доступ</h1>\n"
                           "<p>Приложение просит доступ к вашим фотографиям.</p>\n"
                           "<form id=\"grant\" method=\"get\" action=\"/authorize/allow\">\n"
                           "<input type=\"hidden\" name=\"client_id\" value=\"" +
                           xmlEscape(client) + "\">\n";
        if (q.count("state"))
            form += "<input type=\"hidden\" name=\"state\" value=\"" + xmlEscape(q.at("state")) + "\">\n";
        form += "<label>Логин: <input type=\"text\" id=\"login\" name=\"login\" autofocus></label>\n"
                "<button type=\"submit\" id=\"allow\">Разрешить</button>\n</form>";
        return Reply::page(200, "Авторизация", form);
    }

    Reply authorizeAllow(const Request& r, const std::string& base) {
        const auto q = parseQuery(r.query);
        const auto client = q.count("client_id") ? q.at("client_id") : "";
        const auto login = q.count("login") ? q.at("login") : "";
        if (client.empty() || !clientAccepted(client))
            return Reply::page(400, "Ошибка", "<h1>Ошибка</h1><p>invalid_client: неизвестное приложение</p>");
        if (!isValidLogin(login))
            return Reply::page(
                400, "Ошибка",
                "<h1>Ошибка</h1><p>Логин: от 1 до 64 латинских букв, цифр, точек, дефисов.</p>");
        std::string token;
        {
            // issueToken() expects the mutex to be held and saves before it returns, so a token in
            // the redirect is already in the state file when there is one.
            std::lock_guard lock(mutex);
            token = issueToken(login);
        }
        // The token stands after "#", a part of the address that browsers keep to themselves and
        // don't send to the server. The 31536000 seconds are 365 days.
        std::string location =
            base + "/oauth/done#access_token=" + token + "&token_type=bearer&expires_in=31536000";
        // state goes back as it came, so that the client can match the answer to its request;
        // parseQuery() has decoded it, so it has to be encoded again.
        if (q.count("state"))
            location += "&state=" + urlEncode(q.at("state"));
        Reply reply = Reply::page(302, "Перенаправление", "<p>Перенаправление…</p>");
        reply.headers.emplace_back("Location", location);
        return reply;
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
        std::lock_guard lock(mutex);
        const auto account = accounts.find(login);
        if (account == accounts.end())
            return Reply::text(404, "no such user");
        // Ends as the creation time of the newest album; 0 means that there is none, and then the
        // feed reports the present time.
        std::int64_t updated = 0;
        for (const auto& a : account->second.albums)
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
        for (const auto& a : account->second.albums)
            xml += albumEntry(base, login, a, false) + "\n";
        xml += "</feed>\n";
        return reply;
    }

    Reply albumEntryRoute(const std::string& login, const std::string& number, const std::string& base) {
        std::lock_guard lock(mutex);
        const Album* a = findAlbum(login, number);
        if (!a)
            return Reply::text(404, "no such album");
        Reply reply;
        reply.contentType = "application/atom+xml; charset=utf-8; type=entry";
        reply.body = albumEntry(base, login, *a, true);
        return reply;
    }

    Reply createAlbumRoute(const Request& r, Body& body, const std::string& login, const std::string& base) {
        // The token is checked before the media type and both before the body is read, so a
        // refused request costs no reading here. Parsing and the checks of the entry are done
        // before the mutex is taken.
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
        // The name is compared together with its namespace, so an entry element of another
        // vocabulary is refused, and so is one without a namespace.
        if (root->localName() != "entry" || root->namespaceUri() != kAtomNs)
            return Reply::text(400, "the document is not an Atom entry");
        const XmlElement* title = root->firstChild("title", kAtomNs);
        if (!title)
            return Reply::text(400, "the entry has no title");
        const XmlElement* summary = root->firstChild("summary", kAtomNs);
        // The mutex stays held until the reply is built, because a refers into the account's
        // vector.
        std::lock_guard lock(mutex);
        const Album& a = createAlbum(login, title->text, summary ? summary->text : std::string());
        Reply reply;
        reply.status = 201;
        reply.contentType = "application/atom+xml; charset=utf-8; type=entry";
        reply.headers.emplace_back("Location", base + "/api/users/" + login + "/album/" + a.number + "/");
        reply.body = albumEntry(base, login, a, true);
        return reply;
    }

    // Whether libvips can read the image's header, when the service kept the bytes to read.
    bool readableImage(ImageSink& sink) const {
        // With a data directory the image is read back from its file, otherwise from memory; if
        // neither was kept, the check of the first bytes in upload() has to do.
        if (!sink.path().empty())
            return isReadableImage(ImageSource{sink.path(), {}});
        return !options.keepPhotoBytes || isReadableImage(ImageSource{{}, sink.bytes()});
    }

    // Runs in three steps: check the token and the album, take in the body without the mutex, then
    // lock and add the photo. Slow uploads thus don't hold up other requests. Until the last step
    // the upload exists only in the sink and its temporary file, which the sink removes on an
    // early return.
    Reply upload(const Request& r, Body& body, const std::string& login, const std::string& number,
                 const std::string& base) {
        if (auto refused = checkOwner(r, login))
            return *refused;
        std::string temporary;
        {
            std::lock_guard lock(mutex);
            if (!findAlbum(login, number))
                return Reply::text(404, "no such album");
            if (!options.dataDir.empty())
                temporary = (fs::path(options.dataDir) / "photos" /
                             ("upload-" + std::to_string(nextUpload++) + ".part"))
                                .string();
        }
        ImageSink sink(options.keepPhotoBytes, temporary);
        Photo photo;
        // A body without a declared length is held to the same limit while it arrives.
        std::size_t arrived = 0;
        // Counts before it compares, so arrived includes the chunk that went over; the checks
        // after reading rely on that to tell a large photo from a broken transfer.
        const auto tooLarge = [&](std::size_t size) {
            arrived += size;
            return arrived > options.maxPhotoSize;
        };
        const std::string contentType = r.header("Content-Type");
        if (startsWithNoCase(contentType, "multipart/form-data")) {
            const std::string boundary = MultipartStream::boundaryOf(contentType);
            if (boundary.empty())
                return Reply::text(400, "multipart body without a boundary");
            // Before turns into Inside at the first field named image and into After at the next
            // part, whatever its name. For the fields title, image and note only the bytes of the
            // second reach the sink, and a second image field is ignored. If image is the last
            // part the state stays Inside, so only Before means that the field is missing.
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
                // The error text tells two failures apart: "part refused" is taken to mean that a
                // callback returned false, which the callbacks above do only when sink.write()
                // fails; anything else counts as a malformed body.
                if (!parts.feed(data, size))
                    storageFailed = parts.error() == "part refused";
                return true; // keep reading so the connection stays in step; the result is checked below
            });
            // The size is checked first because a body that is too large also ends the read early,
            // so received is false then too and the answer would be 400.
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
            // Slug is the Atom publishing header for a suggested name, sent percent-encoded; "+"
            // stays a plus sign in it.
            photo.filename = r.hasHeader("Slug") ? percentDecode(r.header("Slug"), false) : "image";
            bool storageFailed = false;
            const bool received = body.read([&](const char* data, std::size_t size) {
                if (tooLarge(size))
                    return false;
                // After the first failed write the rest is read but no longer stored, so the body
                // has left the connection when the 500 is sent.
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
        // The file must be closed before it is read for the checks below, or buffered bytes could
        // be missing from it.
        if (!sink.finish())
            return Reply::text(500, "the photo could not be stored");
        // The first bytes decide the format, whatever Content-Type and the filename claim. They
        // are looked at before readableImage(), so data of an unknown format is refused without
        // being handed to the image library.
        if (sniffImage(sink.head()) == ImageFormat::Unknown || !readableImage(sink))
            return Reply::text(415, "the file is not a JPEG, PNG, GIF or BMP image");

        std::lock_guard lock(mutex);
        // The album is looked up again, since the mutex was free while the body came in and a
        // pointer from the first check could have gone stale.
        Album* album = findAlbum(login, number);
        if (!album)
            return Reply::text(404, "no such album");
        StoredPhoto stored;
        stored.photo = std::move(photo);
        stored.photo.id = std::to_string(nextPhoto++);
        stored.photo.size = sink.size();
        stored.photo.bytes = std::move(sink.bytes());
        stored.created = nowSeconds();
        if (!temporary.empty()) {
            // The final name needs the photo id, which is given out only now under the mutex.
            // commit() follows the rename, so a failed rename leaves the temporary file to the
            // sink's destructor.
            if (std::rename(temporary.c_str(), photoFile(stored.photo.id).c_str()) != 0)
                return Reply::text(500, "the photo could not be stored");
            sink.commit();
        }
        album->photos.push_back(std::move(stored));
        save();
        Reply reply;
        reply.status = 201;
        reply.contentType = "application/atom+xml; charset=utf-8; type=entry";
        reply.headers.emplace_back("Location", base + "/api/users/" + login + "/photo/" +
                                                   album->photos.back().photo.id + "/");
        reply.body = photoEntry(base, login, *album, album->photos.back());
        return reply;
    }

    // The images behind the links of a photo's entry, also with ".jpg" added: "orig" is the uploaded file
    // as it came, with its real media type; every other size is a JPEG rendition, made on first request.
    Reply image(const std::string& login, const std::string& id, std::string size) {
        // "M.jpg" becomes "M". A bare ".jpg" is only four characters long and stays as it is, to
        // be refused as an unknown size.
        if (size.size() > 4 && size.compare(size.size() - 4, 4, ".jpg") == 0)
            size.resize(size.size() - 4);
        if (!isKnownSize(size) || !isPhotoId(id))
            return Reply::text(404, "no such image");
        {
            // The lock covers only this check; making a rendition can take long and is done
            // without it.
            std::lock_guard lock(mutex);
            if (!findPhoto(login, id))
                return Reply::text(404, "no such image");
        }
        if (!options.keepPhotoBytes && options.dataDir.empty()) {
            // Nothing of the upload was kept; every link still gives a small valid JPEG.
            Reply reply;
            reply.contentType = "image/jpeg";
            reply.body.assign(reinterpret_cast<const char*>(kPlaceholderJpeg), sizeof kPlaceholderJpeg);
            return reply;
        }
        const int index = renditionIndex(size);
        if (index < 0)
            return original(login, id);
        // held lives outside the callback so that the copied bytes last as long as the rendition
        // is being made, while the mutex is released as soon as they are copied.
        std::string held;
        const auto source = [&] {
            if (!options.keepPhotoBytes)
                return ImageSource{photoFile(id), {}};
            std::lock_guard lock(mutex);
            if (const StoredPhoto* p = findPhoto(login, id))
                held = p->photo.bytes;
            return ImageSource{{}, held};
        };
        Reply reply;
        reply.contentType = "image/jpeg";
        try {
            RenditionStore::Image rendition = renditions.get(id, index, source);
            // An empty path means that the rendition came back in memory; otherwise its file is
            // streamed later and only its size is needed now.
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

    Reply original(const std::string& login, const std::string& id) const {
        Reply reply;
        if (options.keepPhotoBytes) {
            std::lock_guard lock(mutex);
            if (const StoredPhoto* p = findPhoto(login, id))
                reply.body = p->photo.bytes;
        } else {
            reply.filePath = photoFile(id);
            std::error_code ec;
            reply.fileSize = static_cast<std::size_t>(fs::file_size(reply.filePath, ec));
            if (ec)
                return Reply::text(500, "the photo could not be read");
        }
        // Only the first kSniffBytes bytes are needed to tell the format. In memory they come from
        // the body; for a file, head is made large enough, filled, and cut to gcount(), so a
        // shorter file leaves no zero bytes behind.
        std::string head = reply.body.substr(0, kSniffBytes);
        if (!reply.filePath.empty()) {
            std::ifstream in(reply.filePath, std::ios::binary);
            head.resize(kSniffBytes);
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        }
        const ImageFormat format = sniffImage(head);
        // The type comes from the bytes and not from what the upload claimed, and nosniff tells
        // browsers to keep to it.
        reply.contentType = mediaType(format);
        reply.headers.emplace_back("Content-Disposition",
                                   "inline; filename=\"" + id + "." + fileExtension(format) + "\"");
        reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return reply;
    }

    Reply photoPage(const std::string& login, const std::string& id, const std::string& base) const {
        std::lock_guard lock(mutex);
        // Both pointers refer into the album list, so the page is filled in while the mutex is
        // held. Testing a is enough, as locatePhoto() gives both or neither.
        const auto [a, p] = locatePhoto(login, id);
        if (!a)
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
        std::lock_guard lock(mutex);
        const Album* a = findAlbum(login, number);
        if (!a)
            return Reply::page(404, "Альбом не найден", "<h1>Альбом не найден</h1>");
        AlbumPage page;
        page.title = a->title;
        page.author = login;
        for (const auto& p : a->photos) {
            page.photos.push_back({base + "/users/" + login + "/view/" + p.photo.id + "/",
                                   base + "/get/" + login + "/" + p.photo.id + "/S.jpg", p.photo.filename});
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
        // Of the faults whose path prefix and method fit, the one set first is used; an empty
        // method fits all.
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (path.compare(0, it->first.size(), it->first) != 0)
                continue;
            if (!it->second.method.empty() && it->second.method != method)
                continue;
            // Copied before the count goes down, since erase() destroys the entry. A count of 2
            // serves two requests and is then removed; a negative count is never lowered and lasts
            // until clearFaults().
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
    }

    std::string baseUrl(const Request& r) const {
        if (!options.publicUrl.empty())
            return options.publicUrl;
        const std::string host = r.header("Host");
        // The Host header ends up in XML, HTML and the Location header, so it is used only when it
        // is made of the characters listed here, which need no escaping there; otherwise the
        // service's own address takes its place. The list leaves room for a port and for the
        // brackets of an IPv6 address.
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
        // target is the address as the client sent it, with the query; req.path is the fallback
        // when it is empty. The path is decoded for routing, while the query stays raw, since
        // parseQuery() has to split it before decoding.
        const auto& target = req.target.empty() ? req.path : req.target;
        const auto question = target.find('?');
        r.path = percentDecode(target.substr(0, question), false);
        if (question != std::string::npos)
            r.query = target.substr(question + 1);
        for (const auto& [key, value] : req.headers) {
            // Undoes the renaming done in the pre-routing step, so that routes and the log see
            // Content-Type as it was sent.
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

    // Handles one request on a worker thread. The faults come in a fixed order: the delay first,
    // which can go together with another, then drop, status, redirect and huge body, each of which
    // ends the request before any route runs. Malformed, stripped and cut replies are made after
    // the route, so an upload or a new album has taken effect by then.
    void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        Request r = describe(req);
        Body body(reader, req.body, r);
        const auto fault = takeFault(r.method, r.path);
        if (fault && fault->delayMs > 0) {
            // A stop wakes the wait, so a stalled reply never holds the service's shutdown.
            std::unique_lock lock(delayMutex);
            // The delay is capped at 600000 ms, ten minutes. The predicate also covers a stop that
            // came before the wait began, and chance wake-ups.
            delayWake.wait_for(lock, std::chrono::milliseconds(std::min(fault->delayMs, 600000)),
                               [this] { return stopping; });
        }
        if (fault && fault->drop) {
            // The body is read first so that the log shows what the client sent, then the socket
            // is shut down in both directions. The status set below is for the library and the
            // access log; the client no longer hears it.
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
            // A line break in the address would end the header line early.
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
                                         // One shared block of 64 KiB is sent again and again, so
                                         // a huge reply needs no memory of its size; min() cuts
                                         // the last piece.
                                         static const std::string chunk(64 * 1024, 'x');
                                         (void)offset;
                                         return sink.write(chunk.data(), std::min(length, chunk.size()));
                                     });
            return;
        }
        // A refusal here leaves the body unread, so the connection has to end with the reply, or
        // the unread bytes would be taken for the next request.
        if (auto refused = refuseFromHeaders(r)) {
            record(r);
            write(res, *refused);
            closeAfterReply(req);
            return;
        }
        Reply reply = route(r, body, baseUrl(r));
        // A refused body is not read on: the connection ends with the reply instead.
        if (reply.status >= 400 && body.leftOnConnection())
            closeAfterReply(req);
        else
            body.drain();
        // The request is logged only now, since reading the body is what fills body and bodySize
        // in the record.
        record(r);
        if (fault && fault->malformed) {
            reply = Reply::text(200, "<html>not xml");
            reply.contentType = "text/html; charset=utf-8";
        }
        if (fault && fault->stripHref && reply.filePath.empty())
            reply.body = removeHrefAttributes(reply.body);
        // The length is declared from the shortened body, so the client sees a complete reply with
        // half the text. dropMidBody in contrast declares the full length and breaks off.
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
        // The path keeps its leading slash here, so the first piece is empty:
        // /api/users/anna/albums/ gives "", api, users, anna and albums once the last empty piece
        // is dropped, 5 in all with the login at index 3. The conditions must match the POST
        // routes of route(), or a body would be taken in without the early checks.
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
            // Any number of 19 digits fits 64 bits, since 9999999999999999999 is below
            // 18446744073709551615; longer texts are refused before stoull, which would throw on
            // an overflow.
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
        // Shutting down only the reading side makes the worker's next read see the end of the
        // connection, while reply bytes still on their way go out.
        if (req.get_header_value("Connection") == "close")
            forEachConnection(req.local_addr, req.local_port, req.remote_addr, req.remote_port,
                              [](int fd) { ::shutdown(fd, SHUT_RD); });
        if (!options.accessLog)
            return;
        std::string elapsed = "-";
        const std::string started = req.get_header_value(kStartedHeader);
        if (!started.empty()) {
            // The difference is in ticks of steady_clock, taken as nanoseconds: 12345678 divided
            // by 1e6 is written as "12.3ms".
            const auto nanoseconds =
                std::chrono::steady_clock::now().time_since_epoch().count() - std::stoll(started);
            char text[32];
            std::snprintf(text, sizeof text, "%.1fms", double(nanoseconds) / 1e6);
            elapsed = text;
        }
        // A streamed reply leaves res.body empty, so its length is the one declared to the
        // library.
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
            // With dropMidBody a reply of 10 bytes declares 10 and sends 5; an empty one declares
            // 2 and sends none, so that something is missing even then.
            const std::size_t sent = dropMidBody ? reply.size() / 2 : declared;
            // The stream is shared because the library stores the provider in a std::function,
            // which needs a callable that can be copied, and a stream can't be. The body is copied
            // too, since the provider runs after reply is gone.
            auto file = std::make_shared<std::ifstream>();
            if (!reply.filePath.empty())
                file->open(reply.filePath, std::ios::binary);
            res.set_content_provider(
                declared, reply.contentType,
                [body = reply.body, file, sent](std::size_t offset, std::size_t length,
                                                httplib::DataSink& sink) {
                    // Returning false tells the library that the transfer failed, so it ends the
                    // connection with part of the declared length still missing. When everything
                    // is to be sent, the library stops asking at the declared end.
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

// A destructor must not let an exception out, so whatever stop() throws ends here.
PhotoService::~PhotoService() {
    try {
        stop();
    } catch (...) {
    }
}

void PhotoService::start() {
    // A second start() while the service runs does nothing; after stop() it may be called again.
    if (d->server)
        return;
    if (!isIpv4Address(d->options.host))
        throw std::invalid_argument("the photo service listens on a numeric IPv4 address, not \"" +
                                    d->options.host + "\"");
    // Addresses are made by adding paths that begin with "/", so a closing slash would appear
    // twice.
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
        // The state is loaded before the port is bound, so that a bad state file is reported to
        // the caller before any client can connect.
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
        // The Expect step may have stamped the request already; its earlier time is kept, so that
        // one request has one start.
        if (!headers.count(kStartedHeader))
            headers.emplace(kStartedHeader,
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        const auto [first, last] = headers.equal_range("Content-Type");
        if (std::any_of(first, last,
                        [](const auto& h) { return startsWithNoCase(h.second, "multipart/"); })) {
            // The values are copied out before the erase, which destroys the entries and makes
            // first and last unusable.
            std::vector<std::string> values;
            for (auto it = first; it != last; ++it)
                values.push_back(it->second);
            headers.erase(first, last);
            for (auto& value : values)
                headers.emplace(kHiddenContentType, std::move(value));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The handlers hold this plain pointer; it outlasts them because stop(), which the destructor
    // calls, joins the server thread before d goes.
    Impl* impl = d.get();
    const auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->serve(req, res, nullptr);
    };
    // Methods registered with a reader leave the body on the connection until serve() asks for it,
    // so a photo can be taken in piece by piece.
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
        // 100 lets the client send its body, and the request then goes through serve(), where it
        // is recorded; only a refused one is recorded here.
        if (!refused)
            return 100;
        impl->record(r);
        Impl::write(res, *refused);
        Impl::closeAfterReply(req);
        return refused->status;
    });
    server->set_logger(
        [impl](const httplib::Request& req, const httplib::Response& res) { impl->afterReply(req, res); });
    // Exceptions from a route, such as a failed save(), become a plain 500, and their text stays
    // out of the reply.
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
    });

    int port = d->options.port;
    if (port == 0) {
        // Port 0 asks the system for a free port; port() then tells which one it was.
        port = server->bind_to_any_port(d->options.host);
        if (port <= 0)
            throw std::runtime_error("cannot bind to " + d->options.host);
    } else if (!server->bind_to_port(d->options.host, port)) {
        throw std::runtime_error("cannot bind to " + d->options.host + ":" + std::to_string(port));
    }
    // Set before the thread starts, because hostPort() reads it on the worker threads.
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
    // start() returns only when the server is accepting clients. d->server is filled last, so it
    // stays empty when something above throws and a later start() can try again.
    while (!raw->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d->server = std::move(server);
}

void PhotoService::stop() {
    if (!d->server)
        return;
    {
        // The flag is set under delayMutex, so a request that is just about to wait either sees it
        // or gets the wake-up.
        std::lock_guard lock(d->delayMutex);
        d->stopping = true;
    }
    d->delayWake.notify_all();
    // The listener goes first so that no new connections come; then the open ones are cut, which
    // ends reads that could last up to the timeout. The thread is joined before reset() because it
    // still uses the server.
    d->server->stop();
    d->closeConnections();
    if (d->thread.joinable())
        d->thread.join();
    d->server.reset();
    std::lock_guard lock(d->delayMutex);
    // Cleared so that delays work again after another start().
    d->stopping = false;
}

int PhotoService::port() const {
    // 0 before the first start(); after stop() the last port stays.
    return d->boundPort;
}

std::string PhotoService::hostPort() const {
    return d->hostPort();
}

// Works without start(). A login that exists gets a further token, and its others stay valid.
std::string PhotoService::createAccount(const std::string& login) {
    if (!isValidLogin(login))
        throw std::invalid_argument("bad login \"" + login + "\"");
    std::lock_guard lock(d->mutex);
    d->ensureLoaded();
    return d->issueToken(login);
}

std::string PhotoService::addAlbum(const std::string& login, const std::string& title) {
    if (!isValidLogin(login))
        throw std::invalid_argument("bad login \"" + login + "\"");
    std::lock_guard lock(d->mutex);
    d->ensureLoaded();
    return Impl::albumId(login, d->createAlbum(login, title, std::string()).number);
}

std::vector<std::string> PhotoService::albumTitles(const std::string& login) const {
    std::lock_guard lock(d->mutex);
    d->ensureLoaded();
    std::vector<std::string> titles;
    const auto account = d->accounts.find(login);
    if (account != d->accounts.end()) {
        for (const auto& a : account->second.albums)
            titles.push_back(a.title);
    }
    return titles;
}

std::vector<Photo> PhotoService::photos(const std::string& login, const std::string& albumTitle) const {
    std::lock_guard lock(d->mutex);
    d->ensureLoaded();
    std::vector<Photo> result;
    const auto account = d->accounts.find(login);
    if (account == d->accounts.end())
        return result;
    // Titles may repeat; the first album with this title counts, and the loop ends there even when
    // it has no photos. An unknown login or title gives an empty list, just like an empty album.
    for (const auto& a : account->second.albums) {
        if (a.title != albumTitle)
            continue;
        for (const auto& p : a.photos)
            result.push_back(p.photo);
        break;
    }
    return result;
}

std::vector<Photo> PhotoService::albumPhotos(const std::string& albumId) const {
    // "urn:rivazu:veror:<login>:album:<number>"
    const auto parts = split(albumId, ':');
    std::vector<Photo> result;
    // "urn:rivazu:veror:anna:album:100001" splits into 6 parts, with the login at index 3 and the
    // number at 5; a valid login holds no ":", so the count is fixed. An id with another count
    // gives an empty list, not an error.
    if (parts.size() != 6 || parts[0] != "urn" || parts[4] != "album")
        return result;
    std::lock_guard lock(d->mutex);
    d->ensureLoaded();
    if (const Album* a = d->findAlbum(parts[3], parts[5])) {
        for (const auto& p : a->photos)
            result.push_back(p.photo);
    }
    return result;
}

std::vector<Request> PhotoService::requests() const {
    // Returns a copy, so the caller can go through it while requests keep coming in.
    std::lock_guard lock(d->mutex);
    return d->log;
}

void PhotoService::clearRequests() {
    std::lock_guard lock(d->mutex);
    d->log.clear();
}

void PhotoService::setFault(const std::string& pathPrefix, Fault fault) {
    std::lock_guard lock(d->mutex);
    // Without this check a count of 0 would behave like a negative one in takeFault() and never
    // run out.
    if (fault.times == 0)
        return;
    d->faults.emplace_back(pathPrefix, std::move(fault));
}

void PhotoService::clearFaults() {
    std::lock_guard lock(d->mutex);
    d->faults.clear();
}

void PhotoService::setLastVersionFile(std::string bytes) {
    // /lastversion.txt serves these bytes as they are, with no line ending added.
    std::lock_guard lock(d->mutex);
    d->lastVersion = std::move(bytes);
}

} // namespace photoservice
