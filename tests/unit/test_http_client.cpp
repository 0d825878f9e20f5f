#include "core/quitting.h"
#include "service/http_client.h"
#include "service/http_errors.h"
#include "test_certificates.h"
#include "test_outcome.h"

#include "local_http_server.h"
#include "raw_http_server.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace kvorbel;
using kvorbel::test::LocalHttpServer;
using kvorbel::test::makeCertificate;
using kvorbel::test::RawHttpServer;

namespace {

enum class Kind { Ok, Socket, Http, Other };

// The kind's name in a failed comparison's message.
char* toString(Kind kind) {
    static const char* const names[] = {"Ok", "Socket", "Http", "Other"};
    return qstrdup(names[int(kind)]);
}

// Runs the call and says which kind of error, if any, it raised.
template <typename Call> Kind kindOf(Call&& call, int* status = nullptr) {
    try {
        call();
        return Kind::Ok;
    } catch (const SocketError&) {
        return Kind::Socket;
    } catch (const HttpError& e) {
        if (status)
            *status = e.status();
        return Kind::Http;
    } catch (const std::runtime_error&) {
        return Kind::Other;
    }
}

// Runs the call and gives its exception's message, empty when it raised none: a request that
// must succeed fails its row with the reason instead of ending the run.
template <typename Call> QString errorOf(Call&& call) {
    try {
        call();
        return QString();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

// The process's peak resident set so far.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A port with nothing listening on it.
int closedPort() {
    RawHttpServer probe("");
    return probe.port();
}

void echoRoute(LocalHttpServer& s, const char* path) {
    s.server().Get(path, [&s](const httplib::Request& req, httplib::Response& res) {
        s.record(req);
        res.set_content("ok", "text/plain");
    });
    s.server().Post(path, [&s](const httplib::Request& req, httplib::Response& res) {
        s.record(req);
        res.set_content("ok", "text/plain");
    });
}

// Starts `s` with a reply at /fast that comes at once and one at /slow that comes only once the
// server has taken a /fast request, so a request to /slow is still waiting when one to /fast,
// made meanwhile, is answered. /slow says "slow" then; it says "slow, alone" when no /fast came
// within 15 s: that bound only keeps a client that never asks for /fast (a fault its callers
// catch from the reply or from their own checks) from holding the test up for good.
void slowAndFastRoutes(LocalHttpServer& s) {
    struct FastSeen {
        std::mutex mutex;
        std::condition_variable taken;
        bool any = false;
    };
    const auto fast = std::make_shared<FastSeen>();
    s.server().Get("/slow", [fast](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(fast->mutex);
        const bool paired = fast->taken.wait_for(lock, std::chrono::seconds(15), [&] { return fast->any; });
        res.set_content(paired ? "slow" : "slow, alone", "text/plain");
    });
    s.server().Get("/fast", [fast](const httplib::Request&, httplib::Response& res) {
        res.set_content("fast", "text/plain");
        {
            std::lock_guard lock(fast->mutex);
            fast->any = true;
        }
        fast->taken.notify_all();
    });
    s.start();
}

// `size` bytes that look like a compressed photo's: no run or pattern a faulty offset could hide in.
QByteArray noise(qint64 size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// An https server on 127.0.0.1 with the given certificate, answering /x with "ok" and noting
// the Authorization lines it got and the files posted to it; /away redirects to plain http on a
// host off loopback.
class TlsServer {
public:
    TlsServer(const QString& dir, const QString& stem)
        : server_((dir + QLatin1Char('/') + stem + QStringLiteral(".pem")).toUtf8().constData(),
                  (dir + QLatin1Char('/') + stem + QStringLiteral(".key")).toUtf8().constData()) {
        server_.Get("/x", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            authorizations_.push_back(req.get_header_value("Authorization"));
            res.set_content("ok", "text/plain");
        });
        server_.Post("/x", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            uploads_.push_back(req.get_file_value("image").content);
            res.set_content("ok", "text/plain");
        });
        server_.Get("/away", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://evil.example/x", 302);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int waited = 0; !server_.is_running() && waited < 5000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TlsServer() {
        server_.stop();
        thread_.join();
    }
    bool valid() const { return server_.is_valid() && port_ > 0; }
    int port() const { return port_; }
    std::vector<std::string> authorizations() {
        std::lock_guard lock(mutex_);
        return authorizations_;
    }
    std::vector<std::string> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> authorizations_;
    std::vector<std::string> uploads_; // the files of the posted forms
};

// A loopback HTTP/1.1 peer that follows a script, for replies no well-behaved server gives. Each
// connection runs on a thread of its own; for each request read on it (head, and a body of
// Content-Length bytes) the handler writes whatever it likes and says whether to read another
// request on the same connection. Every request read is noted.
class ScriptedServer {
public:
    struct Request {
        QByteArray head; // request line and headers, up to and including the blank line
        QByteArray body;
        int connection = 0;   // the connection's number, in order of acceptance
        int onConnection = 0; // requests read on that connection before this one

        QByteArray requestLine() const { return head.left(head.indexOf("\r\n")); }
        // The value of the first header line of that name, null when there is none.
        QByteArray header(const QByteArray& name) const {
            for (const QByteArray& line : head.split('\n')) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                    return line.mid(colon + 1).trimmed();
            }
            return {};
        }
    };

    class Connection {
    public:
        Connection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
        // False once the peer is gone.
        bool send(const QByteArray& bytes) {
            const char* data = bytes.constData();
            qsizetype left = bytes.size();
            while (left > 0) {
                const ssize_t n = ::send(fd_, data, static_cast<size_t>(left), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                data += n;
                left -= n;
            }
            return true;
        }
        // Waits up to `ms` for the peer to close or reset the connection; true when it did. Bytes
        // it sends meanwhile are read and dropped.
        bool peerLeft(int ms) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0)
                return false;
            char scratch[4096];
            return ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) <= 0;
        }
        // The server is going away: a handler that waits stops waiting.
        bool stopping() const { return stop_.load(); }

    private:
        int fd_;
        const std::atomic<bool>& stop_;
    };

    using Handler = std::function<bool(Connection&, const Request&)>;

    explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot start the scripted test server");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            for (const int fd : connections_)
                ::shutdown(fd, SHUT_RDWR); // wakes a handler blocked in recv
            threads.swap(threads_);
        }
        for (std::thread& t : threads)
            t.join();
        for (const int fd : connections_)
            ::close(fd);
        ::close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:") + QString::number(port_) + path;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex_);
            const int number = int(connections_.size());
            connections_.push_back(fd);
            threads_.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    void serve(int fd, int number) {
        Connection connection(fd, stop_);
        QByteArray pending;
        char buffer[1 << 16];
        for (int onConnection = 0; !stop_; ++onConnection) {
            qsizetype headEnd = pending.indexOf("\r\n\r\n");
            while (headEnd < 0) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
                pending.append(buffer, n);
                headEnd = pending.indexOf("\r\n\r\n");
            }
            Request request;
            request.head = pending.left(headEnd + 4);
            request.connection = number;
            request.onConnection = onConnection;
            pending.remove(0, headEnd + 4);
            const qsizetype length = request.header("Content-Length").toLongLong();
            while (pending.size() < length) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                pending.append(buffer, n);
            }
            request.body = pending.left(length);
            pending.remove(0, request.body.size());
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (!handler_(connection, request))
                break;
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::vector<Request> requests_;
};

// A reply with a two-byte body "ok" and the given further header lines, each ending in CRLF.
QByteArray okReply(const QByteArray& headerLines = QByteArray()) {
    return "HTTP/1.1 200 OK\r\n" + headerLines + "Content-Length: 2\r\n\r\nok";
}

// The cookies of a request's Cookie line, "name=value" each.
QList<QByteArray> cookiesOf(const ScriptedServer::Request& request) {
    QList<QByteArray> cookies;
    for (const QByteArray& c : request.header("Cookie").split(';'))
        if (!c.trimmed().isEmpty())
            cookies.append(c.trimmed());
    return cookies;
}

// Sets an environment variable for as long as it lives, then puts back what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedEnvironment() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// A socket closed when it goes out of scope.
struct SocketHolder {
    int fd = -1;
    explicit SocketHolder(int f) : fd(f) {}
    ~SocketHolder() {
        if (fd >= 0)
            ::close(fd);
    }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
};

// Starts a non-blocking connection to 127.0.0.1:port and waits up to `ms` for it to be made.
bool connectsToLoopback(const SocketHolder& socket, int port, int ms) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    ::fcntl(socket.fd, F_SETFL, O_NONBLOCK);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd p{socket.fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    return ::poll(&p, 1, ms) == 1 && ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
           error == 0;
}

// Set in the child process a row starts to run itself alone.
constexpr char kChildVariable[] = "KVORBEL_HTTP_CLIENT_TEST_CHILD";

} // namespace

Q_DECLARE_METATYPE(Kind)

class TestHttpClient : public QObject {
    Q_OBJECT

    // The test's own certificate authority, made at its first use: the .pem and .key path it
    // shares (without the extension), empty if the openssl tool could not make it. Its
    // certificate names DNS:localhost, so a server may show it too. SSL_CERT_FILE and
    // SSL_CERT_DIR name it as OpenSSL's default paths, which are read when the first TLS session
    // is set up: so before any https request of this process, and for all of them.
    QString authority() {
        if (authorityDir_.isValid() && !authorityMade_) {
            authorityMade_ = makeCertificate(authorityDir_.path(), QStringLiteral("authority"),
                                             QStringLiteral("DNS:localhost"));
            if (authorityMade_) {
                qputenv("SSL_CERT_FILE",
                        QFile::encodeName(authorityDir_.filePath(QStringLiteral("authority.pem"))));
                qputenv("SSL_CERT_DIR", QFile::encodeName(authorityDir_.path()));
            }
        }
        return authorityMade_ ? authorityDir_.filePath(QStringLiteral("authority")) : QString();
    }
    QTemporaryDir authorityDir_;
    bool authorityMade_ = false;

private Q_SLOTS:
    void sentHeaders_data() {
        QTest::addColumn<bool>("post");
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("acceptCharset");
        QTest::newRow("get, no body") << false << 0 << QByteArray() << QByteArray();
        QTest::newRow("get with content type and charset")
            << false << 0 << QByteArray("application/x-www-form-urlencoded") << QByteArray("utf-8");
        QTest::newRow("small post") << true << 100
                                    << QByteArray("application/atom+xml; charset=utf-8; type=entry")
                                    << QByteArray();
        QTest::newRow("empty post") << true << 0 << QByteArray() << QByteArray();
        // Large enough that a client might be tempted to ask for 100-continue.
        QTest::newRow("large post") << true << (3 << 20) << QByteArray("application/octet-stream")
                                    << QByteArray();
    }
    void sentHeaders() {
        QFETCH(bool, post);
        QFETCH(int, bodySize);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, acceptCharset);
        LocalHttpServer api;
        echoRoute(api, "/x");
        api.start();

