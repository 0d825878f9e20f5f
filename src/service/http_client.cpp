#include "service/http_client.h"

#include "core/build_settings.h"
#include "core/quitting.h"
#include "core/unique_fd.h"
#include "service/blocking_call.h"
#include "service/http_errors.h"
#include "service/tls_session.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrl>

#include <QDateTime>
#include <QLocale>
#include <QRandomGenerator>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kvorbel {

// The pieces of an exchange. A named namespace, since the client's shared state holds some of them.
namespace http_wire {

using Clock = std::chrono::steady_clock;

// Nothing moved on a connection for the stall time: a connection error wherever it happens.
struct Stalled : SocketError {
    using SocketError::SocketError;
};

bool isAuthorizationLine(const QByteArray& line) {
    static const QByteArray name = "authorization:";
    return line.size() >= name.size() && line.left(name.size()).toLower() == name;
}

// A header line with a line break or NUL would let a value write further header lines.
void checkHeaderLine(const QByteArray& line) {
    if (line.contains('\r') || line.contains('\n') || line.contains('\0'))
        fail(QStringLiteral("A request header contains a line break"));
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int defaultPort(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

bool sameEndpoint(const QUrl& request, const QUrl& api) {
    if (api.host().isEmpty() || request.host().compare(api.host(), Qt::CaseInsensitive) != 0)
        return false;
    return request.port(defaultPort(request)) == api.port(defaultPort(api));
}

// Everything one request needs, copied from the client on the window thread so that a
// handler changing the client's settings meanwhile does not touch a transfer in flight.
struct Plan {
    QByteArray method; // "GET" or "POST"
    QString url;
    QByteArray body;
    std::optional<MultipartFile> file;
    QUrl apiHost;
    QByteArray userAgent;
    QByteArray accept;
    QByteArray acceptCharset;
    QByteArray contentType;
    bool handleRedirects = true;
    int stallSeconds = HttpClient::kStallSeconds;
    QList<QByteArray> extraHeaders;
    bool onCallingThread = false;
};

// Where a request goes, taken apart from its address.
struct Target {
    bool tls = false;
    QByteArray host; // without brackets
    int port = 80;
    QByteArray hostHeader;  // host[:port], as the Host line gives it
    QByteArray requestPath; // path and query, percent-encoded
    QString key;            // connections are reused per scheme, host and port
};

Target targetOf(const QString& url) {
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        fail(QStringLiteral("Unsupported protocol in \"%1\"").arg(url));
    if (!parsed.isValid() || parsed.host().isEmpty())
        fail(QStringLiteral("Malformed address \"%1\"").arg(url));
    Target t;
    t.tls = scheme == QLatin1String("https");
    t.host = parsed.host(QUrl::FullyEncoded).toUtf8();
    t.port = parsed.port(t.tls ? 443 : 80);
    const QByteArray hostPart = t.host.contains(':') ? "[" + t.host + "]" : t.host;
    t.hostHeader = t.port == (t.tls ? 443 : 80) ? hostPart : hostPart + ':' + QByteArray::number(t.port);
    t.requestPath = parsed.path(QUrl::FullyEncoded).toUtf8();
    if (t.requestPath.isEmpty())
        t.requestPath = "/";
    if (parsed.hasQuery())
        t.requestPath += '?' + parsed.query(QUrl::FullyEncoded).toUtf8();
    t.key = scheme + QLatin1String("://") + QString::fromUtf8(hostPart) + QLatin1Char(':') +
            QString::number(t.port);
    return t;
}

// What makes a transfer give up: the program quitting, or the client told to stop.
struct GiveUp {
    const std::atomic<bool>* quitting;
    const std::atomic<bool>* stopped;

    // Throws when the transfer is to end now.
    void check() const {
        if (quitting->load())
            fail(QStringLiteral("The transfer was abandoned"));
        if (stopped->load())
            throw Stopped{};
    }
};

// A cookie as a client keeps it between requests.
struct Cookie {
    QByteArray name;
    QByteArray value;
    QString domain;
    bool hostOnly = true;
    QString path;
    bool secure = false;
    std::optional<QDateTime> expires; // none: until the client goes
};

bool isAddress(const QString& host) {
    if (host.contains(QLatin1Char(':')))
        return true;
    return !host.isEmpty() && std::all_of(host.begin(), host.end(), [](QChar c) {
        return c == QLatin1Char('.') || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    });
}

bool domainMatches(const QString& host, const Cookie& cookie) {
    if (host.compare(cookie.domain, Qt::CaseInsensitive) == 0)
        return true;
    return !cookie.hostOnly && !isAddress(host) &&
           host.endsWith(QLatin1Char('.') + cookie.domain, Qt::CaseInsensitive);
}

bool pathMatches(const QString& path, const QString& cookiePath) {
    if (path == cookiePath)
        return true;
    return path.startsWith(cookiePath) &&
           (cookiePath.endsWith(QLatin1Char('/')) || path.at(cookiePath.size()) == QLatin1Char('/'));
}

// The directory of a request path, the default path of a cookie that names none.
QString defaultCookiePath(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

std::optional<QDateTime> cookieDate(const QByteArray& text) {
    const QLocale c = QLocale::c();
    for (const char* format : {"ddd, dd MMM yyyy hh:mm:ss 'GMT'", "dddd, dd-MMM-yy hh:mm:ss 'GMT'",
                               "ddd, dd-MMM-yyyy hh:mm:ss 'GMT'", "ddd MMM d hh:mm:ss yyyy"}) {
        QDateTime date = c.toDateTime(QString::fromLatin1(text).trimmed(), QLatin1String(format));
        if (date.isValid()) {
            date.setTimeSpec(Qt::UTC);
            if (date.date().year() < 100)
                date = date.addYears(date.date().year() < 70 ? 2000 : 1900);
            return date;
        }
    }
    return std::nullopt;
}

// The in-memory cookie store of one client (RFC 6265, without a public-suffix list: the
// program only talks to its photo service).
class CookieJar {
public:
    void take(const QByteArray& header, const QUrl& from) {
        const QList<QByteArray> parts = header.split(';');
        const QByteArray pair = parts.first().trimmed();
        const qsizetype equals = pair.indexOf('=');
        if (equals <= 0)
            return;
        Cookie cookie;
        cookie.name = pair.left(equals).trimmed();
        cookie.value = pair.mid(equals + 1).trimmed();
        cookie.domain = from.host();
        cookie.path = defaultCookiePath(from.path());
        bool expired = false;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QByteArray attribute = parts[i].trimmed();
            const qsizetype eq = attribute.indexOf('=');
            const QByteArray name = (eq < 0 ? attribute : attribute.left(eq)).trimmed().toLower();
            const QByteArray value = eq < 0 ? QByteArray() : attribute.mid(eq + 1).trimmed();
            if (name == "domain" && !value.isEmpty()) {
                QString domain = QString::fromUtf8(value).toLower();
                if (domain.startsWith(QLatin1Char('.')))
                    domain.remove(0, 1);
                Cookie probe;
                probe.domain = domain;
                probe.hostOnly = false;
                if (!domainMatches(from.host(), probe))
                    return; // a cookie for another site
                cookie.domain = domain;
                cookie.hostOnly = false;
            } else if (name == "path" && value.startsWith('/')) {
                cookie.path = QString::fromUtf8(value);
            } else if (name == "secure") {
                cookie.secure = true;
            } else if (name == "max-age") {
                bool ok = false;
                const qlonglong seconds = value.toLongLong(&ok);
                if (ok) {
                    expired = seconds <= 0;
                    cookie.expires = QDateTime::currentDateTimeUtc().addSecs(std::max<qlonglong>(seconds, 0));
                }
            } else if (name == "expires" && !cookie.expires) {
                if (const std::optional<QDateTime> date = cookieDate(value)) {
                    cookie.expires = date;
                    expired = *date <= QDateTime::currentDateTimeUtc();
                }
            }
        }
        std::lock_guard lock(mutex_);
        cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                      [&](const Cookie& c) {
                                          return c.name == cookie.name && c.path == cookie.path &&
                                                 c.domain.compare(cookie.domain, Qt::CaseInsensitive) == 0;
                                      }),
                       cookies_.end());
        if (!expired)
            cookies_.push_back(std::move(cookie));
    }

    // The Cookie line's value for a request, empty when no cookie goes with it.
    QByteArray headerFor(const QUrl& to) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const bool tls = to.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        const QString path = to.path().isEmpty() ? QStringLiteral("/") : to.path();
        std::lock_guard lock(mutex_);
        cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                      [&](const Cookie& c) { return c.expires && *c.expires <= now; }),
                       cookies_.end());
        std::vector<const Cookie*> matching;
        for (const Cookie& c : cookies_) {
            if (domainMatches(to.host(), c) && pathMatches(path, c.path) && (!c.secure || tls))
                matching.push_back(&c);
        }
        // Longer paths first, as browsers send them.
        std::stable_sort(matching.begin(), matching.end(),
                         [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
        QByteArray line;
        for (const Cookie* c : matching) {
            if (!line.isEmpty())
                line += "; ";
            line += c->name + '=' + c->value;
        }
        return line;
    }

private:
    std::mutex mutex_;
    std::vector<Cookie> cookies_;
};

