/*
 * Translates between the HTTP library's request and response objects and the service's own
 * Request, Body and Reply. describe turns a library request into a Request, Body hands the payload
 * over once, and writeReply puts a finished Reply into the library's response. There it merges
 * headers first, then settles "not modified", then a byte range, and last picks memory or an open
 * file as the source of the bytes. accessLogLine reads the status and length that writeReply left
 * behind, so it belongs after it. The remaining functions end connections: one through the
 * request's headers, the other through the process's open sockets.
 */
#include "http_exchange.h"

#include "head_gate.h"
#include "web_text.h"
#include "xml_reader.h"

#include <sodium.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

namespace photoservice {

namespace {

// Header names that describe leaves out of the Request, since they do not come from the client's
// head. The array size has to match the list: a spare element would be a null pointer, and
// describe compares each element with a string.
constexpr std::array<const char*, 5> kServerAddedHeaders = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                            "LOCAL_PORT", kStartedHeader};

// A file being served, open from before the reply's head is written (a file that cannot be opened gets
// a 500 instead) until the last reply holding it is done.
class OpenFile {
public:
    // Does not throw when the open fails; the caller has to ask isOpen before using fd. O_CLOEXEC
    // keeps the descriptor from leaking into a program the process may start.
    explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice, and by the second time the number could belong
    // to another file or socket. Sharing goes through a shared_ptr instead.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The request's address for the access log: the path as sent, without the query (where a token could
// be), with anything that could break the line written as %XX.
std::string loggedPath(const std::string& target) {
    // The percent sign is encoded too, so the logged text can be decoded back without doubt:
    // "/a%20b?token=x" is logged as "/a%2520b". Without a question mark find gives npos and the
    // whole target is kept.
    return percentEncode(target.substr(0, target.find('?')),
                         [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; });
}

// Pages load only what this service serves, run no inline script, and no other site may frame them
// (the sign-in page above all).
constexpr const char* kPolicy = "default-src 'self'; base-uri 'none'; frame-ancestors 'none'";
// One year in seconds, and no revalidation during it, so it suits only addresses whose content
// never changes.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Sunday comes first because the index is tm_wday, which counts from 0 at Sunday. kMonths is
// likewise indexed by tm_mon, and parseHttpDate turns a position in it back into tm_mon.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An HTTP date (IMF-fixdate). Written by hand rather than with strftime, whose day and month names follow
// the process's locale.
std::string httpDate(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm g{};
    gmtime_r(&t, &g);
    char text[40];
    // The modulo keeps both indexes inside their arrays even if gmtime_r fails and leaves g
    // zeroed. Example: 0 seconds gives "Thu, 01 Jan 1970 00:00:00 GMT".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[std::size_t(g.tm_wday) % 7],
                  g.tm_mday, kMonths[std::size_t(g.tm_mon) % 12], g.tm_year + 1900, g.tm_hour, g.tm_min,
                  g.tm_sec);
    return text;
}

// Reads the form httpDate writes and gives nullopt for others, which callers take as a condition
// that does not hold. The older HTTP forms fail at the comma: "Sunday, 06-Nov-94" has "d" after
// the three letters read, and "Sun Nov 6" has a space. The weekday is read but not compared with
// the date.
std::optional<std::int64_t> parseHttpDate(const std::string& text) {
    char day[4] = {}, month[4] = {};
    int mday = 0, year = 0, hour = 0, minute = 0, second = 0;
    char gmt[4] = {};
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", day, &mday, month, &year, &hour, &minute,
                    &second, gmt) != 8 ||
        std::string(gmt) != "GMT")
        return std::nullopt;
    const auto m =
        std::find_if(kMonths.begin(), kMonths.end(), [&](const char* name) { return iequals(name, month); });
    if (m == kMonths.end())
        return std::nullopt;
    std::tm g{};
    g.tm_mday = mday;
    g.tm_mon = static_cast<int>(m - kMonths.begin());
    g.tm_year = year - 1900;
    g.tm_hour = hour;
    g.tm_min = minute;
    g.tm_sec = second;
    // timegm takes the fields as UTC; mktime would apply the process's time zone and shift every
    // comparison with lastModified.
    return static_cast<std::int64_t>(timegm(&g));
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // The first search found a character that is not blank, so the second one cannot return npos
    // here.
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Whether an If-None-Match list names the entity tag (weak comparison: "W/" is ignored).
bool etagListMatches(const std::string& list, const std::string& etag) {
    for (std::string tag : split(list, ',')) {
        tag = trimmed(tag);
        if (tag == "*")
            return true;
        if (startsWithNoCase(tag, "W/"))
            tag = tag.substr(2);
        // The quotes are part of the comparison, since Reply::etag holds the tag without them.
        if (tag == "\"" + etag + "\"")
            return true;
    }
    return false;
}

