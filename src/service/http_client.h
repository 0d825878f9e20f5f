#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>

namespace kvorbel {

// What one exchange brought back, after every redirect was followed.
struct HttpResponse {
    int status = 0;
    QByteArray body;
    QByteArray contentType; // the Content-Type header of the final reply, empty when none
    QString url;            // the address that gave the final reply
};

// One file sent as the single part of a multipart/form-data body.
struct MultipartFile {
    QByteArray fieldName;          // the part's name parameter
    QString path;                  // the file to send; streamed, never read whole
    QString fileName;              // the part's filename parameter
    QByteArray contentType;        // the part's Content-Type
    QList<QByteArray> partHeaders; // further header lines of the part
};

// An HTTP/1.1 client over libcurl with settings that last from one request to the next, an
// in-memory cookie store of its own, kept-alive connections for requests without a body, and
// redirects followed here rather than inside curl so the Authorization line never leaves the API
// host. Requests go out as the service's peers have always seen them: no Expect, no
// Accept-Encoding, a Content-Length on every body, a body always on a connection of its own.
// Proxies come from the environment as curl reads them, but never for a loopback host;
// certificates from the system's store, or from SSL_CERT_FILE / SSL_CERT_DIR when set. A call
// blocks its caller while the window's events keep flowing (runBlocking); a handler running
// meanwhile may use the same client again.
//
// Errors: SocketError when no connection can be made or it breaks before any reply,
// HttpError for an error status, std::runtime_error for everything else; Stopped after stop().
class HttpClient {
public:
    static constexpr qint64 kMaxReplyBytes = qint64(64) * 1024 * 1024;
    static constexpr int kMaxRedirects = 15;
    // A connection that moves no data for this long fails as a connection error. There is no
    // limit on a transfer's total time: a big file on a slow line may take an hour.
    static constexpr int kStallSeconds = 60;

    // `apiHost` is host[:port]; only requests to it carry an Authorization line.
    explicit HttpClient(const QString& apiHost);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Gives up this client's exchanges under way within about a second, and refuses new ones
    // until resume(): they throw Stopped. Safe to call from a handler that runs while an
    // exchange waits.
    void stop();
    void resume();

    void setApiHost(const QString& apiHost);
    const QString& apiHost() const { return apiHost_; }

    void setUserAgent(const QByteArray& value) { userAgent_ = value; }
    const QByteArray& userAgent() const { return userAgent_; }
    void setAccept(const QByteArray& value) { accept_ = value; }
    const QByteArray& accept() const { return accept_; }
    // Empty means the header is not sent.
    void setAcceptCharset(const QByteArray& value) { acceptCharset_ = value; }
    const QByteArray& acceptCharset() const { return acceptCharset_; }
    // The request Content-Type, sent with every request while set (a multipart post sends its
    // own). Empty means none.
    void setContentType(const QByteArray& value) { contentType_ = value; }
    const QByteArray& contentType() const { return contentType_; }
    void setHandleRedirects(bool on) { handleRedirects_ = on; }
    bool handleRedirects() const { return handleRedirects_; }
    void setStallSeconds(int seconds) { stallSeconds_ = seconds; }
    int stallSeconds() const { return stallSeconds_; }
    // A client used off the window thread runs each exchange on the calling thread itself,
    // which waits without an event loop.
    void setOnCallingThread(bool on) { onCallingThread_ = on; }
    bool onCallingThread() const { return onCallingThread_; }

    // Extra header lines, "Name: value" each.
    void clearExtraHeaders() { extraHeaders_.clear(); }
    void addExtraHeader(const QByteArray& line) { extraHeaders_.append(line); }
    const QList<QByteArray>& extraHeaders() const { return extraHeaders_; }

    HttpResponse get(const QString& url);
    HttpResponse post(const QString& url, const QByteArray& body);
    // A DELETE without a body. Like a post it goes on a connection of its own, so curl never
    // repeats it on a new one after a kept-alive connection died.
    HttpResponse del(const QString& url);
    // Streams the file as the only part of a multipart/form-data body. A file that cannot be
    // opened raises std::runtime_error before any request is made.
    HttpResponse postMultipart(const QString& url, const MultipartFile& file);

    struct Shared;

private:
    QString apiHost_;
    QByteArray userAgent_;
    QByteArray accept_ = "text/html, */*";
    QByteArray acceptCharset_;
    QByteArray contentType_;
    bool handleRedirects_ = true;
    int stallSeconds_ = kStallSeconds;
    bool onCallingThread_ = false;
    QList<QByteArray> extraHeaders_;
    std::shared_ptr<Shared> shared_; // cookies, DNS cache and connections of this client
};

// std::runtime_error when `path` is not a regular file that can be opened for reading.
void checkReadableFile(const QString& path);

// The reply body as text, in the encoding the reply declares: for XML the encoding named in
// its declaration (UTF-8 when it names none), otherwise the charset of the Content-Type,
// otherwise Latin-1.
QString decodeText(const HttpResponse& response);

} // namespace kvorbel