// One TCP connection, with TLS over it for https. Every wait checks whether to give up and
// counts as a stall once nothing has moved for the stall time.
class Connection {
public:
    Connection(const Target& target, const GiveUp& giveUp, int stallSeconds) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int lookup =
            getaddrinfo(target.host.constData(), QByteArray::number(target.port).constData(), &hints, &found);
        if (lookup != 0)
            throw SocketError(
                QStringLiteral("Could not resolve host %1: %2")
                    .arg(QString::fromUtf8(target.host), QString::fromLocal8Bit(gai_strerror(lookup))));
        const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
        QString lastError;
        for (const addrinfo* a = found; a != nullptr && fd_.get() < 0; a = a->ai_next) {
            UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
            if (fd.get() < 0)
                continue;
            int error = ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
            if (error == EINPROGRESS) {
                waitFor(fd.get(), POLLOUT, giveUp, stallSeconds);
                socklen_t length = sizeof error;
                getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            }
            if (error != 0) {
                lastError = QString::fromLocal8Bit(std::strerror(error));
                continue;
            }
            fd_ = std::move(fd);
        }
        if (fd_.get() < 0)
            throw SocketError(QStringLiteral("Failed to connect to %1 port %2: %3")
                                  .arg(QString::fromUtf8(target.host))
                                  .arg(target.port)
                                  .arg(lastError));
        const int on = 1;
        setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (target.tls) {
            tls_ = std::make_unique<TlsSession>(fd_.get(), target.host);
            for (TlsSession::Want want; (want = tls_->handshake()) != TlsSession::Want::Nothing;)
                waitFor(fd_.get(), want == TlsSession::Want::Read ? POLLIN : POLLOUT, giveUp, stallSeconds);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Whether a reply has begun to arrive (or the peer closed), without waiting.
    bool readable() const {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        return !tls_ || tls_->answerWaiting();
    }

    // Sends as much as the socket takes, waiting while it takes nothing; SocketError when the
    // peer has gone.
    qint64 sendSome(const char* data, qint64 size, const GiveUp& giveUp, int stallSeconds) {
        for (;;) {
            if (tls_) {
                TlsSession::Want want;
                const qint64 sent = tls_->write(data, size, want);
                if (sent > 0)
                    return sent;
                if (want == TlsSession::Want::Nothing)
                    throw SocketError(QStringLiteral("Send failure: the peer closed the connection"));
                waitFor(fd_.get(), want == TlsSession::Want::Read ? POLLIN : POLLOUT, giveUp, stallSeconds);
                continue;
            }
            const ssize_t sent = ::send(fd_.get(), data, static_cast<size_t>(size), MSG_NOSIGNAL);
            if (sent > 0)
                return sent;
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                throw SocketError(
                    QStringLiteral("Send failure: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            waitFor(fd_.get(), POLLOUT, giveUp, stallSeconds);
        }
    }

    // Reads what has come, waiting for something; 0 once the peer has closed.
    qint64 receive(char* data, qint64 size, const GiveUp& giveUp, int stallSeconds) {
        for (;;) {
            if (tls_) {
                TlsSession::Want want;
                const qint64 got = tls_->read(data, size, want);
                if (got > 0 || want == TlsSession::Want::Nothing)
                    return got;
                waitFor(fd_.get(), want == TlsSession::Want::Read ? POLLIN : POLLOUT, giveUp, stallSeconds);
                continue;
            }
            const ssize_t got = ::recv(fd_.get(), data, static_cast<size_t>(size), 0);
            if (got >= 0)
                return got;
            if (errno != EAGAIN && errno != EINTR)
                throw SocketError(
                    QStringLiteral("Receive failure: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            waitFor(fd_.get(), POLLIN, giveUp, stallSeconds);
        }
    }

    // Waits until the socket can go on in `events`, looking at least ten times a second whether
    // to give up; SocketError when nothing happens for the stall time.
    static void waitFor(int fd, short events, const GiveUp& giveUp, int stallSeconds) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(stallSeconds);
        for (;;) {
            giveUp.check();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                throw Stalled(
                    QStringLiteral("Operation timed out: nothing moved for %1 s").arg(stallSeconds));
            pollfd p{fd, events, 0};
            const int ready = ::poll(&p, 1, int(std::min<long long>(left, 100)));
            if (ready > 0)
                return;
            if (ready < 0 && errno != EINTR)
                throw SocketError(QStringLiteral("Waiting on the connection failed: %1")
                                      .arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
    }

private:
    UniqueFd fd_;
    std::unique_ptr<TlsSession> tls_; // declared after the socket, so it goes first
};

// A reply as it is read: the status line, its headers and the connection's fate.
struct ReplyHead {
    QByteArray statusLine;
    int status = 0;
    bool http10 = false;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case

    QByteArray header(const QByteArray& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name)
                return v;
        }
        return {};
    }
    bool has(const QByteArray& name) const {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    }
};

// Reads a reply from a connection through one buffer.
class ReplyReader {
public:
    static constexpr qint64 kMaxHeadBytes = 256 * 1024;

    ReplyReader(Connection& connection, const GiveUp& giveUp, int stallSeconds)
        : connection_(connection), giveUp_(giveUp), stallSeconds_(stallSeconds) {}

    // Whether any byte of a reply has come.
    bool started() const { return received_ > 0; }

    // The next line without its line end; nullopt when the peer closed before it ended.
    std::optional<QByteArray> line() {
        for (;;) {
            const qsizetype end = buffer_.indexOf('\n', position_);
            if (end >= 0) {
                QByteArray text = buffer_.mid(position_, end - position_);
                position_ = end + 1;
                if (text.endsWith('\r'))
                    text.chop(1);
                return text;
            }
            if (buffer_.size() - position_ > kMaxHeadBytes)
                fail(QStringLiteral("The reply's header is too long"));
            if (!fill())
                return std::nullopt;
        }
    }

    ReplyHead head() {
        ReplyHead head;
        for (;;) {
            std::optional<QByteArray> status = line();
            if (!status) {
                if (!started())
                    throw SocketError(QStringLiteral("Empty reply from server"));
                throw SocketError(QStringLiteral("The connection closed in the reply's header"));
            }
            if (status->isEmpty() && head.statusLine.isEmpty())
                continue; // a stray line end before the reply
            const QList<QByteArray> fields = status->split(' ');
            bool ok = false;
            head.status = fields.size() >= 2 ? fields[1].toInt(&ok) : 0;
            if (!status->startsWith("HTTP/") || !ok || head.status < 100 || head.status > 999)
                fail(QStringLiteral("The reply is not HTTP: \"%1\"")
                         .arg(QString::fromLatin1(status->left(80))));
            head.statusLine = status->trimmed();
            head.http10 = status->startsWith("HTTP/1.0");
            head.headers.clear();
            qint64 headBytes = 0;
            for (;;) {
                std::optional<QByteArray> text = line();
                if (!text)
                    throw SocketError(QStringLiteral("The connection closed in the reply's header"));
                if (text->isEmpty())
                    break;
                headBytes += text->size();
                if (headBytes > kMaxHeadBytes)
                    fail(QStringLiteral("The reply's header is too long"));
                const qsizetype colon = text->indexOf(':');
                if (colon <= 0)
                    continue;
                head.headers.append({text->left(colon).trimmed().toLower(), text->mid(colon + 1).trimmed()});
            }
            // An interim reply (100 Continue and the like) comes before the real one.
            if (head.status >= 200 || head.status == 101)
                return head;
        }
    }

    // The body that `head` announces; `reusable` says whether the connection can carry another
    // exchange afterwards.
    QByteArray body(const ReplyHead& head, bool& reusable) {
        reusable = !head.http10 && head.header("connection").toLower() != "close";
        QByteArray body;
        if (head.status == 204 || head.status == 304 || head.status < 200)
            return body;
        if (head.header("transfer-encoding").toLower().contains("chunked")) {
            for (;;) {
                const std::optional<QByteArray> sizeLine = line();
                if (!sizeLine)
                    fail(QStringLiteral("The connection closed in the middle of the reply"));
                bool ok = false;
                const qint64 size = sizeLine->split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0)
                    fail(QStringLiteral("The reply's chunked body is malformed"));
                if (size == 0)
                    break;
                checkBound(body.size() + size);
                read(body, size);
                if (line() != QByteArray())
                    fail(QStringLiteral("The reply's chunked body is malformed"));
            }
            while (true) { // trailer lines, up to the empty one
                const std::optional<QByteArray> trailer = line();
                if (!trailer || trailer->isEmpty())
                    break;
            }
            return body;
        }
        if (head.has("content-length")) {
            bool ok = false;
            const qint64 length = head.header("content-length").toLongLong(&ok);
            if (!ok || length < 0)
                fail(QStringLiteral("The reply's Content-Length is malformed"));
            checkBound(length);
            body.reserve(length);
            read(body, length);
            return body;
        }
        // No length: the body runs until the peer closes.
        reusable = false;
        while (position_ < buffer_.size() || fill()) {
            checkBound(body.size() + (buffer_.size() - position_));
            body.append(buffer_.constData() + position_, buffer_.size() - position_);
            position_ = buffer_.size();
        }
        return body;
    }

private:
    static void checkBound(qint64 size) {
        if (size > HttpClient::kMaxReplyBytes)
            fail(QStringLiteral("The reply is larger than %1 MiB")
                     .arg(HttpClient::kMaxReplyBytes / (1024 * 1024)));
    }

    void read(QByteArray& into, qint64 size) {
        while (size > 0) {
            if (position_ == buffer_.size() && !fill())
                fail(
                    QStringLiteral("The connection closed with %1 bytes of the reply outstanding").arg(size));
            const qint64 take = std::min<qint64>(size, buffer_.size() - position_);
            into.append(buffer_.constData() + position_, take);
            position_ += take;
            size -= take;
        }
    }

    // Reads more from the connection; false when the peer has closed.
    bool fill() {
        if (position_ > 0 && position_ == buffer_.size()) {
            buffer_.clear();
            position_ = 0;
        }
        constexpr qint64 kChunk = 256 * 1024;
        const qsizetype old = buffer_.size();
        buffer_.resize(old + kChunk);
        qint64 got = 0;
        try {
            got = connection_.receive(buffer_.data() + old, kChunk, giveUp_, stallSeconds_);
        } catch (const SocketError& e) {
            buffer_.resize(old);
            // A connection that breaks once the reply has begun is not a socket error; one that
            // stalls is, wherever it stalls.
            if (started() && dynamic_cast<const Stalled*>(&e) == nullptr)
                fail(QStringLiteral("The connection broke in the middle of the reply"));
            throw;
        }
        buffer_.resize(old + got);
        received_ += got;
        return got > 0;
    }

    Connection& connection_;
    const GiveUp& giveUp_;
    int stallSeconds_;
    QByteArray buffer_;
    qsizetype position_ = 0;
    qint64 received_ = 0;
};

// The name and filename of a form part, with quotes and line breaks percent-encoded as
// browsers send them.
QByteArray formQuoted(const QByteArray& value) {
    QByteArray out;
    for (const char c : value) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// A request body: bytes in memory, or a file between a part's header and its closing line.
class RequestBody {
public:
    explicit RequestBody(const QByteArray& bytes) : before_(bytes) {}
    RequestBody(const MultipartFile& file, QByteArray& contentType) : file_(file.path) {
        QByteArray boundary = QByteArray(24, '-');
        for (int i = 0; i < 16; ++i)
            boundary += "0123456789abcdef"[QRandomGenerator::system()->bounded(16)];
        contentType = "multipart/form-data; boundary=" + boundary;
        before_ = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                  formQuoted(file.fieldName) + "\"; filename=\"" + formQuoted(file.fileName.toUtf8()) +
                  "\"\r\n";
        if (!file.contentType.isEmpty())
            before_ += "Content-Type: " + file.contentType + "\r\n";
        for (const QByteArray& line : file.partHeaders) {
            checkHeaderLine(line);
            before_ += line + "\r\n";
        }
        before_ += "\r\n";
        after_ = "\r\n--" + boundary + "--\r\n";
        if (!file_.open(QIODevice::ReadOnly))
            fail(QStringLiteral("Не удалось открыть файл \"%1\"").arg(file.path));
        fileSize_ = file_.size();
    }

    qint64 size() const { return before_.size() + fileSize_ + after_.size(); }

    // Starts again from the first byte (for a second try on a fresh connection).
    void rewind() {
        offset_ = 0;
        if (file_.isOpen())
            file_.seek(0);
    }

    // The bytes from the present offset on, at most `room` of them; empty at the end.
    QByteArrayView next(qint64 room) {
        if (offset_ < before_.size())
            return QByteArrayView(before_).sliced(offset_, std::min<qint64>(room, before_.size() - offset_));
        const qint64 inFile = offset_ - before_.size();
        if (inFile < fileSize_) {
            buffer_.resize(std::min<qint64>({room, fileSize_ - inFile, kFileChunk}));
            const qint64 got = file_.read(buffer_.data(), buffer_.size());
            if (got <= 0)
                fail(QStringLiteral("Reading the file \"%1\" failed: it is shorter than it was or unreadable")
                         .arg(file_.fileName()));
            buffer_.resize(got);
            return buffer_;
        }
        const qint64 inAfter = inFile - fileSize_;
        return QByteArrayView(after_).sliced(inAfter, std::min<qint64>(room, after_.size() - inAfter));
    }
    // `sent` bytes of what next() gave went out; the rest of a file piece is read again.
    void advance(qint64 given, qint64 sent) {
        const bool fromFile = offset_ >= before_.size() && offset_ < before_.size() + fileSize_;
        if (fromFile && sent < given)
            file_.seek(offset_ - before_.size() + sent);
        offset_ += sent;
    }

private:
    static constexpr qint64 kFileChunk = 1 << 20;
    QByteArray before_;
    QFile file_;
    qint64 fileSize_ = 0;
    QByteArray after_;
    QByteArray buffer_;
    qint64 offset_ = 0;
};

} // namespace http_wire

using namespace http_wire;

struct HttpClient::Shared {
    std::atomic<bool> stopped{false}; // set by stop(), until resume()
    CookieJar cookies;
    std::mutex idleMutex;
    std::multimap<QString, std::unique_ptr<Connection>> idle; // kept-alive connections by endpoint

    std::unique_ptr<Connection> takeIdle(const QString& key) {
        std::lock_guard lock(idleMutex);
        for (auto it = idle.find(key); it != idle.end() && it->first == key;) {
            std::unique_ptr<Connection> connection = std::move(it->second);
            it = idle.erase(it);
            // Something to read on an idle connection means the peer closed it (or sent junk).
            if (!connection->readable())
                return connection;
        }
        return nullptr;
    }
    void keep(const QString& key, std::unique_ptr<Connection> connection) {
        std::lock_guard lock(idleMutex);
        if (idle.size() < 8)
            idle.emplace(key, std::move(connection));
    }
};

namespace {

// The request's header block, with its lines in the order curl-era peers have always seen:
// Host, User-Agent, Cookie, the client's own lines, then the body's length and type.
QByteArray requestHead(const QByteArray& method, const Target& target, const Plan& plan,
                       const QByteArray& cookies, const QList<QByteArray>& lines, const RequestBody* body,
                       const QByteArray& bodyType) {
    QByteArray head = method + ' ' + target.requestPath + " HTTP/1.1\r\nHost: " + target.hostHeader + "\r\n";
    if (!plan.userAgent.isEmpty())
        head += "User-Agent: " + plan.userAgent + "\r\n";
    if (!cookies.isEmpty())
        head += "Cookie: " + cookies + "\r\n";
    for (const QByteArray& line : lines) {
        // "Name:" with nothing after it only says that the line is not to be sent.
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.mid(colon + 1).trimmed().isEmpty())
            continue;
        head += line + "\r\n";
    }
    if (body != nullptr) {
        head += "Content-Length: " + QByteArray::number(body->size()) + "\r\n";
        if (!bodyType.isEmpty())
            head += "Content-Type: " + bodyType + "\r\n";
    }
    return head + "\r\n";
}

struct Exchange {
    ReplyHead head;
    QByteArray body;
};

// Sends one request over `connection` and reads its reply. A reply that comes while the body
// is still going out (a refusal from the headers) ends the sending.
Exchange exchange(Connection& connection, const QByteArray& head, RequestBody* body, bool& reusable,
                  bool& replyStarted, const GiveUp& giveUp, int stallSeconds) {
    ReplyReader reader(connection, giveUp, stallSeconds);
    replyStarted = false;
    bool answeredEarly = false;
    qint64 headSent = 0;
    try {
        while (headSent < head.size())
            headSent += connection.sendSome(head.constData() + headSent, head.size() - headSent, giveUp,
                                            stallSeconds);
        if (body != nullptr) {
            for (;;) {
                if (connection.readable()) {
                    answeredEarly = true;
                    break;
                }
                const QByteArrayView piece = body->next(qint64(1) << 20);
                if (piece.isEmpty())
                    break;
                const qint64 sent = connection.sendSome(piece.data(), piece.size(), giveUp, stallSeconds);
                body->advance(piece.size(), sent);
            }
        }
    } catch (const SocketError&) {
        // The peer may have answered and closed before taking the whole request: read its reply.
        if (!connection.readable())
            throw;
        answeredEarly = true;
    }
    Exchange result;
    try {
        result.head = reader.head();
    } catch (...) {
        replyStarted = reader.started();
        throw;
    }
    replyStarted = true;
    result.body = reader.body(result.head, reusable);
    if (answeredEarly)
        reusable = false;
    return result;
}

// Runs one request on the calling (worker) thread, following redirects.
HttpResponse transfer(const Plan& plan, const std::shared_ptr<HttpClient::Shared>& shared,
                      const std::atomic<bool>& abandon) {
    // A client stopped before the exchange began does not start it.
    if (shared->stopped.load())
        throw Stopped{};
    const GiveUp giveUp{&abandon, &shared->stopped};

    std::optional<RequestBody> body;
    QByteArray multipartType;
    if (plan.file)
        body.emplace(*plan.file, multipartType);

    QString url = plan.url;
    QByteArray method = plan.method;
    for (int redirects = 0;; ++redirects) {
        const QUrl address(url);
        const Target target = targetOf(url);
        const bool post = method == "POST";
        const bool multipart = post && plan.file.has_value();
        if (post && !multipart)
            body.emplace(plan.body);
        QList<QByteArray> lines;
        lines.append("Accept: " + plan.accept);
        if (!plan.acceptCharset.isEmpty())
            lines.append("Accept-Charset: " + plan.acceptCharset);
        if (!multipart && !plan.contentType.isEmpty())
            lines.append("Content-Type: " + plan.contentType);
        const bool toApiHost = sameEndpoint(address, plan.apiHost);
        for (const QByteArray& line : plan.extraHeaders) {
            if (isAuthorizationLine(line) && !toApiHost)
                continue;
            lines.append(line);
        }
        for (const QByteArray& line : lines)
            checkHeaderLine(line);
        checkHeaderLine(plan.userAgent);
        const QByteArray head =
            requestHead(method, target, plan, shared->cookies.headerFor(address), lines,
                        post ? &*body : nullptr, multipart ? multipartType : QByteArray());

        Exchange reply;
        bool reusable = false;
        for (int attempt = 0;; ++attempt) {
            std::unique_ptr<Connection> connection = attempt == 0 ? shared->takeIdle(target.key) : nullptr;
            const bool reused = connection != nullptr;
            if (!connection)
                connection = std::make_unique<Connection>(target, giveUp, plan.stallSeconds);
            if (post)
                body->rewind();
            bool replyStarted = false;
            try {
                reply = exchange(*connection, head, post ? &*body : nullptr, reusable, replyStarted, giveUp,
                                 plan.stallSeconds);
            } catch (const SocketError&) {
                // A kept-alive connection the peer had closed meanwhile: once more on a new one.
                if (reused && !replyStarted)
                    continue;
                throw;
            }
            if (reusable)
                shared->keep(target.key, std::move(connection));
            break;
        }
        for (const auto& [name, value] : reply.head.headers) {
            if (name == "set-cookie")
                shared->cookies.take(value, address);
        }

        const int status = reply.head.status;
        if (plan.handleRedirects && isRedirectStatus(status) && reply.head.has("location")) {
            if (redirects >= HttpClient::kMaxRedirects)
                fail(QStringLiteral("Too many redirects: more than %1").arg(HttpClient::kMaxRedirects));
            url = address.resolved(QUrl(QString::fromUtf8(reply.head.header("location"))))
                      .toString(QUrl::FullyEncoded);
            // As browsers do: 303 always, and 301/302 after a POST, continue with a GET.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST"))
                method = "GET";
            continue;
        }
        if (status >= 300)
            throw HttpError(status, QString::fromLatin1(reply.head.statusLine));
        HttpResponse response;
        response.status = status;
        response.body = std::move(reply.body);
        response.contentType = reply.head.header("content-type");
        response.url = url;
        return response;
    }
}

} // namespace

HttpClient::HttpClient(const QString& apiHost) {
    shared_ = std::make_shared<Shared>();
    setApiHost(apiHost);
}

HttpClient::~HttpClient() = default;

void HttpClient::stop() {
    shared_->stopped.store(true);
}

void HttpClient::resume() {
    shared_->stopped.store(false);
}

void HttpClient::setApiHost(const QString& apiHost) {
    apiHost_ = apiHost;
}

namespace {

Plan makePlan(const HttpClient& client, const char* method, const QString& url) {
    Plan plan;
    plan.method = method;
    plan.url = url;
    plan.apiHost = QUrl(serviceBaseUrl(client.apiHost()));
    plan.userAgent = client.userAgent();
    plan.accept = client.accept();
    plan.acceptCharset = client.acceptCharset();
    plan.contentType = client.contentType();
    plan.handleRedirects = client.handleRedirects();
    plan.stallSeconds = client.stallSeconds();
    plan.extraHeaders = client.extraHeaders();
    plan.onCallingThread = client.onCallingThread();
    return plan;
}

HttpResponse run(const Plan& plan, const std::shared_ptr<HttpClient::Shared>& shared) {
    if (plan.onCallingThread) {
        const std::atomic<bool> never{false}; // stop() still ends it
        return transfer(plan, shared, never);
    }
    HttpResponse response;
    runBlocking([&](const std::atomic<bool>& abandon) { response = transfer(plan, shared, abandon); });
    return response;
}

} // namespace

HttpResponse HttpClient::get(const QString& url) {
    return run(makePlan(*this, "GET", url), shared_);
}

HttpResponse HttpClient::post(const QString& url, const QByteArray& body) {
    Plan plan = makePlan(*this, "POST", url);
    plan.body = body;
    return run(plan, shared_);
}

HttpResponse HttpClient::postMultipart(const QString& url, const MultipartFile& file) {
    // Checked here so that a missing file fails before any connection is made.
    checkReadableFile(file.path);
    Plan plan = makePlan(*this, "POST", url);
    plan.file = file;
    return run(plan, shared_);
}

void checkReadableFile(const QString& path) {
    QFile probe(path);
    if (!QFileInfo(path).isFile())
        fail(QStringLiteral("Файл \"%1\" не найден").arg(path));
    if (!probe.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Не удалось открыть файл \"%1\"").arg(path));
}

namespace {

QByteArray withoutUtf8Bom(const QByteArray& body) {
    return body.startsWith("\xEF\xBB\xBF") ? body.mid(3) : body;
}

QByteArray xmlDeclaredEncoding(const QByteArray& raw) {
    const QByteArray body = withoutUtf8Bom(raw);
    if (!body.startsWith("<?xml"))
        return {};
    const qsizetype end = body.indexOf("?>");
    if (end < 0)
        return {};
    // The first `encoding = "name"` of the declaration, either quote on either side.
    const QByteArrayView declaration(body.constData(), end);
    const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const auto isNameChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == ':' || c == '-';
    };
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    for (qsizetype at = declaration.indexOf("encoding"); at >= 0;
         at = declaration.indexOf("encoding", at + 1)) {
        qsizetype i = at + 8;
        while (i < end && isSpace(declaration[i]))
            ++i;
        if (i == end || declaration[i] != '=')
            continue;
        ++i;
        while (i < end && isSpace(declaration[i]))
            ++i;
        if (i == end || !isQuote(declaration[i]))
            continue;
        const qsizetype first = ++i;
        while (i < end && isNameChar(declaration[i]))
            ++i;
        if (i > first && i < end && isQuote(declaration[i]))
            return declaration.sliced(first, i - first).toByteArray();
    }
    return {};
}

QByteArray mediaType(const QByteArray& contentType) {
    return contentType.split(';').value(0).trimmed().toLower();
}

QByteArray charsetOf(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray p = parts[i].trimmed();
        if (p.size() > 8 && p.left(8).toLower() == "charset=") {
            QByteArray value = p.mid(8).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

} // namespace

QString decodeText(const HttpResponse& response) {
    const QByteArray& body = response.body;
    const QByteArray type = mediaType(response.contentType);
    const bool xml =
        withoutUtf8Bom(body).startsWith("<?xml") || type.endsWith("/xml") || type.endsWith("+xml");
    QByteArray encoding;
    if (xml) {
        if (const std::optional<QStringConverter::Encoding> bom = QStringConverter::encodingForData(body);
            bom && *bom != QStringConverter::Utf8) {
            QStringDecoder decoder(*bom);
            return decoder.decode(body);
        }
        encoding = xmlDeclaredEncoding(body);
        if (encoding.isEmpty())
            encoding = "UTF-8";
    } else {
        encoding = charsetOf(response.contentType);
    }
    if (!encoding.isEmpty()) {
        QStringDecoder decoder(encoding.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return QString::fromLatin1(body);
}

} // namespace kvorbel