// The byte range a request asks of a representation of `size` bytes: nullopt when the whole of it is
// to be sent (no Range, another unit, several ranges, or an If-Range that no longer holds); first > last
// when the range lies wholly past the end.
struct ByteRange {
    // Both ends are inclusive, as in the Range header, so the length is last - first + 1 and an
    // empty range can only be expressed as first > last.
    std::size_t first = 0;
    std::size_t last = 0;
    bool satisfiable() const { return first <= last; }
};

std::optional<std::size_t> digits(const std::string& s) {
    // Nineteen digits is the most that surely fits 64 bits (9999999999999999999 is below 2^64), so
    // stoull cannot throw out_of_range on what a client sent.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<std::size_t>(std::stoull(s));
}

std::optional<ByteRange> requestedRange(const httplib::Request& req, const Reply& reply, std::size_t size) {
    if (req.method != "GET" || !req.has_header("Range"))
        return std::nullopt;
    if (req.has_header("If-Range")) {
        const std::string condition = trimmed(req.get_header_value("If-Range"));
        // A value starting with a quote is an entity tag, anything else is tried as a date. A weak
        // tag (W/"x") therefore lands in the date branch, fails to parse and never holds, which is
        // right for ranges: pieces may be joined only when the bytes are identical. The date must
        // be equal, not merely later.
        const bool holds = condition.rfind('"', 0) == 0
                               ? !reply.etag.empty() && condition == "\"" + reply.etag + "\""
                               : reply.lastModified > 0 && parseHttpDate(condition) == reply.lastModified;
        if (!holds)
            return std::nullopt;
    }
    const std::string value = trimmed(req.get_header_value("Range"));
    if (!startsWithNoCase(value, "bytes="))
        return std::nullopt;
    const std::string rangeSet = trimmed(value.substr(6));
    const auto dash = rangeSet.find('-');
    if (dash == std::string::npos || rangeSet.find(',') != std::string::npos)
        return std::nullopt;
    const auto from = digits(trimmed(rangeSet.substr(0, dash)));
    const auto to = digits(trimmed(rangeSet.substr(dash + 1)));
    const ByteRange none{1, 0};
    if (!from) {
        // "-n": the last n bytes.
        if (!to)
            return std::nullopt;
        if (*to == 0 || size == 0)
            return none;
        // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is capped to the whole,
        // 0 to 999.
        return ByteRange{size - std::min(*to, size), size - 1};
    }
    // Also catches size 0, so the size - 1 below cannot wrap around.
    if (*from >= size)
        return none;
    if (to && *to < *from)
        return std::nullopt;
    // An end beyond the last byte is cut back: with size 1000, both "bytes=900-" and
    // "bytes=900-5000" give 900 to 999.
    return ByteRange{*from, to ? std::min(*to, size - 1) : size - 1};
}

