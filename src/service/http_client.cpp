#include "service/http_client.h"

#include "core/build_settings.h"
#include "core/quitting.h"
#include "service/blocking_call.h"
#include "service/http_errors.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrl>

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace kvorbel {

namespace {

// How much of an error reply's body an HttpError keeps: enough for the service's reason.
constexpr qsizetype kKeptErrorBody = 4096;

using Clock = std::chrono::steady_clock;

void initialiseCurl() {
    // Must run before any thread uses curl; the first client is made on the window thread.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK)
        fail(QStringLiteral("The network library cannot be initialised"));
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;

void append(HeaderList& list, const QByteArray& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.constData());
    if (grown == nullptr)
        throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

bool isAuthorizationLine(const QByteArray& line) {
    static const QByteArray name = "authorization:";
    return line.size() >= name.size() && line.left(name.size()).toLower() == name;
}

// A header line with a line break or NUL would let a value write further header lines.
void checkHeaderLine(const QByteArray& line) {
    if (line.contains('\r') || line.contains('\n') || line.contains('\0'))
        fail(QStringLiteral("A request header contains a line break"));
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHttps(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

bool sameEndpoint(const QUrl& request, const QUrl& api) {
    if (api.host().isEmpty() || request.host().compare(api.host(), Qt::CaseInsensitive) != 0)
        return false;
    return request.port(isHttps(request) ? 443 : 80) == api.port(isHttps(api) ? 443 : 80);
}

bool isLoopback(const QUrl& url) {
    const QString host = url.host();
    return isLoopbackHost(host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                          : host);
}

// The hosts that never go through a proxy: those the environment names (no_proxy, or NO_PROXY
// when that is unset, as curl reads them) and every loopback address, so a token for the local
// service never crosses a proxy in clear.
QByteArray noProxyList() {
    QByteArray list = qgetenv("no_proxy");
    if (list.isEmpty())
        list = qgetenv("NO_PROXY");
    if (list.trimmed() == "*")
        return list;
    if (!list.isEmpty())
        list += ',';
    return list + "localhost,127.0.0.0/8,::1";
}

// Everything one request needs, copied from the client on the window thread so that a
// handler changing the client's settings meanwhile does not touch a transfer in flight.
struct Plan {
    QByteArray method; // "GET", "POST" or "DELETE"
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

// What makes a transfer give up: the program quitting, or the client told to stop.
struct GiveUp {
    const std::atomic<bool>* quitting;
    const std::atomic<bool>* stopped;
};

// What the callbacks collect during one hop, and what they found wrong with it.
struct Hop {
    CURL* easy = nullptr;
    const GiveUp* giveUp = nullptr;
    int stallSeconds = HttpClient::kStallSeconds;
    QByteArray body;
    QByteArray contentType;
    QByteArray statusLine;
    QByteArray contentLength; // of the present reply; empty while none was given
    bool gotHeaders = false;
    bool headersDone = false; // the final reply's header block has ended
    std::optional<Clock::time_point> headersStarted;
    bool tooLarge = false;
    bool twoLengths = false;
    bool headersStalled = false;
};

long responseCode(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Gives up the transfer once the program is quitting, the client stopped, or a reply's headers
// have not ended within the stall time (a peer sending interim replies for ever); curl asks at
// least once a second.
int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* hop = static_cast<Hop*>(data);
    if (hop->giveUp->quitting->load() || hop->giveUp->stopped->load())
        return 1;
    if (hop->headersStarted && !hop->headersDone &&
        Clock::now() - *hop->headersStarted > std::chrono::seconds(hop->stallSeconds)) {
        hop->headersStalled = true;
        return 1;
    }
    return 0;
}

// curl hands each header line of each reply here, interim ones included; it has parsed the
// status line already, so the code comes from it.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t n = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(n)).trimmed();
    hop->gotHeaders = true;
    if (!hop->headersStarted)
        hop->headersStarted = Clock::now();
    if (line.startsWith("HTTP/")) {
        // A new reply starts (an interim 100 Continue comes before the real one).
        hop->statusLine = line;
        hop->contentType.clear();
        hop->contentLength.clear();
        return n;
    }
    if (line.isEmpty()) {
        if (responseCode(hop->easy) >= 200)
            hop->headersDone = true;
        return n;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return n;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-type") {
        hop->contentType = value;
    } else if (name == "content-length") {
        // Two different lengths leave the body's end open to either reading.
        if (!hop->contentLength.isEmpty() && hop->contentLength != value) {
            hop->twoLengths = true;
            return 0;
        }
        hop->contentLength = value;
        bool ok = false;
        const qlonglong length = value.toLongLong(&ok);
        if (ok && length > HttpClient::kMaxReplyBytes) {
            hop->tooLarge = true;
            return 0;
        }
        // Room for the whole body at once: a feed of a few hundred kilobytes would otherwise be
        // copied each time the buffer grows.
        if (ok && length > hop->body.capacity())
            hop->body.reserve(static_cast<qsizetype>(length));
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t n = size * count;
    if (hop->body.size() + static_cast<qint64>(n) > HttpClient::kMaxReplyBytes) {
        hop->tooLarge = true;
        return 0; // stops the transfer
    }
    hop->body.append(data, static_cast<qsizetype>(n));
    return n;
}

void check(CURLcode code) {
    if (code != CURLE_OK)
        fail(QStringLiteral("Network library error: %1").arg(QString::fromUtf8(curl_easy_strerror(code))));
}

template <typename T> void setOption(CURL* easy, CURLoption option, T value) {
    check(curl_easy_setopt(easy, option, value));
}

[[noreturn]] void raiseTransferError(CURLcode code, const Hop& hop, const char* errorText, int stallSeconds) {
    const QString message = QString::fromUtf8(*errorText != '\0' ? errorText : curl_easy_strerror(code));
    if (hop.tooLarge)
        failReply(QStringLiteral("The reply is larger than %1 MiB")
                      .arg(HttpClient::kMaxReplyBytes / (1024 * 1024)));
    if (hop.twoLengths)
        failReply(QStringLiteral("The reply gives two different lengths"));
    if (hop.headersStalled)
        throw SocketError(QStringLiteral("The reply's headers did not end within %1 s").arg(stallSeconds));
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
        throw SocketError(message);
    case CURLE_RECV_ERROR:
        // A connection that breaks once the reply has begun is not a socket error.
        if (!hop.gotHeaders)
            throw SocketError(message);
        break;
    default:
        break;
    }
    failReply(message);
}

} // namespace

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::atomic<bool> stopped{false}; // set by stop(), until resume()
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        share = curl_share_init();
        if (share == nullptr)
            throw std::bad_alloc();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        for (curl_lock_data data :
             {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION})
            curl_share_setopt(share, CURLSHOPT_SHARE, data);
    }
    ~Shared() { curl_share_cleanup(share); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
    }
};

namespace {

// The multipart body of an upload: the file streamed from disk as the form's only part.
MimeHandle multipartBody(CURL* easy, const MultipartFile& file) {
    MimeHandle mime(curl_mime_init(easy));
    curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
    if (part == nullptr)
        throw std::bad_alloc();
    check(curl_mime_name(part, file.fieldName.constData()));
    check(curl_mime_filedata(part, QFile::encodeName(file.path).constData()));
    check(curl_mime_filename(part, file.fileName.toUtf8().constData()));
    if (!file.contentType.isEmpty())
        check(curl_mime_type(part, file.contentType.constData()));
    HeaderList partHeaders;
    for (const QByteArray& line : file.partHeaders) {
        checkHeaderLine(line);
        append(partHeaders, line);
    }
    if (partHeaders)
        check(curl_mime_headers(part, partHeaders.release(), 1));
    return mime;
}

// The request's own header lines for one hop, in the order the service's peers have always
// seen them after curl's Host, User-Agent and Cookie lines.
HeaderList headerLines(const Plan& plan, const QByteArray& method, bool multipart, bool toApiHost) {
    HeaderList headers;
    append(headers, "Accept: " + plan.accept);
    if (!plan.acceptCharset.isEmpty())
        append(headers, "Accept-Charset: " + plan.acceptCharset);
    if (!multipart) {
        if (!plan.contentType.isEmpty())
            append(headers, "Content-Type: " + plan.contentType);
        else if (method == "POST")
            append(headers, "Content-Type:"); // no form type of curl's own
    }
    append(headers, "Expect:");
    for (const QByteArray& line : plan.extraHeaders) {
        if (isAuthorizationLine(line) && !toApiHost)
            continue;
        append(headers, line);
    }
    for (const curl_slist* l = headers.get(); l != nullptr; l = l->next)
        checkHeaderLine(QByteArray(l->data));
    checkHeaderLine(plan.userAgent);
    return headers;
}

// The options of one hop on an easy handle that curl_easy_reset has just cleared.
void setHopOptions(CURL* e, const Plan& plan, const QString& url, const QByteArray& method, curl_mime* mime,
                   const curl_slist* headers, Hop& hop, char* errorText, CURLSH* share) {
    setOption(e, CURLOPT_ERRORBUFFER, errorText);
    setOption(e, CURLOPT_URL, url.toUtf8().constData());
    setOption(e, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    setOption(e, CURLOPT_NOSIGNAL, 1L);
    // Proxies come from the environment, as curl reads them; loopback never goes through one.
    const QByteArray noProxy = noProxyList();
    setOption(e, CURLOPT_NOPROXY, noProxy.constData());
    // The system's certificate store, or the one OpenSSL's variables name.
    const QByteArray caFile = qgetenv("SSL_CERT_FILE");
    if (!caFile.isEmpty())
        setOption(e, CURLOPT_CAINFO, caFile.constData());
    const QByteArray caDir = qgetenv("SSL_CERT_DIR");
    if (!caDir.isEmpty())
        setOption(e, CURLOPT_CAPATH, caDir.constData());
    setOption(e, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(e, CURLOPT_SHARE, share);
    setOption(e, CURLOPT_COOKIEFILE, ""); // in-memory cookie engine, shared above
    if (!plan.userAgent.isEmpty())
        setOption(e, CURLOPT_USERAGENT, plan.userAgent.constData());
    setOption(e, CURLOPT_HTTPHEADER, headers);
    setOption(e, CURLOPT_HEADERFUNCTION, &onHeader);
    setOption(e, CURLOPT_HEADERDATA, &hop);
    setOption(e, CURLOPT_WRITEFUNCTION, &onBody);
    // Larger reads than curl's 16 KiB: fewer system calls and callbacks for a long reply.
    setOption(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    setOption(e, CURLOPT_WRITEDATA, &hop);
    setOption(e, CURLOPT_NOPROGRESS, 0L);
    setOption(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    setOption(e, CURLOPT_XFERINFODATA, &hop);
    // A connection that moves nothing for the stall time counts as dropped.
    setOption(e, CURLOPT_CONNECTTIMEOUT, long(plan.stallSeconds));
    setOption(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(e, CURLOPT_LOW_SPEED_TIME, long(plan.stallSeconds));
    setOption(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(HttpClient::kMaxReplyBytes));
    if (method == "POST") {
        // A body goes on a connection of its own, never on a kept-alive one that may have died
        // meanwhile: curl would send it again on a new one, and the service would keep two photos.
        setOption(e, CURLOPT_FRESH_CONNECT, 1L);
        setOption(e, CURLOPT_FORBID_REUSE, 1L);
        if (mime != nullptr) {
            setOption(e, CURLOPT_MIME_OPTIONS, long(CURLMIMEOPT_FORMESCAPE));
            setOption(e, CURLOPT_MIMEPOST, mime);
        } else {
            setOption(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(plan.body.size()));
            setOption(e, CURLOPT_POSTFIELDS, plan.body.constData());
        }
    } else if (method == "DELETE") {
        setOption(e, CURLOPT_FRESH_CONNECT, 1L);
        setOption(e, CURLOPT_FORBID_REUSE, 1L);
        setOption(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        setOption(e, CURLOPT_HTTPGET, 1L);
    }
}

// Runs one request on the calling thread, following redirects.
HttpResponse transfer(const Plan& plan, const std::shared_ptr<HttpClient::Shared>& shared,
                      const std::atomic<bool>& abandon) {
    EasyHandle easy(curl_easy_init());
    if (!easy)
        throw std::bad_alloc();
    CURL* e = easy.get();
    char errorText[CURL_ERROR_SIZE] = {};
    // A client stopped before the exchange began does not start it.
    if (shared->stopped.load())
        throw Stopped{};
    const GiveUp giveUp{&abandon, &shared->stopped};
    const MimeHandle mime = plan.file ? multipartBody(e, *plan.file) : MimeHandle();

    QString url = plan.url;
    QByteArray method = plan.method;
    for (int redirects = 0;; ++redirects) {
        const QUrl target(url);
        const bool multipart = method == "POST" && mime;
        const HeaderList headers = headerLines(plan, method, multipart, sameEndpoint(target, plan.apiHost));
        Hop hop;
        hop.easy = e;
        hop.giveUp = &giveUp;
        hop.stallSeconds = plan.stallSeconds;

        // libcurl 7.88 drops the cookie-file list of the previous hop in curl_easy_reset without
        // freeing it; clearing the option first frees it. The cookies stay in the share.
        setOption(e, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
        curl_easy_reset(e);
        errorText[0] = '\0';
        setHopOptions(e, plan, url, method, multipart ? mime.get() : nullptr, headers.get(), hop, errorText,
                      shared->share);

        const CURLcode code = curl_easy_perform(e);
        if (code == CURLE_ABORTED_BY_CALLBACK && shared->stopped.load() && !abandon.load())
            throw Stopped{};
        if (code != CURLE_OK)
            raiseTransferError(code, hop, errorText, plan.stallSeconds);

        const long status = responseCode(e);
        if (plan.handleRedirects && isRedirectStatus(status)) {
            char* location = nullptr;
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
            if (location != nullptr) {
                if (redirects >= HttpClient::kMaxRedirects)
                    failReply(
                        QStringLiteral("Too many redirects: more than %1").arg(HttpClient::kMaxRedirects));
                const QUrl next(QString::fromUtf8(location));
                // Plain http is for loopback only: an https exchange never goes on in clear.
                if (isHttps(target) && !isHttps(next) && !isLoopback(next))
                    failReply(QStringLiteral("Refused a redirect from https to plain http: %1")
                                  .arg(next.toString()));
                url = next.toString(QUrl::FullyEncoded);
                // As browsers do: 303 always, and 301/302 after a POST, continue with a GET.
                if (status == 303 || ((status == 301 || status == 302) && method == "POST"))
                    method = "GET";
                continue;
            }
        }
        // Only a 2xx is a success: an error, a redirect not followed, or an interim or
        // protocol-switching reply that ended the exchange is not.
        if (status < 200 || status > 299) {
            const QString text = hop.statusLine.isEmpty() ? QStringLiteral("HTTP error %1").arg(status)
                                                          : QString::fromLatin1(hop.statusLine);
            throw HttpError(int(status), text, hop.body.left(kKeptErrorBody));
        }
        HttpResponse response;
        response.status = int(status);
        response.body = std::move(hop.body);
        response.contentType = hop.contentType;
        response.url = url;
        return response;
    }
}

} // namespace

HttpClient::HttpClient(const QString& apiHost) {
    initialiseCurl();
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

HttpResponse HttpClient::del(const QString& url) {
    return run(makePlan(*this, "DELETE", url), shared_);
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
