/*
 * Runs a photo service on a loopback port and checks what it sends back at the level of HTTP
 * bytes: headers, links, cookies, image ranges and connection timing. init() starts a fresh
 * service with one user, one album and one photo for each data row, and tests that need other
 * options call startService() again, which replaces it. A row's text holds placeholders that
 * substituted() fills in from the running service. Most requests then go through exchange(), which
 * writes them on a socket and hands the received bytes to parseReplies(). Tests about shared
 * connections, slow heads and pipelining hold the socket themselves.
 */
#include "head_gate.h"
#include "image_fixtures.h"
#include "loopback_connection.h"
#include "test_outcome.h"
#include "test_service.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using photoservice::TestService;

namespace {

// Converts as UTF-8, so that QCOMPARE can print both values readably when they differ.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// One parsed reply. A default-constructed one, with status 0 and no headers, stands for no usable
// reply.
struct RawReply {
    int status = 0;
    // Names compare without regard to case, and repeated headers are kept apart, so count() can
    // tell a header sent twice from one sent once.
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::string body;

    // An absent header and one with an empty value both give an empty string; use count() where
    // the difference matters. Of a repeated header only one value is returned.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::size_t count(const std::string& name) const { return headers.count(name); }
};

// The replies in the bytes of a connection, in order; bodies by their Content-Length (none for HEAD and
// 304).
std::vector<RawReply> parseReplies(std::string bytes, bool head = false) {
    std::vector<RawReply> replies;
    while (!bytes.empty()) {
        // A head without its closing blank line is dropped along with whatever follows, so a reply
        // cut off midway shows up as a missing entry in the result.
        const auto end = bytes.find("\r\n\r\n");
        if (end == std::string::npos)
            break;
        RawReply reply;
        const std::string block = bytes.substr(0, end);
        // at stays on the CRLF that precedes the next header line. With no header lines it is
        // npos, which makes the status line the whole block and skips the loop below.
        std::size_t at = block.find("\r\n");
        const std::string statusLine = block.substr(0, at);
        // Bytes that don't start with a status line end the parsing. A stray body between two
        // replies therefore lowers the number of replies, which the callers check.
        if (statusLine.rfind("HTTP/1.1 ", 0) != 0)
            break;
        // The prefix "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 304 Not Modified" the
        // three characters from index 9 are "304".
        reply.status = std::stoi(statusLine.substr(9, 3));
        while (at != std::string::npos) {
            const auto next = block.find("\r\n", at + 2);
            // For the block "HTTP/1.1 200 OK", CRLF, "A: b", at is 15 and next is npos, so the
            // line runs from 17 to the end and is "A: b". The blank line was left out of the
            // block, so the last header has no CRLF after it.
            const std::string line =
                block.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                reply.headers.emplace(line.substr(0, colon),
                                      line.substr(line.find_first_not_of(' ', colon + 1)));
            at = next;
        }
        bytes.erase(0, end + 4);
        // Stays 0 for a HEAD reply and a 304 even though both may carry a Content-Length: that
        // number describes a body which isn't sent, and counting it would swallow the next reply
        // on the connection.
        std::size_t length = 0;
        if (!head && reply.status != 304 && !reply.header("Content-Length").empty())
            length = std::stoul(reply.header("Content-Length"));
        reply.body = bytes.substr(0, length);
        // A body shorter than its Content-Length is taken as far as it goes; the limit keeps the
        // arithmetic within the bytes received.
        bytes.erase(0, std::min(length, bytes.size()));
        replies.push_back(std::move(reply));
    }
    return replies;
}

// One request on a fresh connection that the service closes after its reply.
RawReply exchange(int port, const std::string& request, const char* source = nullptr) {
    // The tests for the trusted proxy pass source to choose which loopback address the service
    // sees as its peer.
    LoopbackConnection c(port, 20, source);
    // A failed connection or send comes back as status 0, which no row expects, so the caller's
    // own comparison reports the failure.
    if (!c.connected() || !c.send(request))
        return {};
    // The request has to ask for the connection to be closed, because the reply is read as
    // everything up to the end of the connection. HEAD is recognised from the request itself so
    // that its Content-Length isn't taken for a body.
    auto replies = parseReplies(c.receiveAll(), request.rfind("HEAD ", 0) == 0);
    return replies.empty() ? RawReply{} : replies.front();
}

// A 'sha256-…' CSP source for the bytes.
std::string hashSource(const std::string& bytes) {
    // The single quotes belong to the source as CSP writes it. A SHA-256 digest is 32 bytes, which
    // is 44 characters in Base64, so the result has 53 characters.
    return "'sha256-" +
           QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
               .toBase64()
               .toStdString() +
           "'";
}

// Replaces each key wherever it occurs. The keys are taken in the map's sorted order, one full
// pass for each, so a value that contains a later key would have that key replaced as well.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        // The search goes on behind the inserted value, so a value that contains its own key can't
        // make the loop endless.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

} // namespace

// The host as a browser and the web around it see it: the headers that keep its pages from being framed
// or sniffed, the links that never follow a stranger's Host line, the proxy it may trust, images served
// with validators and ranges, and connections that take too long over their heads.
class TestWebSide : public QObject {
    Q_OBJECT