// The SHA-256 of the page's own <style> block in its head, as a CSP source ('sha256-…'); nullopt when
// the head has none. Only the head's block counts: whatever a page's body holds stays unstyled by it.
std::optional<std::string> headStyleSource(const std::string& html) {
    const auto headEnd = html.find("</head>");
    const auto open = html.find("<style>");
    if (headEnd == std::string::npos || open == std::string::npos || open > headEnd)
        return std::nullopt;
    // 7 is the length of "<style>". The browser hashes exactly the text between the tags, line
    // breaks included, so nothing may be trimmed here and the page must not be altered after
    // hashing.
    const auto start = open + 7;
    const auto close = html.find("</style>", start);
    if (close == std::string::npos || close > headEnd)
        return std::nullopt;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(html.data() + start), close - start);
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + encoded + "'";
}

// The library's headers are a multimap and set_header adds to it, so without the erase the reply
// would carry both the old and the new value.
void replaceHeader(httplib::Response& res, const std::string& name, const std::string& value) {
    res.headers.erase(name);
    res.set_header(name, value);
}

} // namespace

httplib::Headers securityHeaders() {
    return {{"Content-Security-Policy", kPolicy},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            // Addresses of this site's pages go with requests to this site only.
            {"Referrer-Policy", "same-origin"},
            {"Cache-Control", "no-store"}};
}

// Gives the first match, and an empty string when there is none; hasHeader tells a missing header
// from an empty one.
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

// The title is escaped here but body goes in as markup, so callers must escape any plain text they
// put into it.
std::string htmlPage(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + xmlEscape(title) +
           "</title></head>\n<body>\n<header><a "
           "href=\"/\">Rivazu.Veror</a></header>\n" +
           body + "\n</body></html>\n";
}

Reply Reply::text(int status, const std::string& text) {
    Reply r;
    r.status = status;
    r.body = text + "\n";
    return r;
}

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    r.contentType.clear();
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

// The body can be taken only once: a second call returns false without calling the receiver. On
// the way to the receiver each chunk is counted in record_, and its beginning is copied there for
// the log if copies are wanted.
bool Body::read(const std::function<bool(const char*, std::size_t)>& receiver) {
    if (consumed_)
        return false;
    // Set before reading, so a read that fails or is stopped halfway cannot be started again.
    consumed_ = true;
    auto tap = [&](const char* data, std::size_t size) {
        record_.bodySize += size;
        // The copy stops at kLoggedBodyLimit while bodySize goes on counting, so the record still
        // shows the full size of what arrived.
        if (keepCopy_ && record_.body.size() < kLoggedBodyLimit)
            record_.body.append(data, std::min(size, kLoggedBodyLimit - record_.body.size()));
        return receiver(data, size);
    };
    // Without a reader the body is already in memory and goes out as a single chunk, possibly an
    // empty one.
    finished_ = reader_ ? (*reader_)(tap) : tap(preRead_.data(), preRead_.size());
    return finished_;
}

// A body of exactly limit bytes is accepted. nullopt stands for too large, for a failed read and
// for a body already taken.
std::optional<std::string> Body::readAll(std::size_t limit) {
    std::string all;
    bool tooLarge = false;
    const bool ok = read([&](const char* data, std::size_t size) {
        if (all.size() + size > limit)
            tooLarge = true;
        else
            all.append(data, size);
        // Goes on after the limit is passed, so the rest of the body is still read off the
        // connection, while all never grows beyond limit.
        return true;
    });
    if (!ok || tooLarge)
        return std::nullopt;
    return all;
}

// Takes a body nobody asked for off the connection; left there, its bytes would stand where a
// keep-alive connection's next head is expected. A read that was begun is not resumed.
void Body::drain() {
    if (!consumed_)
        read([](const char*, std::size_t) { return true; });
}