        HttpClient client(api.hostAndPort());
        client.setUserAgent("Mozilla/3.0 (compatible; Indy Library)");
        client.setContentType(contentType);
        client.setAcceptCharset(acceptCharset);
        client.addExtraHeader("Authorization: OAuth 0123456789abcdef0123456789abcdef");
        client.addExtraHeader("X-Extra: one");
        QByteArray body(bodySize, '\0');
        for (int i = 0; i < bodySize; ++i)
            body[i] = char(i * 7);
        const HttpResponse reply = post ? client.post(api.url(QStringLiteral("/x")), body)
                                        : client.get(api.url(QStringLiteral("/x")));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("ok"));
        QCOMPARE(reply.contentType, QByteArray("text/plain"));

        const auto seen = api.seen();
        QCOMPARE(seen.size(), size_t(1));
        const auto& r = seen.front();
        QCOMPARE(r.method, std::string(post ? "POST" : "GET"));
        QCOMPARE(r.header("User-Agent"), std::string("Mozilla/3.0 (compatible; Indy Library)"));
        QCOMPARE(r.header("Accept"), std::string("text/html, */*"));
        QCOMPARE(r.header("Authorization"), std::string("OAuth 0123456789abcdef0123456789abcdef"));
        QCOMPARE(r.header("X-Extra"), std::string("one"));
        QCOMPARE(r.has("Accept-Charset"), !acceptCharset.isEmpty());
        if (!acceptCharset.isEmpty())
            QCOMPARE(r.header("Accept-Charset"), acceptCharset.toStdString());
        QCOMPARE(r.has("Content-Type"), !contentType.isEmpty());
        if (!contentType.isEmpty())
            QCOMPARE(r.header("Content-Type"), contentType.toStdString());
        QVERIFY(!r.has("Expect"));
        QVERIFY(!r.has("Transfer-Encoding"));
        QVERIFY(!r.has("Accept-Encoding"));
        if (post) {
            QCOMPARE(r.header("Content-Length"), std::to_string(bodySize));
            QVERIFY(r.body == body.toStdString());
        }
    }

    // The Authorization line goes to the API host and port only, also across redirects.
    void authorizationOnlyToApiHost_data() {
        QTest::addColumn<QString>("target"); // where /start on the API host redirects to
        QTest::addColumn<bool>("authorized");
        QTest::newRow("same host and port") << "api" << true;
        QTest::newRow("other host, same port") << "otherHost" << false;
        QTest::newRow("same host, other port") << "otherPort" << false;
    }
    void authorizationOnlyToApiHost() {
        QFETCH(QString, target);
        QFETCH(bool, authorized);
        LocalHttpServer api;
        LocalHttpServer otherHost("127.0.0.2", api.port());
        LocalHttpServer otherPort;
        for (LocalHttpServer* s : {&api, &otherHost, &otherPort})
            echoRoute(*s, "/end");
        LocalHttpServer* final = target == QLatin1String("api")         ? &api
                                 : target == QLatin1String("otherHost") ? &otherHost
                                                                        : &otherPort;
        const std::string location = final->url(QStringLiteral("/end")).toStdString();
        api.server().Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
            api.record(req);
            res.set_redirect(location, 302);
        });
        for (LocalHttpServer* s : {&api, &otherHost, &otherPort})
            s->start();

        HttpClient client(api.hostAndPort());
        client.addExtraHeader("Authorization: OAuth secret");
        const HttpResponse reply = client.get(api.url(QStringLiteral("/start")));
        QCOMPARE(reply.url, final->url(QStringLiteral("/end")));
        QCOMPARE(api.seen().front().header("Authorization"), std::string("OAuth secret"));
        const auto seen = final->seen();
        QCOMPARE(seen.back().path, std::string("/end"));
        QCOMPARE(seen.back().has("Authorization"), authorized);
        // A direct request to the other host never carries it either.
        if (!authorized) {
            client.get(final->url(QStringLiteral("/end")));
            QVERIFY(!final->seen().back().has("Authorization"));
        }
    }

    void cookiesKeptPerClient() {
        LocalHttpServer s;
        s.server().Get("/login", [&](const httplib::Request& req, httplib::Response& res) {
            s.record(req);
            res.set_header("Set-Cookie", "session=abc; Path=/");
            res.set_redirect("/echo", 302);
        });
        echoRoute(s, "/echo");
        s.start();

        HttpClient first(s.hostAndPort());
        HttpClient second(s.hostAndPort());
        first.get(s.url(QStringLiteral("/login"))); // cookie set on a redirect, sent on the next hop
        QCOMPARE(s.seen().back().header("Cookie"), std::string("session=abc"));
        first.get(s.url(QStringLiteral("/echo")));
        QCOMPARE(s.seen().back().header("Cookie"), std::string("session=abc"));
        second.get(s.url(QStringLiteral("/echo")));
        QVERIFY(!s.seen().back().has("Cookie"));
    }

    void redirectLimit_data() {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("15 redirects are followed") << 15 << true;
        QTest::newRow("16 are too many") << 16 << false;
    }
    void redirectLimit() {
        QFETCH(int, hops);
        QFETCH(bool, succeeds);
        LocalHttpServer s;
        std::atomic<int> requests{0};
        s.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            const int left = std::stoi(req.matches[1]);
            if (left == 0)
                res.set_content("arrived", "text/plain");
            else
                res.set_redirect("/hop/" + std::to_string(left - 1), 302);
        });
        s.start();
        HttpClient client(s.hostAndPort());
        const QString start = s.url(QStringLiteral("/hop/") + QString::number(hops));
        if (succeeds) {
            QCOMPARE(client.get(start).body, QByteArray("arrived"));
        } else {
            QCOMPARE(kindOf([&] { client.get(start); }), Kind::Other);
            QCOMPARE(requests.load(), HttpClient::kMaxRedirects + 1);
        }
    }

    void redirectMethod_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("bodyKept");
        QTest::newRow("303 continues with GET") << 303 << QByteArray("GET") << false;
        QTest::newRow("302 after POST continues with GET") << 302 << QByteArray("GET") << false;
        QTest::newRow("307 repeats the POST") << 307 << QByteArray("POST") << true;
    }
    void redirectMethod() {
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(bool, bodyKept);
        LocalHttpServer s;
        s.server().Post("/form", [&](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/end", status);
        });
        echoRoute(s, "/end");
        s.start();
        HttpClient client(s.hostAndPort());
        client.post(s.url(QStringLiteral("/form")), "payload");
        const auto seen = s.seen();
        QCOMPARE(seen.back().method, method.toStdString());
        QCOMPARE(seen.back().body == "payload", bodyKept);
    }

    // A DELETE goes out with the client's header lines, the Authorization line to the API host,
    // and no body; its reply's status decides as for any other request.
    void deleteRequest_data() {
        QTest::addColumn<int>("replyStatus");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("status");
        QTest::newRow("204 deleted") << 204 << Kind::Ok << 0;
        QTest::newRow("404 not there") << 404 << Kind::Http << 404;
        QTest::newRow("401 refused") << 401 << Kind::Http << 401;
    }
    void deleteRequest() {
        QFETCH(int, replyStatus);
        QFETCH(Kind, kind);
        QFETCH(int, status);
        LocalHttpServer api;
        api.server().Delete("/api/photo/1/", [&](const httplib::Request& req, httplib::Response& res) {
            api.record(req);
            res.status = replyStatus;
        });
        api.start();
        HttpClient client(api.hostAndPort());
        client.setUserAgent("Mozilla/3.0 (compatible; Indy Library)");
        client.addExtraHeader("Authorization: OAuth 0123456789abcdef0123456789abcdef");
        int seenStatus = 0;
        QCOMPARE(kindOf([&] { client.del(api.url(QStringLiteral("/api/photo/1/"))); }, &seenStatus), kind);
        QCOMPARE(seenStatus, status);
        const auto seen = api.seen();
        QCOMPARE(seen.size(), size_t(1));
        const auto& r = seen.front();
        QCOMPARE(r.method, std::string("DELETE"));
        QCOMPARE(r.path, std::string("/api/photo/1/"));
        QCOMPARE(r.header("Authorization"), std::string("OAuth 0123456789abcdef0123456789abcdef"));
        QCOMPARE(r.header("User-Agent"), std::string("Mozilla/3.0 (compatible; Indy Library)"));
        QVERIFY(!r.has("Expect"));
        QVERIFY(r.body.empty());
    }

    void errorKinds_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("redirects");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("status");
        QTest::newRow("refused port") << "refused" << true << Kind::Socket << 0;
        QTest::newRow("closed before any reply") << "closed" << true << Kind::Socket << 0;
        QTest::newRow("404") << "/missing" << true << Kind::Http << 404;
        QTest::newRow("500") << "/broken" << true << Kind::Http << 500;
        QTest::newRow("302 with redirects off") << "/moved" << false << Kind::Http << 302;
        QTest::newRow("302 followed") << "/moved" << true << Kind::Ok << 0;
        QTest::newRow("dropped in the middle of the body") << "/dropped" << true << Kind::Other << 0;
        QTest::newRow("declared length over the bound") << "/huge" << true << Kind::Other << 0;
        QTest::newRow("streamed body over the bound") << "/endless" << true << Kind::Other << 0;
        QTest::newRow("redirect to another scheme") << "/file" << true << Kind::Other << 0;
        QTest::newRow("no data for the stall time before the reply")
            << "/silent" << true << Kind::Socket << 0;
        QTest::newRow("no data for the stall time in the body") << "/stalled" << true << Kind::Socket << 0;
    }
    void errorKinds() {
        QFETCH(QString, route);
        QFETCH(bool, redirects);
        QFETCH(Kind, kind);
        QFETCH(int, status);
        LocalHttpServer s;
        auto& srv = s.server();
        srv.Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
        srv.Get("/moved",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/end", 302); });
        srv.Get("/end", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("end", "text/plain");
        });
        srv.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/hostname", 302);
        });
        srv.Get("/dropped", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0)
                    return false; // closes the connection after the first ten bytes
                sink.write("0123456789", 10);
                return true;
            });
        });
        srv.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(size_t(HttpClient::kMaxReplyBytes) + 1, "application/octet-stream",
                                     [](size_t, size_t length, httplib::DataSink& sink) {
                                         static const std::string block(1 << 16, 'x');
                                         return sink.write(block.data(), std::min(length, block.size()));
                                     });
        });
        // A peer that goes quiet: before the reply, or after the first bytes of its body. The
        // client's stall time is one second here; the peer closes only long after.
        std::atomic<bool> stop{false};
        const auto quietFor = [&stop](int ms) {
            for (int waited = 0; waited < ms && !stop; waited += 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        srv.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
            quietFor(3000);
            res.set_content("late", "text/plain");
        });
        srv.Get("/stalled", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0) {
                    // Well past the client's stall time, however it measures it.
                    quietFor(15000);
                    return false;
                }
                sink.write("0123456789", 10);
                return true;
            });
        });
        std::atomic<qint64> streamed{0};
        srv.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                    static const std::string block(1 << 16, 'x');
                    if (!sink.write(block.data(), block.size()))
                        return false;
                    streamed += qint64(block.size());
                    return streamed < 4 * HttpClient::kMaxReplyBytes; // the client must stop long before
                });
        });
        s.start();
        RawHttpServer closing("", true, true);

        HttpClient client(s.hostAndPort());
        client.setHandleRedirects(redirects);
        client.setStallSeconds(1);
        QString url = s.url(route);
        if (route == QLatin1String("refused"))
            url = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort());
        else if (route == QLatin1String("closed"))
            url = closing.url(QStringLiteral("/"));
        int seenStatus = 0;
        QCOMPARE(kindOf([&] { client.get(url); }, &seenStatus), kind);
        QCOMPARE(seenStatus, status);
        if (route == QLatin1String("/endless"))
            QVERIFY2(streamed < 2 * HttpClient::kMaxReplyBytes, "the client kept reading past the bound");
        stop = true;
    }

    void replyAtTheBoundIsAccepted() {
        LocalHttpServer s;
        s.server().Get("/full", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(size_t(HttpClient::kMaxReplyBytes), 'y'), "application/octet-stream");
        });
        s.start();
        HttpClient client(s.hostAndPort());
        QCOMPARE(client.get(s.url(QStringLiteral("/full"))).body.size(), HttpClient::kMaxReplyBytes);
    }

    void headerLineBreakIsRefused() {
        LocalHttpServer s;
        echoRoute(s, "/x");
        s.start();
        HttpClient client(s.hostAndPort());
        client.addExtraHeader("Authorization: OAuth abc\r\nX-Injected: 1");
        QCOMPARE(kindOf([&] { client.get(s.url(QStringLiteral("/x"))); }), Kind::Other);
        QVERIFY(s.seen().empty());
    }

    // While a request waits, timers fire, and a handler run by one may use the same client: the
    // request to /slow, held until the server has taken one to /fast, gets "slow" only when the
    // handler's /fast request went out while it waited.
    void eventsFlowWhileWaiting() {
        LocalHttpServer s;
        slowAndFastRoutes(s);
        HttpClient client(s.hostAndPort());
        QByteArray nested;
        QTimer::singleShot(50, [&] { nested = client.get(s.url(QStringLiteral("/fast"))).body; });
        const QByteArray outer = client.get(s.url(QStringLiteral("/slow"))).body;
        QCOMPARE(outer, QByteArray("slow"));
        QCOMPARE(nested, QByteArray("fast"));
    }

    // stop() from a handler that runs while a request waits gives that request up within
    // about a second (it throws Stopped), refuses the next one, and resume() lets requests go
    // again. Another client is not touched.
    void stopAbandonsTheExchange() {
        LocalHttpServer s;
        slowAndFastRoutes(s);
        HttpClient client(s.hostAndPort());
        HttpClient other(s.hostAndPort());
        QElapsedTimer sinceStop;
        QTimer::singleShot(200, [&] {
            sinceStop.start();
            client.stop();
        });
        bool stopped = false;
        try {
            client.get(s.url(QStringLiteral("/slow")));
        } catch (const Stopped&) {
            stopped = true;
        }
        QVERIFY(stopped);
        QVERIFY2(sinceStop.elapsed() < 2500, qPrintable(QString::number(sinceStop.elapsed())));
        QCOMPARE(other.get(s.url(QStringLiteral("/fast"))).body, QByteArray("fast"));
        stopped = false;
        try {
            client.get(s.url(QStringLiteral("/fast")));
        } catch (const Stopped&) {
            stopped = true;
        }
        QVERIFY(stopped);
        client.resume();
        QCOMPARE(client.get(s.url(QStringLiteral("/fast"))).body, QByteArray("fast"));
    }

    void missingUploadFileFailsBeforeRequest() {
        RawHttpServer s("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        HttpClient client(QStringLiteral("127.0.0.1"));
        MultipartFile file{"image",
                           QStringLiteral("/nonexistent/dir/photo.jpg"),
                           QStringLiteral("photo.jpg"),
                           "image/jpeg",
                           {}};
        QCOMPARE(kindOf([&] { client.postMultipart(s.url(QStringLiteral("/")), file); }), Kind::Other);
        QTest::qWait(100);
        QVERIFY(s.received().empty());
    }

    // A 256 MiB file goes out in pieces: the process's peak memory barely moves.
    void largeUploadStreams() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big.jpg"));
        constexpr qint64 size = qint64(256) << 20;
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size)); // sparse: no disk blocks, reads as zeros
        }
        RawHttpServer s("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false);
        HttpClient client(QStringLiteral("127.0.0.1"));
        MultipartFile file{
            "image", path, QStringLiteral("big.jpg"), "image/jpeg", {"Content-Transfer-Encoding: binary"}};
        const long before = peakResidentKiB();
        const HttpResponse reply = client.postMultipart(s.url(QStringLiteral("/")), file);
        const long after = peakResidentKiB();
        QCOMPARE(reply.status, 201);
        const auto received = s.received();
        QCOMPARE(received.size(), size_t(1));
        QVERIFY(received.front().bodyBytes > size);
        QVERIFY(received.front().head.contains(
            QByteArray("\r\nContent-Length: " + QByteArray::number(received.front().bodyBytes) + "\r\n")));
        QVERIFY2(after - before < 32 * 1024,
                 qPrintable(QStringLiteral("peak grew by %1 KiB").arg(after - before)));
    }

    // The part carries the file byte for byte; a peer that hangs up while they go out is a
    // connection error.
    void uploadBodyIsTheFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("photo.jpg"));
        const QByteArray bytes = noise((qint64(3) << 20) + 7, 19);
        QVERIFY(writeFile(path, bytes));
        RawHttpServer s("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        HttpClient client(QStringLiteral("127.0.0.1"));
        const MultipartFile file{"image", path, QStringLiteral("photo.jpg"), "image/jpeg", {}};
        QCOMPARE(client.postMultipart(s.url(QStringLiteral("/")), file).status, 201);
        const auto received = s.received();
        QCOMPARE(received.size(), size_t(1));
        const QByteArray& body = received.front().body;
        const qsizetype start = body.indexOf("\r\n\r\n") + 4;
        QVERIFY(start >= 4);
        QVERIFY(body.startsWith("--"));
        const QByteArray boundary = body.left(body.indexOf("\r\n"));
        QCOMPARE(body.size() - start, bytes.size() + boundary.size() + 6);
        QVERIFY(body.mid(start, bytes.size()) == bytes);
        QCOMPARE(body.mid(start + bytes.size()), "\r\n" + boundary + "--\r\n");

        // A big sparse file to a peer that closes after the head: the body is still going out.
        const QString big = dir.filePath(QStringLiteral("big.jpg"));
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(qint64(256) << 20));
        }
        RawHttpServer closing("", true, true);
        const MultipartFile bigFile{"image", big, QStringLiteral("big.jpg"), "image/jpeg", {}};
        for (int i = 0; i < 5; ++i)
            QCOMPARE(kindOf([&] { client.postMultipart(closing.url(QStringLiteral("/")), bigFile); }),
                     Kind::Socket);
    }

    // https: the certificate must chain to a trusted authority (the test's own) and name the
    // host asked for, by name or by address; only then does the request, with its Authorization
    // line, go out. `served` is the authority's own certificate (naming DNS:localhost), one it
    // signed, or a self-signed one that nobody vouches for; the last two name `names`.
    void httpsChecksTheCertificate_data() {
        QTest::addColumn<QString>("served");
        QTest::addColumn<QString>("names");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the authority's own, by the name it has")
            << "authority" << QString() << "localhost" << true;
        QTest::newRow("the authority's own, by an address it does not name")
            << "authority" << QString() << "127.0.0.1" << false;
        QTest::newRow("signed by the authority, naming the host") << "signed"
                                                                  << "DNS:localhost"
                                                                  << "localhost" << true;
        QTest::newRow("signed by the authority, naming only another host") << "signed"
                                                                           << "DNS:other.example"
                                                                           << "localhost" << false;
        QTest::newRow("signed by the authority, naming the address") << "signed"
                                                                     << "IP:127.0.0.1"
                                                                     << "127.0.0.1" << true;
        QTest::newRow("self-signed, naming the host and the address") << "self-signed"
                                                                      << "DNS:localhost,IP:127.0.0.1"
                                                                      << "localhost" << false;
    }
    void httpsChecksTheCertificate() {
        QFETCH(QString, served);
        QFETCH(QString, names);
        QFETCH(QString, host);
        QFETCH(bool, accepted);
        const QString issuer = authority();
        QVERIFY2(!issuer.isEmpty(), "the openssl tool made no authority");
        QTemporaryDir dir;
        QString certificate = issuer;
        if (served != QLatin1String("authority")) {
            QVERIFY(makeCertificate(dir.path(), QStringLiteral("served"), names,
                                    served == QLatin1String("signed") ? issuer : QString()));
            certificate = dir.filePath(QStringLiteral("served"));
        }
        const QFileInfo files(certificate);
        TlsServer server(files.path(), files.fileName());
        QVERIFY(server.valid());
        const QString apiHost = host + QLatin1Char(':') + QString::number(server.port());
        HttpClient client(apiHost);
        client.addExtraHeader("Authorization: OAuth 0123456789abcdef0123456789abcdef");
        const Kind kind = kindOf([&] {
            const HttpResponse reply = client.get(QStringLiteral("https://%1/x").arg(apiHost));
            if (reply.body != "ok")
                throw std::runtime_error("unexpected body");
        });
        QCOMPARE(kind, accepted ? Kind::Ok : Kind::Other);
        QCOMPARE(server.authorizations(),
                 accepted ? std::vector<std::string>{"OAuth 0123456789abcdef0123456789abcdef"}
                          : std::vector<std::string>{});
    }

    // A file posted over TLS arrives byte for byte, whole although the server's session tickets
    // make the socket readable while the body goes out.
    void httpsUploadArrivesWhole() {
        const QString issuer = authority();
        QVERIFY2(!issuer.isEmpty(), "the openssl tool made no authority");
        const QFileInfo files(issuer);
        TlsServer server(files.path(), files.fileName());
        QVERIFY(server.valid());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("photo.jpg"));
        const QByteArray bytes = noise((qint64(2) << 20) + 5, 23);
        QVERIFY(writeFile(path, bytes));
        const QString apiHost = QStringLiteral("localhost:%1").arg(server.port());
        HttpClient client(apiHost);
        const MultipartFile file{"image", path, QStringLiteral("photo.jpg"), "image/jpeg", {}};
        QCOMPARE(client.postMultipart(QStringLiteral("https://%1/x").arg(apiHost), file).body,
                 QByteArray("ok"));
        QCOMPARE(server.uploads().size(), size_t(1));
        QVERIFY(server.uploads().front() == bytes.toStdString());
    }

    // A chunk size far past the reply bound, after a small first chunk: the client fails, and
    // stops reading at the bound rather than taking whatever the size promises.
    void hugeChunkSizeStopsAtTheBound_data() {
        QTest::addColumn<QByteArray>("size");
        QTest::newRow("largest signed 64-bit size") << QByteArray("7fffffffffffffff");
        QTest::newRow("all 64 bits set") << QByteArray("ffffffffffffffff");
        QTest::newRow("more digits than 64 bits hold") << QByteArray("10000000000000005");
    }
    void hugeChunkSizeStopsAtTheBound() {
        QFETCH(QByteArray, size);
        std::atomic<qint64> written{0};
        std::atomic<bool> done{false};
        ScriptedServer s([&](ScriptedServer::Connection& c, const ScriptedServer::Request&) {
            const QByteArray block(1 << 16, 'x');
            if (c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + size + "\r\n"))
                while (!c.stopping() && written < 4 * HttpClient::kMaxReplyBytes && c.send(block))
                    written += block.size();
            done = true;
            return false;
        });
        HttpClient client(QStringLiteral("127.0.0.1"));
        client.setStallSeconds(10);
        QByteArray body;
        const Kind kind = kindOf([&] { body = client.get(s.url(QStringLiteral("/"))).body; });
        QVERIFY2(kind != Kind::Ok,
                 qPrintable(QStringLiteral("a body of %1 bytes came back").arg(body.size())));
        // Generous: it only keeps a server that never sees the client go from holding the row.
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
        QVERIFY2(written < 2 * HttpClient::kMaxReplyBytes,
                 qPrintable(QStringLiteral("the server wrote %1 bytes").arg(written.load())));
    }

    // 3,000 bytes of body behind some 300 MB of chunk extensions: the client either fails or
    // gives back the 3,000 bytes, and its memory follows the body, not the bytes on the wire.
    // Peak memory only ever rises, and earlier rows raised this process's, so each row runs
    // again alone in a child process of this executable, which does the measuring.
    void chunkExtensionsTakeNoMemory_data() {
        QTest::addColumn<int>("chunks");
        QTest::addColumn<int>("extensionBytes"); // per chunk
        QTest::newRow("one chunk behind a 300 MB extension") << 1 << 300'000'000;
        QTest::newRow("3000 one-byte chunks with 100 KB extensions each") << 3000 << 100'000;
    }
    void chunkExtensionsTakeNoMemory() {
        QFETCH(int, chunks);
        QFETCH(int, extensionBytes);
        if (!qEnvironmentVariableIsSet(kChildVariable)) {
            const QString row = QString::fromUtf8(QTest::currentDataTag());
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("chunkExtensionsTakeNoMemory:") + row});
            // Generous: only a child that hangs reaches it.
            QVERIFY(child.waitForFinished(180000));
            const QByteArray output = child.readAll();
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
            QVERIFY2(output.contains(QByteArray("PASS   : TestHttpClient::chunkExtensionsTakeNoMemory(" +
                                                row.toUtf8() + ")")),
                     output.constData());
            return;
        }
        const QByteArray body = noise(3000, 29);
        ScriptedServer s([&](ScriptedServer::Connection& c, const ScriptedServer::Request&) {
            const QByteArray block(1 << 16, 'x');
            if (!c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
                return false;
            const qsizetype each = body.size() / chunks;
            for (int i = 0; i < chunks && !c.stopping(); ++i) {
                if (!c.send(QByteArray::number(each, 16) + ";ext="))
                    return false;
                for (qint64 left = extensionBytes; left > 0; left -= block.size())
                    if (!c.send(left >= block.size() ? block : block.left(left)))
                        return false;
                if (!c.send("\r\n" + body.mid(i * each, each) + "\r\n"))
                    return false;
            }
            c.send("0\r\n\r\n");
            return false;
        });
        HttpClient client(QStringLiteral("127.0.0.1"));
        client.setStallSeconds(10);
        const long before = peakResidentKiB();
        QByteArray received;
        const Kind kind = kindOf([&] { received = client.get(s.url(QStringLiteral("/"))).body; });
        const long after = peakResidentKiB();
        if (kind == Kind::Ok)
            QVERIFY(received == body);
        // The client's own reply bound would keep even a client that held the wire's bytes to
        // 64 MiB, so the limit sits well below it; a correct client grows by well under 1 MiB.
        QVERIFY2(after - before < 32 * 1024,
                 qPrintable(QStringLiteral("peak grew by %1 KiB").arg(after - before)));
    }

    // A request with a body is sent once. Here a kept-alive connection (left by a GET) takes a
    // request and closes without a word, as one the server dropped just then would; on a
    // connection of its own a POST gets no reply. The client fails after the stall time as a
    // connection error, and the server has seen the POST once: had it gone on the kept-alive
    // connection, it would have been sent again on a new one.
    void bodyIsSentOnce_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::newRow("post") << QByteArray("POST");
        QTest::newRow("upload") << QByteArray("upload");
        QTest::newRow("delete") << QByteArray("DELETE");
    }
    void bodyIsSentOnce() {
        QFETCH(QByteArray, method);
        const QByteArray sent = method == "DELETE" ? QByteArray("DELETE ") : QByteArray("POST ");
        ScriptedServer s([](ScriptedServer::Connection& c, const ScriptedServer::Request& r) {
            if (r.requestLine().startsWith("GET "))
                return c.send(okReply());
            if (r.onConnection > 0)
                return false;
            while (!c.stopping() && !c.peerLeft(100)) {
            }
            return false;
        });
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("photo.jpg"));
        QVERIFY(writeFile(path, noise(5000, 31)));
        HttpClient client(QStringLiteral("127.0.0.1"));
        client.setStallSeconds(1);
        QByteArray first;
        QCOMPARE(errorOf([&] { first = client.get(s.url(QStringLiteral("/first"))).body; }), QString());
        QCOMPARE(first, QByteArray("ok"));
        const MultipartFile file{"image", path, QStringLiteral("photo.jpg"), "image/jpeg", {}};
        QCOMPARE(kindOf([&] {
                     if (method == "upload")
                         client.postMultipart(s.url(QStringLiteral("/upload")), file);
                     else if (method == "DELETE")
                         client.del(s.url(QStringLiteral("/upload")));
                     else
                         client.post(s.url(QStringLiteral("/upload")), "payload");
                 }),
                 Kind::Socket);
        int posts = 0;
        for (const auto& r : s.requests())
            posts += r.requestLine().startsWith(sent) ? 1 : 0;
        QCOMPARE(posts, 1);
    }

    // A Set-Cookie line with a bare CR in it never turns into a header line of a later request;
    // the good cookie beside it comes back as it should.
    void cookieWithCarriageReturnWritesNoHeader_data() {
        QTest::addColumn<QByteArray>("setCookie");
        QTest::newRow("in the value") << QByteArray("a=b\rX-Injected: yes");
        QTest::newRow("after an attribute") << QByteArray("a=b; Path=/\rX-Injected: yes");
        QTest::newRow("in the name") << QByteArray("a\rX-Injected: yes=b");
    }
    void cookieWithCarriageReturnWritesNoHeader() {
        QFETCH(QByteArray, setCookie);
        ScriptedServer s([&](ScriptedServer::Connection& c, const ScriptedServer::Request& r) {
            if (r.requestLine().startsWith("GET /set "))
                return c.send(okReply("Set-Cookie: good=1\r\nSet-Cookie: " + setCookie + "\r\n"));
            return c.send(okReply());
        });
        HttpClient client(QStringLiteral("127.0.0.1"));
        QCOMPARE(errorOf([&] { client.get(s.url(QStringLiteral("/set"))); }), QString());
        QCOMPARE(errorOf([&] { client.get(s.url(QStringLiteral("/next"))); }), QString());
        const auto requests = s.requests();
        QCOMPARE(requests.size(), size_t(2));
        const ScriptedServer::Request& next = requests.back();
        QVERIFY2(cookiesOf(next).contains("good=1"), next.head.constData());
        QVERIFY2(!QByteArray(next.head).replace("\r\n", "\n").contains('\r'), next.head.constData());
        for (const QByteArray& line : next.head.split('\n'))
            QVERIFY2(!line.trimmed().toLower().startsWith("x-injected"), next.head.constData());
    }

    // Cookie scope, seen through an HTTP proxy that answers every request itself: a domain cookie
    // for a public suffix reaches no other site under it, a huge Max-Age does not expire the
    // cookie, and a domain cookie for an internationalised name in punycode comes back to it and
    // to its subdomains. A host-only cookie set beside it shows the store works at all.
    void cookieScope_data() {
        QTest::addColumn<QString>("setter");
        QTest::addColumn<QByteArray>("setCookie");
        QTest::addColumn<QString>("asker");
        QTest::addColumn<bool>("sent");
        QTest::newRow("Domain=com is not sent to another .com site")
            << "http://shop.com" << QByteArray("c=1; Domain=com") << "http://other.com" << false;
        QTest::newRow("Domain=.com is not sent to another .com site")
            << "http://shop.com" << QByteArray("c=1; Domain=.com") << "http://other.com" << false;
        QTest::newRow("Domain=co.uk is not sent to another .co.uk site")
            << "http://a.co.uk" << QByteArray("c=1; Domain=co.uk") << "http://b.co.uk" << false;
        QTest::newRow("a host-only cookie is not sent to another host")
            << "http://shop.com" << QByteArray("c=1") << "http://other.com" << false;
        QTest::newRow("a huge Max-Age is sent back")
            << "http://shop.com" << QByteArray("c=1; Max-Age=99999999999999999999") << "http://shop.com"
            << true;
        QTest::newRow("a punycode domain on its own host")
            << "http://xn--e1afmkfd.xn--p1ai" << QByteArray("c=1; Domain=xn--e1afmkfd.xn--p1ai")
            << "http://xn--e1afmkfd.xn--p1ai" << true;
        QTest::newRow("a punycode domain on a subdomain")
            << "http://xn--e1afmkfd.xn--p1ai" << QByteArray("c=1; Domain=xn--e1afmkfd.xn--p1ai")
            << "http://www.xn--e1afmkfd.xn--p1ai" << true;
    }
    void cookieScope() {
        QFETCH(QString, setter);
        QFETCH(QByteArray, setCookie);
        QFETCH(QString, asker);
        QFETCH(bool, sent);
        ScriptedServer proxy([&](ScriptedServer::Connection& c, const ScriptedServer::Request& r) {
            if (r.requestLine().startsWith(QByteArray("GET " + setter.toUtf8() + "/set ")))
                return c.send(okReply("Set-Cookie: host=1\r\nSet-Cookie: " + setCookie + "\r\n"));
            return c.send(okReply());
        });
        const ScopedEnvironment viaProxy("http_proxy", proxy.url(QString()).toUtf8());
        HttpClient client(QStringLiteral("127.0.0.1"));
        QCOMPARE(errorOf([&] { client.get(setter + QStringLiteral("/set")); }), QString());
        QCOMPARE(errorOf([&] { client.get(asker + QStringLiteral("/ask")); }), QString());
        QCOMPARE(errorOf([&] { client.get(setter + QStringLiteral("/again")); }), QString());
        const auto requests = proxy.requests();
        QCOMPARE(requests.size(), size_t(3));
        const ScriptedServer::Request& ask = requests[1];
        const ScriptedServer::Request& again = requests[2];
        QCOMPARE(ask.requestLine(), "GET " + asker.toUtf8() + "/ask HTTP/1.1");
        QCOMPARE(again.requestLine(), "GET " + setter.toUtf8() + "/again HTTP/1.1");
        QVERIFY2(cookiesOf(again).contains("host=1"), again.head.constData());
        QVERIFY2(cookiesOf(ask).contains("c=1") == sent, ask.head.constData());
    }

    // An https exchange never goes on in clear to a host off loopback: the redirect is refused
    // and nothing reaches the proxy that a followed redirect would go through, while a plain
    // request to that host does.
    void httpsNeverRedirectsToPlainHttp() {
        const QString issuer = authority();
        QVERIFY2(!issuer.isEmpty(), "the openssl tool made no authority");
        const QFileInfo files(issuer);
        TlsServer server(files.path(), files.fileName());
        QVERIFY(server.valid());
        ScriptedServer proxy(
            [](ScriptedServer::Connection& c, const ScriptedServer::Request&) { return c.send(okReply()); });
        const ScopedEnvironment viaProxy("http_proxy", proxy.url(QString()).toUtf8());
        const QString apiHost = QStringLiteral("localhost:%1").arg(server.port());
        HttpClient client(apiHost);
        QCOMPARE(kindOf([&] { client.get(QStringLiteral("https://%1/away").arg(apiHost)); }), Kind::Other);
        QVERIFY(proxy.requests().empty());
        QCOMPARE(errorOf([&] { client.get(QStringLiteral("http://evil.example/x")); }), QString());
        QCOMPARE(proxy.requests().size(), size_t(1));
        QCOMPARE(proxy.requests().front().requestLine(), QByteArray("GET http://evil.example/x HTTP/1.1"));
    }

    // Framing a lenient reader would take in a way the peer may not have meant. `wrongBody` is what
    // that reading gives, and a success must not bring it; `mayPass` false means the reply must be
    // refused; `status`, when not 0, names the HTTP error the reply must end in.
    void ambiguousFramingIsNotGuessed_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("wrongBody");
        QTest::addColumn<bool>("mayPass");
        QTest::addColumn<int>("status");
        QTest::newRow("chunk size 0x5")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n")
            << QByteArray("hello") << true << 0;
        QTest::newRow("chunk size +3")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+3\r\nabc\r\n0\r\n\r\n")
            << QByteArray("abc") << false << 0;
        QTest::newRow("two different Content-Length headers")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello, ")
            << QByteArray("hello") << false << 0;
        QTest::newRow("Transfer-Encoding: notchunked")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\nConnection: close\r\n\r\n"
                          "5\r\nhello\r\n0\r\n\r\n")
            << QByteArray("hello") << true << 0;
        QTest::newRow("101 Switching Protocols")
            << QByteArray(
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\nhello")
            << QByteArray("hello") << false << 101;
    }
    void ambiguousFramingIsNotGuessed() {
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, wrongBody);
        QFETCH(bool, mayPass);
        QFETCH(int, status);
        RawHttpServer s(reply);
        HttpClient client(QStringLiteral("127.0.0.1"));
        client.setStallSeconds(10);
        QByteArray body;
        int seenStatus = 0;
        const Kind kind = kindOf([&] { body = client.get(s.url(QStringLiteral("/"))).body; }, &seenStatus);
        if (status != 0) {
            QCOMPARE(kind, Kind::Http);
            QCOMPARE(seenStatus, status);
        } else if (!mayPass) {
            QVERIFY2(kind != Kind::Ok, body.constData());
        }
        if (kind == Kind::Ok)
            QVERIFY2(body != wrongBody, body.constData());
    }

    // A peer that sends 100 Continue every 100 ms for ever: the client gives up once the reply's
    // headers have not ended within the stall time, while the peer is still sending.
    void endlessInterimRepliesEnd_data() {
        QTest::addColumn<bool>("post");
        QTest::newRow("get") << false;
        QTest::newRow("post") << true;
    }
    void endlessInterimRepliesEnd() {
        QFETCH(bool, post);
        std::atomic<bool> clientLeft{false};
        std::atomic<bool> done{false};
        ScriptedServer s([&](ScriptedServer::Connection& c, const ScriptedServer::Request&) {
            // The peer's own bound, 15 s: only a client that never gives up reaches it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!c.stopping() && std::chrono::steady_clock::now() < until) {
                if (!c.send("HTTP/1.1 100 Continue\r\n\r\n") || c.peerLeft(100)) {
                    clientLeft = true;
                    break;
                }
            }
            done = true;
            return false;
        });
        HttpClient client(QStringLiteral("127.0.0.1"));
        client.setStallSeconds(1);
        const Kind kind = kindOf([&] {
            if (post)
                client.post(s.url(QStringLiteral("/")), "payload");
            else
                client.get(s.url(QStringLiteral("/")));
        });
        QCOMPARE(kind, Kind::Socket);
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000); // generous: the peer ends by itself at 15 s
        QVERIFY2(clientLeft, "the peer's own bound ended the exchange, not the client");
    }

    // "localhost" stands for 127.0.0.1 and ::1, tried in that order. Here 127.0.0.1 takes no
    // connection (a listener there with a full queue drops the handshake) and the service
    // listens on ::1 at the same port: the client goes on to the next address.
    void nextAddressAfterOneThatHangs() {
        std::unique_ptr<LocalHttpServer> s;
        SocketHolder hanging(-1);
        // A few tries, in case the port taken on ::1 is in use on 127.0.0.1.
        for (int attempt = 0; attempt < 5 && hanging.fd < 0; ++attempt) {
            try {
                s = std::make_unique<LocalHttpServer>("::1");
            } catch (const std::runtime_error&) {
                KVORBEL_SKIP(QStringLiteral("no IPv6 loopback here for the service"));
            }
            SocketHolder listener(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(quint16(s->port()));
            if (listener.fd >= 0 &&
                ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener.fd, 0) == 0)
                std::swap(hanging.fd, listener.fd);
        }
        QVERIFY2(hanging.fd >= 0, "no port free on both loopback addresses");
        echoRoute(*s, "/x");
        s->start();
        // One connection fills the queue, which is never accepted from; the next one hangs. The
        // waits are generous bounds for the first and the time the second is given to show it
        // does not connect.
        SocketHolder filler(::socket(AF_INET, SOCK_STREAM, 0));
        QVERIFY(connectsToLoopback(filler, s->port(), 10000));
        {
            SocketHolder probe(::socket(AF_INET, SOCK_STREAM, 0));
            if (connectsToLoopback(probe, s->port(), 1000))
                KVORBEL_SKIP(QStringLiteral("a full listen queue still takes connections here"));
        }
        HttpClient client(QStringLiteral("localhost:%1").arg(s->port()));
        client.setStallSeconds(10);
        QByteArray body;
        QCOMPARE(
            errorOf([&] { body = client.get(QStringLiteral("http://localhost:%1/x").arg(s->port())).body; }),
            QString());
        QCOMPARE(body, QByteArray("ok"));
        QCOMPARE(s->seen().size(), size_t(1));
    }

    void decodeText_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("text");
        const QByteArray cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2"; // "Привет"
        const QByteArray utf8 = QStringLiteral("Привет").toUtf8();
        QTest::newRow("xml declaration names the encoding")
            << "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>" + cp1251 + "</a>"
            << QByteArray("text/xml; charset=utf-8")
            << "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>Привет</a>";
        QTest::newRow("spaces, single quotes, an earlier look-alike")
            << "<?xml version='1.0' encoding-note='x' encoding =\t'windows-1251'?><a>" + cp1251 + "</a>"
            << QByteArray("text/xml; charset=utf-8")
            << "<?xml version='1.0' encoding-note='x' encoding =\t'windows-1251'?><a>Привет</a>";
        QTest::newRow("an encoding name with a space is not one: utf-8")
            << "<?xml version=\"1.0\" encoding=\"windows 1251\"?><a>" + utf8 + "</a>"
            << QByteArray("text/xml; charset=windows-1251")
            << "<?xml version=\"1.0\" encoding=\"windows 1251\"?><a>Привет</a>";
        QTest::newRow("an encoding after the declaration is not read")
            << "<?xml version=\"1.0\"?><a encoding=\"windows-1251\">" + utf8 + "</a>"
            << QByteArray("text/xml") << "<?xml version=\"1.0\"?><a encoding=\"windows-1251\">Привет</a>";
        QTest::newRow("xml without encoding is utf-8")
            << "<?xml version=\"1.0\"?><a>" + utf8 + "</a>"
            << QByteArray("application/atom+xml; charset=windows-1251")
            << "<?xml version=\"1.0\"?><a>Привет</a>";
        QTest::newRow("xml type without declaration")
            << "<a>" + utf8 + "</a>" << QByteArray("application/atom+xml") << "<a>Привет</a>";
        QTest::newRow("charset of the content type")
            << cp1251 << QByteArray("text/plain; charset=\"windows-1251\"") << "Привет";
        QTest::newRow("no charset: latin-1") << QByteArray("caf\xE9") << QByteArray("text/plain") << "café";
        QTest::newRow("unknown charset: latin-1")
            << QByteArray("caf\xE9") << QByteArray("text/plain; charset=x-nothing") << "café";
    }
    void decodeText() {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, text);
        HttpResponse r;
        r.body = body;
        r.contentType = contentType;
        QCOMPARE(kvorbel::decodeText(r), text);
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