    QTemporaryDir dataDir;
    // Owned here and replaced by startService(). The strings below describe this instance and are
    // out of date as soon as another one starts.
    std::unique_ptr<TestService> service;
    std::string token; // of "alice"
    // The last six characters of the album's id, which is the form the API paths take.
    std::string albumNumber;
    std::string albumPage; // the album page's path
    // Read from the reply to the upload; empty if the upload failed.
    std::string photoId;

    // Replaces any running service and fills in token, albumNumber, albumPage and photoId for the
    // new one. Text that depends on these or on the port has to be built after this call.
    void startService(TestService::Options options = {}) {
        // The old instance is destroyed before the new one is constructed, so two services never
        // run side by side; a plain assignment from make_unique would construct the second while
        // the first still lived.
        service.reset();
        service = std::make_unique<TestService>(std::move(options));
        service->start();
        token = service->createAccount("alice");
        // The title mixes Cyrillic with a quote and a tag opening, so every test that fetches a
        // page also exercises escaping and UTF-8.
        const std::string albumId = service->addAlbum("alice", "Отпуск \"<b>");
        // Needs an id of at least six characters: with a shorter one the subtraction wraps around
        // and substr throws.
        albumNumber = albumId.substr(albumId.size() - 6);
        albumPage = service->albumPagePath(albumId);
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(20, 0);
        // The photo is uploaded over HTTP like a client's, with a file name that carries markup as
        // the album title does.
        httplib::MultipartFormDataItems items = {
            {"image", fixtures::encodedImage(120, 90, "jpeg"), "пляж \"<i>.jpg", "image/jpeg"}};
        const auto res = c.Post(("/api/users/alice/album/" + albumNumber + "/photos/").c_str(),
                                {{"Authorization", "OAuth " + token}}, items);
        // The photo's id appears only in the links of the reply, so it is cut out of the one to
        // the original. Without a reply the pattern runs on an empty string and photoId becomes
        // empty, which later shows as a failing test and not as a crash here.
        const auto match = QRegularExpression("/get/alice/([0-9a-z]+)/orig\"").match(q(res ? res->body : ""));
        photoId = match.captured(1).toStdString();
    }

    // The address the tests connect to, and so the one links must fall back to when the Host line
    // isn't accepted.
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(service->port()); }
    std::string withPort(const std::string& host) const {
        return host + ":" + std::to_string(service->port());
    }

    // Fills in what a data row can't know: Qt Test calls the _data functions before init(), when
    // the row's service, with its port, token and ids, doesn't exist yet.
    std::string substituted(const std::string& text) const {
        return replaced(text, {{"{id}", photoId},
                               {"{album page}", albumPage},
                               {"{token}", token},
                               {"{port}", std::to_string(service->port())}});
    }