Request describe(const httplib::Request& req) {
    Request r;
    r.method = req.method;
    const auto& target = req.target.empty() ? req.path : req.target;
    const auto question = target.find('?');
    // Cut at the question mark before decoding, so an encoded %3F in the path is not mistaken for
    // the start of the query. The query stays encoded.
    r.path = percentDecode(target.substr(0, question), false);
    if (question != std::string::npos)
        r.query = target.substr(question + 1);
    for (const auto& [key, value] : req.headers) {
        // The content type travels under another name inside the library's request; here it gets
        // its usual name back.
        if (iequals(key, kHiddenContentType)) {
            r.headers.emplace_back("Content-Type", value);
            continue;
        }
        // key is a structured binding, which a C++17 lambda cannot capture by reference, hence the
        // copy into k.
        if (std::any_of(kServerAddedHeaders.begin(), kServerAddedHeaders.end(),
                        [&, k = key](const char* added) { return k == added; }))
            continue;
        r.headers.emplace_back(key, value);
    }
    r.remoteAddr = req.remote_addr;
    return r;
}

void writeReply(const httplib::Request& req, httplib::Response& res, const Reply& reply) {
    // Ranges are answered here, from the reply's own size; the library would otherwise cut the body again
    // (and it sends 200 with a Content-Range when a handler names the status).
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = reply.status;
    // The reply's own headers replace the defaults (the security headers) of the same name.
    std::set<std::string, httplib::detail::ci> own;
    for (const auto& header : reply.headers)
        own.insert(header.first);
    // All own names are erased before any value is added, so a name the reply repeats, such as two
    // Set-Cookie headers, keeps all its values.
    for (const auto& name : own)
        res.headers.erase(name);
    for (const auto& [key, value] : reply.headers)
        res.set_header(key, value);
    if (startsWithNoCase(reply.contentType, "text/html")) {
        if (const auto style = headStyleSource(reply.body)) {
            // Replaces the whole policy, including one the reply brought itself, so the other
            // directives of kPolicy are repeated here and have to be kept in step with it.
            replaceHeader(res, "Content-Security-Policy",
                          std::string("default-src 'self'; style-src 'self' ") + *style +
                              "; base-uri 'none'; frame-ancestors 'none'");
        }
    }

    const bool validated = !reply.etag.empty() || reply.lastModified > 0;
    std::size_t first = 0;
    std::size_t length = reply.size();
    // Only a plain 200 can become a 304, 206 or 416. A 200 from memory with no validator and no
    // immutable mark skips this, so a Range on it is ignored.
    if (reply.status == 200 && (validated || reply.immutable || !reply.filePath.empty())) {
        const std::size_t size = reply.size();
        if (!reply.etag.empty())
            res.set_header("ETag", "\"" + reply.etag + "\"");
        if (reply.lastModified > 0)
            res.set_header("Last-Modified", httpDate(reply.lastModified));
        // Immutable wins even over the reply's own Cache-Control. Otherwise a reply with a
        // validator trades the default no-store for no-cache: the client may keep it but must ask
        // each time, and without a kept copy it would have nothing to validate.
        if (reply.immutable)
            replaceHeader(res, "Cache-Control", kImmutable);
        else if (validated && !own.count("Cache-Control"))
            replaceHeader(res, "Cache-Control", "no-cache");
        res.set_header("Accept-Ranges", "bytes");

        bool notModified = false;
        if (req.method == "GET" || req.method == "HEAD") {
            // When If-None-Match is present the date is not looked at, even if no tag matches:
            // dates count whole seconds and could miss a change the tag shows.
            if (req.has_header("If-None-Match")) {
                notModified =
                    !reply.etag.empty() && etagListMatches(req.get_header_value("If-None-Match"), reply.etag);
            } else if (reply.lastModified > 0 && req.has_header("If-Modified-Since")) {
                const auto since = parseHttpDate(trimmed(req.get_header_value("If-Modified-Since")));
                // An unreadable date gives an empty optional and so the full reply. Equal times
                // count as unmodified.
                notModified = since && reply.lastModified <= *since;
            }
        }
        if (notModified) {
            // No body; the length is the one a 200 would have had (a 304 may not say 0 for it).
            res.status = 304;
            res.set_header("Content-Length", std::to_string(size));
            return;
        }
        if (const auto range = requestedRange(req, reply, size)) {
            if (!range->satisfiable()) {
                // An error about this request's range, not the file: nothing may keep it in the file's place.
                res.status = 416;
                res.headers.erase("ETag");
                res.headers.erase("Last-Modified");
                replaceHeader(res, "Cache-Control", "no-store");
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                res.set_content("the range lies past the end of the file\n", "text/plain; charset=utf-8");
                return;
            }
            res.status = 206;
            first = range->first;
            // For 900 to 999 of 1000 bytes: length 100 and "bytes 900-999/1000".
            length = range->last - range->first + 1;
            res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->last) + "/" + std::to_string(size));
        }
    }

    if (reply.status == 204)
        return; // neither a body nor its type (the library still writes a zero Content-Length)
    if (reply.filePath.empty()) {
        if (first == 0 && length == reply.body.size())
            res.set_content(reply.body, reply.contentType);
        else
            res.set_content(reply.body.substr(first, length), reply.contentType);
        return;
    }
    // Shared because the library stores the provider in a std::function, which needs a copyable
    // callable; the descriptor closes when the last copy goes.
    auto file = std::make_shared<OpenFile>(reply.filePath);
    if (!file->isOpen()) {
        res.status = 500;
        // A range may already have set 206 and its Content-Range, which must not go out with the
        // error text.
        res.headers.erase("Content-Range");
        res.set_content("the file could not be read\n", "text/plain; charset=utf-8");
        return;
    }
    res.set_content_provider(length, reply.contentType,
                             [file, first](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
                                 // The library counts offset from the start of this reply's
                                 // content, not of the file: with a range starting at 900, offset
                                 // 64 is file position 964.
                                 return sendFileThrough(sink, file->fd(), static_cast<off_t>(first + offset),
                                                        left);
                             });
}