private Q_SLOTS:
    // If the directory couldn't be made, Qt Test stops here and runs none of the tests.
    void initTestCase() { QVERIFY(dataDir.isValid()); }
    // Runs before each data row and not just once for each test, so no row sees photos, requests
    // or connections left by another.
    void init() { startService(); }
    // Also runs after a row that failed, so the service doesn't outlive its row.
    void cleanup() { service.reset(); }

    // Every kind of reply, the server library's own errors included, carries the headers that keep a page
    // from being framed by another site, its type from being sniffed, and its address from other sites.
    void securityHeadersOnEveryReply_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("cacheControl");
        // Ends with a single CRLF, so that rows can put further header lines before it; the test
        // appends the blank line that completes the head.
        const QString close = "Host: 127.0.0.1\r\nConnection: close\r\n";
        const QString never = "no-store";
        // Only replies that are the image itself, a part of it or a confirmation of it may be kept
        // for a year. Errors on the same paths have to be no-store, or a cache would go on
        // repeating them.
        const QString year = "public, max-age=31536000, immutable";
        QTest::newRow("home page") << "GET / HTTP/1.1\r\n" + close << 200 << never;
        QTest::newRow("sign-in page") << "GET /signin HTTP/1.1\r\n" + close << 200 << never;
        QTest::newRow("photo page") << "GET /users/alice/view/{id}/ HTTP/1.1\r\n" + close << 200 << never;
        QTest::newRow("album page") << "GET {album page} HTTP/1.1\r\n" + close << 200 << never;
        QTest::newRow("atom feed")
            << "GET /api/users/alice/albums/ HTTP/1.1\r\nAuthorization: OAuth {token}\r\n" + close << 200
            << never;
        QTest::newRow("atom without a token") << "GET /api/me/ HTTP/1.1\r\n" + close << 401 << never;
        QTest::newRow("rendition") << "GET /get/alice/{id}/M.jpg HTTP/1.1\r\n" + close << 200 << year;
        QTest::newRow("original") << "GET /get/alice/{id}/orig HTTP/1.1\r\n" + close << 200 << year;
        QTest::newRow("rendition not modified")
            << "GET /get/alice/{id}/M.jpg HTTP/1.1\r\nIf-None-Match: *\r\n" + close << 304 << year;
        QTest::newRow("rendition range")
            << "GET /get/alice/{id}/M.jpg HTTP/1.1\r\nRange: bytes=0-9\r\n" + close << 206 << year;
        QTest::newRow("redirect") << "POST /signout HTTP/1.1\r\nContent-Length: 0\r\n" + close << 303
                                  << never;
        QTest::newRow("not found") << "GET /nothing HTTP/1.1\r\n" + close << 404 << never;
        // An image path with an id that doesn't exist: the long caching must depend on the outcome
        // and not on the path.
        QTest::newRow("no such image") << "GET /get/alice/1/M.jpg HTTP/1.1\r\n" + close << 404 << never;
        QTest::newRow("method not allowed") << "DELETE / HTTP/1.1\r\n" + close << 405 << never;
        // A method the library doesn't know is refused by the library itself, so this row shows
        // that the headers are added outside the service's own handlers too.
        QTest::newRow("the library's bad request") << "BREW / HTTP/1.1\r\n" + close << 400 << never;
        // The range ends before it starts, which makes it malformed, unlike a well-formed range
        // that lies beyond the end of the file.
        QTest::newRow("the library's bad range")
            << "GET /get/alice/{id}/M.jpg HTTP/1.1\r\nRange: bytes=9-2\r\n" + close << 416 << never;
    }
    void securityHeadersOnEveryReply() {
        QFETCH(QString, request);
        QFETCH(int, status);
        QFETCH(QString, cacheControl);
        const RawReply reply = exchange(service->port(), substituted(request.toStdString() + "\r\n"));
        QCOMPARE(reply.status, status);
        // Exactly one of each: a header added both by a handler and by the common code would fail
        // here, while header() would show just one of the two.
        for (const char* name : {"Content-Security-Policy", "X-Content-Type-Options", "X-Frame-Options",
                                 "Referrer-Policy", "Cache-Control"})
            QVERIFY2(reply.count(name) == 1, name);
        const std::string policy = reply.header("Content-Security-Policy");
        // The policy is searched and not compared whole, since its style hash differs from page to
        // page.
        QVERIFY2(policy.find("default-src 'self'") != std::string::npos, policy.c_str());
        QVERIFY2(policy.find("frame-ancestors 'none'") != std::string::npos, policy.c_str());
        QCOMPARE(q(reply.header("X-Content-Type-Options")), QString("nosniff"));
        QCOMPARE(q(reply.header("X-Frame-Options")), QString("DENY"));
        QCOMPARE(q(reply.header("Referrer-Policy")), QString("same-origin"));
        QCOMPARE(q(reply.header("Cache-Control")), cacheControl);
    }

    // The pages keep their own look: each <style> block a page carries is allowed by its hash, and nothing
    // else is (no 'unsafe-inline', no style attributes). Titles and names are hostile, so a page whose
    // escaping slipped would show a block the policy does not name.
    void pageStylesAreAllowedByTheirHash_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("home") << "/";
        QTest::newRow("photo page") << "/users/alice/view/{id}/";
        QTest::newRow("album page") << "{album page}";
        QTest::newRow("sign-in") << "/signin";
        // The encoded value is a quote and an angle bracket that would end an attribute, followed
        // by a style block containing x. Echoed unescaped, it would be found below as a block
        // whose hash the policy lacks.
        QTest::newRow("sign-in with a hostile next") << "/signin?next=%22%3E%3Cstyle%3Ex%3C%2Fstyle%3E";
        QTest::newRow("sign-up") << "/signup";
        // An error page has styles as well. The status isn't checked here, only that the reply is
        // HTML.
        QTest::newRow("not found") << "/users/alice/view/1/";
    }
    void pageStylesAreAllowedByTheirHash() {
        QFETCH(QString, path);
        const RawReply reply =
            exchange(service->port(), "GET " + substituted(path.toStdString()) +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // Compares the beginning only, since a charset may follow the type.
        QVERIFY2(reply.header("Content-Type").rfind("text/html", 0) == 0,
                 reply.header("Content-Type").c_str());
        const std::string policy = reply.header("Content-Security-Policy");
        QVERIFY2(policy.find("unsafe-inline") == std::string::npos, policy.c_str());
        // A hash in the policy covers style blocks and not style attributes, so an attribute would
        // simply be ignored by the browser. The leading whitespace in the pattern limits the match
        // to attributes.
        QVERIFY(!QRegularExpression("\\sstyle=").match(q(reply.body)).hasMatch());
        int blocks = 0;
        for (auto at = reply.body.find("<style>"); at != std::string::npos;
             at = reply.body.find("<style>", at + 1)) {
            const auto end = reply.body.find("</style>", at);
            QVERIFY(end != std::string::npos);
            // The hash covers exactly the bytes between the tags, whitespace included. The opening
            // tag is 7 characters long, so with at = 100 and end = 150 the 43 bytes from 107 are
            // hashed.
            const std::string source = hashSource(reply.body.substr(at + 7, end - at - 7));
            QVERIFY2(policy.find(source) != std::string::npos, (policy + " lacks " + source).c_str());
            ++blocks;
        }
        QVERIFY2(blocks <= 1, "a page has more than its own style block");
        // The policy names exactly the blocks the page has.
        const auto hashes = QRegularExpression("'sha256-").globalMatch(q(policy));
        // The loop above proved that each block has its hash in the policy; equal counts then rule
        // out a hash that belongs to no block. A page without styles must name none.
        int named = 0;
        for (auto it = hashes; it.hasNext(); it.next())
            ++named;
        QCOMPARE(named, blocks);
    }

    // Links are made from the public address, or else from the address the connection reached; a Host
    // line is kept only when it names this machine's loopback with the listening port.
    void linksDoNotFollowTheHostHeader_data() {
        QTest::addColumn<QString>("hostLine"); // "" = none at all (HTTP/1.0)
        QTest::addColumn<QString>("publicUrl");
        QTest::addColumn<QString>("base"); // {listen} = the listening address
        QTest::newRow("another site") << "evil.example"
                                      << ""
                                      << "http://{listen}";
        // A matching port isn't enough: the name itself has to be a loopback one.
        QTest::newRow("another site with the port") << "evil.example:{port}"
                                                    << ""
                                                    << "http://{listen}";
        QTest::newRow("localhost with the port") << "localhost:{port}"
                                                 << ""
                                                 << "http://localhost:{port}";
        // The name is matched without regard to case but appears in the links as the client wrote
        // it.
        QTest::newRow("LOCALHOST with the port") << "LOCALHOST:{port}"
                                                 << ""
                                                 << "http://LOCALHOST:{port}";
        QTest::newRow("localhost with another port") << "localhost:1"
                                                     << ""
                                                     << "http://{listen}";
        QTest::newRow("localhost without a port") << "localhost"
                                                  << ""
                                                  << "http://{listen}";
        QTest::newRow("127.0.0.2 with the port") << "127.0.0.2:{port}"
                                                 << ""
                                                 << "http://127.0.0.2:{port}";
        QTest::newRow("[::1] with the port") << "[::1]:{port}"
                                             << ""
                                             << "http://[::1]:{port}";
        // IPv6 has a single loopback address, ::1, and its neighbour must not pass.
        QTest::newRow("[::2] with the port") << "[::2]:{port}"
                                             << ""
                                             << "http://{listen}";
        // This row and the next catch a check that looks only at how the host begins.
        QTest::newRow("a name under localhost") << "localhost.evil.example:{port}"
                                                << ""
                                                << "http://{listen}";
        QTest::newRow("a name after 127.0.0.1") << "127.0.0.1.evil.example:{port}"
                                                << ""
                                                << "http://{listen}";
        // A valid host and port with trailing characters that could break out of an attribute: the
        // line has to match as a whole.
        QTest::newRow("quote and angle bracket") << "localhost:{port}\"<"
                                                 << ""
                                                 << "http://{listen}";
        QTest::newRow("no Host") << ""
                                 << ""
                                 << "http://{listen}";
        QTest::newRow("public address") << "evil.example"
                                        << "https://photos.example.org"
                                        << "https://photos.example.org";
        // The public address wins even over a Host line that would be accepted without it.
        QTest::newRow("public address over localhost") << "localhost:{port}"
                                                       << "https://photos.example.org"
                                                       << "https://photos.example.org";
    }
    void linksDoNotFollowTheHostHeader() {
        QFETCH(QString, hostLine);
        QFETCH(QString, publicUrl);
        QFETCH(QString, base);
        TestService::Options options;
        // An empty publicUrl leaves the choice to the Host line and the listening address.
        options.publicUrl = publicUrl.toStdString();
        startService(options);
        // Built after the restart, because {port} has to be the port of the service just started.
        const std::string host = substituted(hostLine.toStdString());
        const std::string expected = replaced(substituted(base.toStdString()), {{"{listen}", hostPort()}});
        // HTTP/1.1 requires a Host line, so the case without one is sent as HTTP/1.0.
        // parseReplies() accepts only HTTP/1.1 status lines, so the service must answer with that
        // version here as well.
        const std::string head = host.empty() ? " HTTP/1.0\r\n" : " HTTP/1.1\r\nHost: " + host + "\r\n";

        const RawReply feed =
            exchange(service->port(), "GET /api/users/alice/album/" + albumNumber + "/" + head +
                                          "Authorization: OAuth " + token + "\r\nConnection: close\r\n\r\n");
        QCOMPARE(feed.status, 200);
        const RawReply page = exchange(service->port(), "GET /users/alice/view/" + photoId + "/" + head +
                                                            "Connection: close\r\n\r\n");
        QCOMPARE(page.status, 200);
        int links = 0;
        // Looks at the absolute links of the feed and of the page; relative ones carry no host and
        // are passed over.
        for (const RawReply* reply : {&feed, &page}) {
            auto it =
                QRegularExpression("(?:href|src|value)=\"(https?://[^\"]*)\"").globalMatch(q(reply->body));
            while (it.hasNext()) {
                const QString link = it.next().captured(1);
                QVERIFY2(link.startsWith(q(expected + "/")),
                         qPrintable(link + " does not start with " + q(expected)));
                ++links;
            }
        }
        // Guards against passing without having checked anything, as would happen if the pattern
        // stopped matching the links.
        QVERIFY2(links >= 10, qPrintable(QString::number(links)));
    }

    // X-Forwarded-For and X-Forwarded-Proto are believed from the trusted proxy alone: the client's address
    // is the right-most one the proxy added, and a client on https gets https links and Secure cookies.
    void forwardedHeadersOnlyFromTheTrustedProxy_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QStringList>("forwardedFor"); // one entry per header line
        QTest::addColumn<QString>("forwardedProto");
        QTest::addColumn<QString>("remoteAddr");
        QTest::addColumn<QString>("scheme");
        const QString proxy = "127.0.0.2";
        const QString other = "127.0.0.3";
        QTest::newRow("proxy, one address") << proxy << QStringList{"203.0.113.7"} << ""
                                            << "203.0.113.7"
                                            << "http";
        // A client can send any list it likes and the proxy appends the address it saw, so only
        // the last entry counts.
        QTest::newRow("proxy, a list") << proxy << QStringList{"198.51.100.1, 203.0.113.7"} << ""
                                       << "203.0.113.7"
                                       << "http";
        // Several header lines count as one list in the order sent, so the last address of the
        // last line is the client's.
        QTest::newRow("proxy, two lines")
            << proxy << QStringList{"198.51.100.1", "203.0.113.7,203.0.113.9"} << ""
            << "203.0.113.9"
            << "http";
        QTest::newRow("proxy, IPv6") << proxy << QStringList{"2001:db8::1"} << ""
                                     << "2001:db8::1"
                                     << "http";
        // Text that isn't an address is discarded and the proxy's own address is used, so markup
        // can't reach whatever records the client.
        QTest::newRow("proxy, not an address") << proxy << QStringList{"\"<script>"} << "" << proxy << "http";
        QTest::newRow("proxy, none forwarded") << proxy << QStringList{} << "" << proxy << "http";
        QTest::newRow("proxy, https") << proxy << QStringList{"203.0.113.7"} << "https"
                                      << "203.0.113.7"
                                      << "https";
        QTest::newRow("proxy, HTTPS") << proxy << QStringList{} << "HTTPS" << proxy << "https";
        QTest::newRow("proxy, http") << proxy << QStringList{} << "http" << proxy << "http";
        // Both headers are ignored from a peer that isn't the proxy: its own address is recorded
        // and the links stay on http.
        QTest::newRow("another peer, forwarded")
            << other << QStringList{"203.0.113.7"} << "https" << other << "http";
        QTest::newRow("another peer, nothing forwarded") << other << QStringList{} << "" << other << "http";
    }
    void forwardedHeadersOnlyFromTheTrustedProxy() {
        QFETCH(QString, peer);
        QFETCH(QStringList, forwardedFor);
        QFETCH(QString, forwardedProto);
        QFETCH(QString, remoteAddr);
        QFETCH(QString, scheme);
        TestService::Options options;
        options.trustedProxy = "127.0.0.2";
        startService(options);
        // The same lines go with both requests below, so links and cookie are judged under equal
        // conditions.
        std::string forwarded;
        for (const QString& line : forwardedFor)
            forwarded += "X-Forwarded-For: " + line.toStdString() + "\r\n";
        if (!forwardedProto.isEmpty())
            forwarded += "X-Forwarded-Proto: " + forwardedProto.toStdString() + "\r\n";
        const std::string source = peer.toStdString();

        // startService() has already sent the upload; clearing here leaves just the feed request
        // to be counted and read below.
        service->clearRequests();
        const RawReply feed =
            exchange(service->port(),
                     "GET /api/users/alice/album/" + albumNumber + "/ HTTP/1.1\r\nHost: evil.example\r\n" +
                         forwarded + "Authorization: OAuth " + token + "\r\nConnection: close\r\n\r\n",
                     source.c_str());
        QCOMPARE(feed.status, 200);
        const auto requests = service->requests();
        // Has to hold before requests[0] is read; QCOMPARE leaves the test when it fails.
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(q(requests[0].remoteAddr), remoteAddr);
        // The Host line names another site, so the host in the links is the listening address,
        // while the scheme comes from the proxy's header.
        const std::string links = scheme.toStdString() + "://" + hostPort() + "/";
        QVERIFY2(feed.body.find("href=\"" + links) != std::string::npos, feed.body.c_str());
        // Looks for the opposite scheme: for https it searches for links starting with "http:",
        // otherwise for links starting with "https:". One link with the wrong scheme fails the
        // test.
        QVERIFY(feed.body.find("href=\"http" + std::string(scheme == "https" ? ":" : "s:")) ==
                std::string::npos);

        // The sign-out reply sets a cookie without needing a session, which makes it a short way
        // to see the cookie's attributes.
        const RawReply signOut = exchange(service->port(),
                                          "POST /signout HTTP/1.1\r\nHost: x\r\n" + forwarded +
                                              "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                          source.c_str());
        QCOMPARE(signOut.status, 303);
        const std::string cookie = signOut.header("Set-Cookie");
        QVERIFY(!cookie.empty());
        // Checked in both directions, because a browser wouldn't keep a Secure cookie set over
        // plain http from an ordinary host.
        QCOMPARE(cookie.find("; Secure") != std::string::npos, scheme == "https");
    }

    // Images are served as a web server serves files: validators, a year's caching, conditional requests,
    // single byte ranges, HEAD. From memory and from files on disk, which take different paths.
    void imagesAreServedWithValidatorsAndRanges_data() {
        QTest::addColumn<bool>("onDisk");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("header"); // one request header line; {etag}, {date}, {size}, {last}
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("first");  // of the bytes sent; negative = from the end
        QTest::addColumn<int>("length"); // -1 = to the end
        // Two stores, two sizes and 18 requests make 72 rows.
        for (const bool onDisk : {false, true}) {
            for (const QString size : {"M.jpg", "orig"}) {
                // Fills the first two columns and returns the row, so that each line below streams
                // in only the other four: header, status, first and length.
                const auto row = [&](const char* name) -> QTestData& {
                    return QTest::addRow("%s, %s, %s", onDisk ? "disk" : "memory", qPrintable(size), name)
                           << onDisk << size;
                };
                row("plain") << "" << 200 << 0 << -1;
                row("same etag") << "If-None-Match: {etag}" << 304 << 0 << 0;
                // If-None-Match takes a list and compares weakly, so the W/ prefix doesn't prevent
                // a match.
                row("etag among others") << "If-None-Match: \"x\", W/{etag}" << 304 << 0 << 0;
                row("any etag") << "If-None-Match: *" << 304 << 0 << 0;
                row("another etag") << "If-None-Match: \"x\"" << 200 << 0 << -1;
                row("not modified since") << "If-Modified-Since: {date}" << 304 << 0 << 0;
                row("modified since") << "If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT" << 200 << 0 << -1;
                // Both ends of a byte range are inclusive, so 10-19 is ten bytes.
                row("range") << "Range: bytes=10-19" << 206 << 10 << 10;
                row("open range") << "Range: bytes=20-" << 206 << 20 << -1;
                row("suffix range") << "Range: bytes=-7" << 206 << -7 << -1;
                // A suffix longer than the file means the whole file, yet it is still a range and
                // is answered with 206.
                row("suffix longer than the file") << "Range: bytes=-99999999" << 206 << 0 << -1;
                row("range past the end") << "Range: bytes=5-99999999" << 206 << 5 << -1;
                row("last byte") << "Range: bytes={last}-{last}" << 206 << -1 << 1;
                // Offsets start at 0, so {size} is one past the last byte and nothing is left to
                // send.
                row("range from the end") << "Range: bytes={size}-" << 416 << 0 << 0;
                row("empty suffix") << "Range: bytes=-0" << 416 << 0 << 0;
                // Several ranges in one request aren't served in parts; the whole file is sent,
                // which HTTP allows a server to do.
                row("two ranges") << "Range: bytes=0-1,4-5" << 200 << 0 << -1;
                // If-Range applies the range only while the client's copy is current. With another
                // etag, as in the next row, the whole file comes back, so that parts of two
                // versions are never joined.
                row("range if the etag holds") << "If-Range: {etag}\r\nRange: bytes=3-4" << 206 << 3 << 2;
                row("range if an old etag holds") << "If-Range: \"x\"\r\nRange: bytes=3-4" << 200 << 0 << -1;
            }
        }
    }
    void imagesAreServedWithValidatorsAndRanges() {
        QFETCH(bool, onDisk);
        QFETCH(QString, size);
        QFETCH(QString, header);
        QFETCH(int, status);
        QFETCH(int, first);
        QFETCH(int, length);
        TestService::Options options;
        if (onDisk) {
            // The row's name serves as the directory's name, so each disk row starts with a store
            // of its own inside the shared temporary directory.
            options.dataDir = QDir(dataDir.path()).filePath(QTest::currentDataTag()).toStdString();
            options.keepPhotoBytes = false;
        }
        startService(options);
        QVERIFY(!photoId.empty());
        const std::string path = "/get/alice/" + photoId + "/" + size.toStdString();
        // The plain reply is the reference: its body gives the expected bytes, and its validators
        // and size fill in the row's header line.
        const RawReply whole =
            exchange(service->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QCOMPARE(whole.status, 200);
        // The rows use fixed offsets up to 20, which must lie inside the file.
        QVERIFY(whole.body.size() > 100);
        const std::string etag = whole.header("ETag");
        QVERIFY2(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', etag.c_str());
        QVERIFY(!whole.header("Last-Modified").empty());
        QCOMPARE(q(whole.header("Cache-Control")), QString("public, max-age=31536000, immutable"));
        QCOMPARE(q(whole.header("Content-Length")), QString::number(whole.body.size()));

        // With a body of 5000 bytes, the row for the last byte becomes "Range: bytes=4999-4999",
        // and the one from the end "Range: bytes=5000-".
        const std::string line =
            replaced(header.toStdString(), {{"{etag}", etag},
                                            {"{date}", whole.header("Last-Modified")},
                                            {"{size}", std::to_string(whole.body.size())},
                                            {"{last}", std::to_string(whole.body.size() - 1)}});
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                                    (line.empty() ? "" : line + "\r\n") + "Connection: close\r\n\r\n";
        const RawReply reply = exchange(service->port(), request);
        QCOMPARE(reply.status, status);
        const std::size_t total = whole.body.size();
        // Turns the row's first and length into an offset and a count. With a total of 5000, first
        // -7 and length -1 give from = 4993 and count = 7; first 5 and length -1 give 5 and 4995.
        const std::size_t from = first < 0 ? total - std::size_t(-first) : std::size_t(first);
        const std::size_t count = length < 0 ? total - from : std::size_t(length);
        if (status == 200 || status == 206)
            QVERIFY2(reply.body == whole.body.substr(from, count),
                     qPrintable(QString::number(reply.body.size())));
        // Content-Range names the last byte inclusively, hence the minus one: bytes 10-19 of 5000
        // give "bytes 10-19/5000". Content-Length is that of the part, not of the file.
        if (status == 206) {
            QCOMPARE(q(reply.header("Content-Range")),
                     QString("bytes %1-%2/%3").arg(from).arg(from + count - 1).arg(total));
            QCOMPARE(q(reply.header("Content-Length")), QString::number(count));
        }
        // The 304 repeats the validator and the caching time, and its Content-Length is the size
        // of the full image. This is why parseReplies() doesn't read a body by that number.
        if (status == 304) {
            QCOMPARE(q(reply.header("ETag")), q(etag));
            QCOMPARE(q(reply.header("Cache-Control")), QString("public, max-age=31536000, immutable"));
            // A 304 carries no body: the connection ends right after its head.
            QVERIFY(reply.body.empty());
            QCOMPARE(q(reply.header("Content-Length")), QString::number(total));
        }
        // The form with an asterisk gives the file's size without a range, so a client can correct
        // its request.
        if (status == 416) {
            QCOMPARE(q(reply.header("Content-Range")), QString("bytes */%1").arg(total));
            // The refusal is no copy of the file: nothing may cache it under the file's validators.
            QCOMPARE(q(reply.header("Cache-Control")), QString("no-store"));
            QVERIFY(reply.header("ETag").empty() && reply.header("Last-Modified").empty());
        }
    }

    // HEAD answers with the headers a GET would have and no body.
    void headHasTheHeadersOfGetAndNoBody_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("rendition") << "/get/alice/{id}/M.jpg";
        QTest::newRow("original") << "/get/alice/{id}/orig";
        QTest::newRow("photo page") << "/users/alice/view/{id}/";
    }
    void headHasTheHeadersOfGetAndNoBody() {
        QFETCH(QString, path);
        const std::string target = substituted(path.toStdString());
        // Two requests on one connection: if HEAD sent a body, it would be read as the second reply's head.
        LoopbackConnection c(service->port(), 20);
        QVERIFY(c.connected());
        QVERIFY(c.send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + target +
                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        std::string bytes = c.receiveAll();
        QVERIFY(c.closed());
        // The HEAD reply is split off by hand because it has to be parsed with head set and the
        // GET reply without. One call for both would treat their Content-Length the same way.
        const auto headEnd = bytes.find("\r\n\r\n");
        QVERIFY(headEnd != std::string::npos);
        const RawReply head = parseReplies(bytes.substr(0, headEnd + 4), true).at(0);
        const auto replies = parseReplies(bytes.substr(headEnd + 4));
        // Body bytes after the HEAD reply would stand where a status line is expected, and
        // parseReplies() would then find no reply at all.
        QCOMPARE(replies.size(), std::size_t(1));
        const RawReply& get = replies[0];
        QCOMPARE(head.status, 200);
        QCOMPARE(get.status, 200);
        // Compares the length HEAD announces with the bytes GET really delivered, not merely the
        // two headers with each other.
        QCOMPARE(q(head.header("Content-Length")), QString::number(get.body.size()));
        // A header absent from both replies compares equal, so a page without an ETag passes as
        // well.
        for (const char* name :
             {"Content-Type", "ETag", "Last-Modified", "Cache-Control", "Content-Security-Policy"})
            QCOMPARE(q(head.header(name)), q(get.header(name)));
    }

    // More connections than the service has workers trickle their heads; an ordinary request is still
    // answered, and none of the slow ones was cut to make room: each is answered once its head is done.
    void slowHeadsDoNotHoldOthersUp() {
        // Even if each worker were held by one slow connection, 72 more would still be waiting.
        constexpr int kSlow = photoservice::kRequestWorkers + 72;
        std::vector<std::unique_ptr<LoopbackConnection>> slow;
        for (int i = 0; i < kSlow; ++i) {
            slow.push_back(std::make_unique<LoopbackConnection>(service->port(), 20));
            QVERIFY(slow.back()->connected());
            // Stops in the middle of a header value, so the head is incomplete while the ordinary
            // request below is made.
            QVERIFY(slow.back()->send("GET /lastversion.txt HTTP/1.1\r\nHost: x\r\nX-Slow: "));
        }
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(20, 0);
        const auto ordinary = c.Get("/lastversion.txt");
        QVERIFY(ordinary);
        QCOMPARE(ordinary->status, 200);
        // Completes all the heads before any reply is read, so the slow requests become ready
        // together. The text finishes the X-Slow value, asks for the connection to close and ends
        // the head.
        for (auto& connection : slow)
            QVERIFY(connection->send("1\r\nConnection: close\r\n\r\n"));
        for (auto& connection : slow) {
            const auto replies = parseReplies(connection->receiveAll());
            QCOMPARE(replies.size(), std::size_t(1));
            QCOMPARE(replies[0].status, 200);
            QCOMPARE(replies[0].body, ordinary->body);
        }
    }

    // A head must be complete within the deadline, however steadily it trickles in; a connection idle
    // after its reply ends at the same deadline without a reply of its own.
    void headsAreCutAtTheDeadline_data() {
        QTest::addColumn<QString>("first"); // sent at once
        QTest::addColumn<bool>("trickle");  // then a byte every 100 ms
        QTest::addColumn<QStringList>("statuses");
        QTest::newRow("trickling head")
            << "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " << true << QStringList{"408"};
        // A connection that never sent a byte has no request to refuse, so it is closed without a
        // 408.
        QTest::newRow("nothing at all") << "" << false << QStringList{};
        QTest::newRow("idle after a reply") << "GET /lastversion.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                                            << false << QStringList{"200"};
        // The second head has begun, so unlike the idle connection this one gets its own 408 after
        // the first reply.
        QTest::newRow("trickling after a reply")
            << "GET /lastversion.txt HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nX-Slow: " << true
            << QStringList{"200", "408"};
    }
    void headsAreCutAtTheDeadline() {
        QFETCH(QString, first);
        QFETCH(bool, trickle);
        QFETCH(QStringList, statuses);
        TestService::Options options;
        // At a byte every 100 ms, about 20 bytes arrive within these 2 seconds. A timeout that
        // started anew with each byte would never expire.
        options.headDeadlineSeconds = 2;
        startService(options);
        // Declared before the sender thread, so it is destroyed after that thread has been joined;
        // the other way round the thread could use a connection that is gone.
        LoopbackConnection c(service->port(), 20);
        QVERIFY(c.connected());
        // Taken after connecting, when the service's own clock may already be running. The lower
        // limit of 1900 ms below leaves 100 ms for that difference.
        const auto started = std::chrono::steady_clock::now();
        QVERIFY(first.isEmpty() || c.send(first.toStdString()));
        // Stopped and joined when the test returns.
        std::jthread sender([&](std::stop_token stop) {
            // Ends when asked to stop or when a send fails, as it may once the service has closed
            // the connection. In rows without trickling the thread finishes at once.
            while (trickle && !stop.stop_requested() && c.send("x"))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        // Reads on this thread while the other one still writes, so the whole wait for the
        // deadline is spent here.
        const auto replies = parseReplies(c.receiveAll());
        const auto elapsed = std::chrono::steady_clock::now() - started;
        sender.request_stop();
        QVERIFY2(c.closed(), "the connection outlived the 20 s limit");
        // Comparing the list of statuses checks the number of replies and their order at once.
        QStringList seen;
        for (const auto& reply : replies)
            seen << QString::number(reply.status);
        QCOMPARE(seen, statuses);
        // Not cut before its time: the deadline is a promise to slow clients too.
        QVERIFY(elapsed >= std::chrono::milliseconds(1900));
    }

    // Requests sent back to back on one connection are each answered in order, also when the next one's
    // head arrives with the previous one's body; a head too large for any request is refused.
    void pipelinedAndOversizedHeads_data() {
        QTest::addColumn<QString>("bytes");
        QTest::addColumn<QStringList>("statuses");
        QTest::newRow("two at once") << "GET /lastversion.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                                        "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                     << QStringList{"200", "404"};
        // The form's body holds a blank line of its own, which is no head.
        QTest::newRow("after a body")
            << "POST /signout HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n\r\n\r\nx=12"
               "GET /lastversion.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
            << QStringList{"303", "200"};
        // 70 * 1024 is 71680 characters in a single header. The request doesn't ask for the
        // connection to be closed, so the check for closed() shows that the service ends it after
        // refusing.
        QTest::newRow("oversized head") << "GET / HTTP/1.1\r\nX-Big: " + QString(70 * 1024, 'a') + "\r\n\r\n"
                                        << QStringList{"431"};
    }
    // Sends the row's bytes in one call, so a head can arrive together with what precedes it. In
    // the form row the body is two CRLFs and "x=12", 4 + 4 = 8 bytes as its Content-Length says;
    // reading fewer would leave the rest in front of the next request line.
    void pipelinedAndOversizedHeads() {
        QFETCH(QString, bytes);
        QFETCH(QStringList, statuses);
        LoopbackConnection c(service->port(), 20);
        QVERIFY(c.connected());
        QVERIFY(c.send(bytes.toStdString()));
        QStringList seen;
        for (const auto& reply : parseReplies(c.receiveAll()))
            seen << QString::number(reply.status);
        QVERIFY(c.closed());
        QCOMPARE(seen, statuses);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included after
// it; without that its meta-object code would be missing at link time.
KVORBEL_TEST_GUILESS_MAIN(TestWebSide)
#include "test_web_side.moc"