// Call before the reply is written: the library looks at the request's Connection header when it
// writes the head, and says "close" in the reply. The client's own value is erased first, as the
// multimap would otherwise hold both.
void closeAfterReply(const httplib::Request& req) {
    // The request object is the server's own mutable one, only passed as const.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    headers.erase("Connection");
    headers.emplace("Connection", "close");
}

// Finds the sockets by walking the process's own descriptors in /proc, so it needs no list of
// connections. An empty localAddr or peerAddr matches any address, and peerPort counts only when
// peerAddr is given. The sockets are shut down but not closed: the descriptors stay with their
// owners, whose blocked reads or writes then return.
void shutdownConnections(const std::string& localAddr, int localPort, const std::string& peerAddr,
                         int peerPort, int how) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    const int dirFd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor this listing itself uses.
        if (end == entry->d_name || *end != '\0' || fd == dirFd)
            continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Fails for descriptors that are not sockets, which filters out files and pipes; IPv6
        // sockets are passed over too.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != localPort)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        if (!localAddr.empty() && localAddr != text)
            continue;
        sockaddr_in peer{};
        length = sizeof peer;
        // A listening socket has no peer, so the call fails and the listener on the same port is
        // left alone.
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
        // The header holds the steady clock's count from when the request started, so changes to
        // the wall clock do not distort the time. A difference of 12345678 is logged as "12.3ms".
        const auto nanoseconds =
            std::chrono::steady_clock::now().time_since_epoch().count() - std::stoll(started);
        char text[32];
        std::snprintf(text, sizeof text, "%.1fms", double(nanoseconds) / 1e6);
        elapsed = text;
    }
    // With a content provider the body string is empty, so the length announced for the provider
    // is logged instead.
    const std::size_t bytes = res.content_provider_ ? res.content_length_ : res.body.size();
    // The method is client text as well and gets the same encoding. Empty parts become "-", so a
    // line keeps its five fields, as in "GET /a 200 512 12.3ms".
    return (req.method.empty() ? std::string("-") : loggedPath(req.method)) + " " +
           (req.target.empty() ? std::string("-") : loggedPath(req.target)) + " " +
           std::to_string(res.status) + " " + std::to_string(bytes) + " " + elapsed;
}

} // namespace photoservice
