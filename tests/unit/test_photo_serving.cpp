#include "image_fixtures.h"
#include "test_service.h"
#include "test_outcome.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

using photoservice::TestService;

namespace {

const std::vector<std::pair<std::string, int>> kLongEdges = {{"XXXS", 50}, {"XXS", 75},   {"XS", 100},
                                                             {"S", 150},   {"M", 300},    {"L", 500},
                                                             {"XL", 800},  {"XXL", 1024}, {"XXXL", 1280}};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Whether a JPEG carries an EXIF, XMP or ICC segment (APP1 or APP2) before its image data.
bool jpegHasMetadataSegment(const std::string& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker == 0xDA) // start of scan
            return false;
        if (marker == 0xE1 || marker == 0xE2)
            return true;
        const std::size_t length =
            static_cast<unsigned char>(jpeg[at + 2]) * 256u + static_cast<unsigned char>(jpeg[at + 3]);
        at += 2 + length;
    }
    return false;
}

// A loopback connection with a receive timeout.
class RawConnection {
public:
    explicit RawConnection(int port, int timeoutSeconds = 10) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{timeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the peer closes; closed() tells whether it did before the timeout.
    std::string receiveAll() {
        std::string received;
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0)
                closed_ = true;
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }
    bool closed() const { return closed_; }
    // Whether the peer has neither closed the connection nor sent anything on it yet.
    bool idle() const {
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

// The files made, written or moved into one directory while it is watched, as inotify reports them.
class DirectoryWrites {
public:
    explicit DirectoryWrites(const QString& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) {
            error_ = std::strerror(errno);
            return;
        }
        if (::inotify_add_watch(fd_, QFile::encodeName(directory).constData(),
                                IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0)
            error_ = std::strerror(errno);
    }
    ~DirectoryWrites() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DirectoryWrites(const DirectoryWrites&) = delete;
    DirectoryWrites& operator=(const DirectoryWrites&) = delete;

    // Why the directory cannot be watched; empty when it is.
    QString error() const { return error_; }

    // What happened since the last call, one "<what> <file name>" per event: "created", "written" (closed
    // after writing), "moved in", "moved out", "deleted". The kernel queues an event before the call that
    // caused it returns, so whatever the service did before it replied is here.
    QStringList events() {
        QStringList seen;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const auto n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const QString name = event->len ? QFile::decodeName(event->name) : QString();
                if (event->mask & IN_Q_OVERFLOW)
                    seen << "lost events";
                if (event->mask & IN_CREATE)
                    seen << "created " + name;
                if (event->mask & IN_CLOSE_WRITE)
                    seen << "written " + name;
                if (event->mask & IN_MOVED_TO)
                    seen << "moved in " + name;
                if (event->mask & IN_MOVED_FROM)
                    seen << "moved out " + name;
                if (event->mask & IN_DELETE)
                    seen << "deleted " + name;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    int fd_;
    QString error_;
};

} // namespace

// The service as people and forums see it: the images behind the links, the pages, and how it holds up
// against clients that send too much, too slowly or without a token.
class TestPhotoServing : public QObject {
    Q_OBJECT

    std::unique_ptr<TestService> service;
    std::string token; // of "alice"
    std::string albumId;
    std::vector<std::string> accessLog;
    std::mutex accessLogMutex;

    void startService(TestService::Options options = {}) {
        service.reset();
        options.accessLog = [this](const std::string& line) {
            std::lock_guard lock(accessLogMutex);
            accessLog.push_back(line);
        };
        service = std::make_unique<TestService>(options);
        service->start();
        token = service->createAccount("alice");
        albumId = service->addAlbum("alice", "Отпуск");
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(20, 0);
        return c;
    }
    std::string albumNumber() const { return albumId.substr(albumId.size() - 6); }
    std::string photosPath() const { return "/api/users/alice/album/" + albumNumber() + "/photos/"; }

    // Uploads as the program does and returns the new photo's id ("" when refused) and the reply.
    std::pair<std::string, httplib::Result> upload(const std::string& bytes,
                                                   const std::string& name = "a.jpg") {
        httplib::MultipartFormDataItems items = {{"image", bytes, name, "image/jpeg"}};
        auto res = client().Post(photosPath().c_str(), {{"Authorization", "OAuth " + token}}, items);
        if (!res || res->status != 201)
            return {std::string(), std::move(res)};
        const auto match = QRegularExpression("/get/alice/(\\d+)/orig\"").match(q(res->body));
        return {match.captured(1).toStdString(), std::move(res)};
    }

    httplib::Result get(const std::string& path) { return client().Get(path.c_str()); }

    // Signs "bob" in through the forms and lets client "x" have a token; the reply of that last step.
    httplib::Result grantToBob() {
        service->addAccount("bob", "bob's password");
        auto signIn = client().Post("/signin", "login=bob&password=bob%27s+password&next=%2Fmy",
                                    "application/x-www-form-urlencoded");
        if (!signIn || signIn->status != 303)
            return signIn;
        const std::string setCookie = signIn->get_header_value("Set-Cookie");
        const httplib::Headers cookie = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
        auto consent = client().Get("/authorize?response_type=token&client_id=x", cookie);
        if (!consent)
            return consent;
        const auto at = consent->body.find("name=\"form_token\" value=\"");
        const std::string formToken =
            at == std::string::npos ? std::string() : consent->body.substr(at + 25, 64);
        return client().Post("/authorize/allow", cookie, "client_id=x&form_token=" + formToken,
                             "application/x-www-form-urlencoded");
    }

    std::size_t accessLogSize() {
        std::lock_guard lock(accessLogMutex);
        return accessLog.size();
    }

private Q_SLOTS:
    void init() { startService(); }
    void cleanup() { service.reset(); }

    // Every size is a JPEG whose long edge is its size's, or the photo's own when that is smaller.
    void renditionsHaveTheLongEdgeOfTheirSize_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("landscape") << 1600 << 1200;
        QTest::newRow("portrait") << 600 << 900;
        QTest::newRow("smaller than most sizes") << 120 << 80;
    }
    void renditionsHaveTheLongEdgeOfTheirSize() {
        QFETCH(int, width);
        QFETCH(int, height);
        const std::string original = fixtures::encodedImage(width, height, "jpeg");
        const auto [id, reply] = upload(original);
        QVERIFY2(!id.empty(), reply ? reply->body.c_str() : "no reply");
        const int longEdge = std::max(width, height);
        for (const auto& [size, edge] : kLongEdges) {
            for (const std::string suffix : {"", ".jpg"}) {
                auto res = get("/get/alice/" + id + "/" + size + suffix);
                QVERIFY(res);
                QCOMPARE(res->status, 200);
                QCOMPARE(q(res->get_header_value("Content-Type")), QString("image/jpeg"));
                const auto image = fixtures::decodedImage(res->body);
                const int expectedLong = std::min(edge, longEdge);
                QCOMPARE(std::max(image.width, image.height), expectedLong);
                const double expectedShort = double(std::min(width, height)) * expectedLong / longEdge;
                QVERIFY2(std::abs(std::min(image.width, image.height) - expectedShort) <= 1.0, size.c_str());
                QCOMPARE(image.width >= image.height, width >= height);
            }
        }
        auto orig = get("/get/alice/" + id + "/orig.jpg");
        QVERIFY(orig);
        QCOMPARE(orig->body, original);
    }

    // A camera's portrait photo is stored lying on its side with an EXIF note to turn it: the renditions
    // stand upright and carry no metadata; the original is served as it came.
    void renditionsAreUprightAndWithoutMetadata() {
        const std::string sideways = fixtures::encodedImage(400, 200, "jpeg", 6);
        QVERIFY(fixtures::decodedImage(sideways).hasExif);
        const auto [id, reply] = upload(sideways);
        QVERIFY(!id.empty());
        for (const auto& [size, edge] : kLongEdges) {
            auto res = get("/get/alice/" + id + "/" + size);
            QVERIFY(res);
            const auto image = fixtures::decodedImage(res->body);
            QCOMPARE(image.height, std::min(edge, 400));
            QVERIFY2(image.width < image.height, size.c_str());
            QVERIFY(!image.hasExif && !image.hasIcc && !image.hasXmp);
            QVERIFY(!jpegHasMetadataSegment(res->body));
        }
        auto orig = get("/get/alice/" + id + "/orig");
        QVERIFY(orig);
        QCOMPARE(orig->body, sideways);
    }

    // "orig" is the file as uploaded with its own media type and extension; the renditions are JPEG
    // whatever the upload was.
    void eachFormatKeepsItsMediaType_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("mediaType");
        QTest::addColumn<QString>("extension");
        QTest::newRow("JPEG") << "jpeg"
                              << "image/jpeg"
                              << "jpg";
        QTest::newRow("PNG") << "png"
                             << "image/png"
                             << "png";
        QTest::newRow("GIF") << "gif"
                             << "image/gif"
                             << "gif";
        QTest::newRow("BMP") << "bmp"
                             << "image/bmp"
                             << "bmp";
    }
    void eachFormatKeepsItsMediaType() {
        QFETCH(QString, format);
        QFETCH(QString, mediaType);
        QFETCH(QString, extension);
        const std::string bytes = fixtures::encodedImage(320, 240, format.toStdString());
        const auto [id, reply] = upload(bytes, "picture.jpg"); // labelled JPEG, as the program does
        QVERIFY2(!id.empty(), reply ? reply->body.c_str() : "no reply");
        for (const std::string path : {"/orig", "/orig.jpg"}) {
            auto orig = get("/get/alice/" + id + path);
            QVERIFY(orig);
            QCOMPARE(orig->status, 200);
            QCOMPARE(q(orig->get_header_value("Content-Type")), mediaType);
            QCOMPARE(q(orig->get_header_value("Content-Disposition")),
                     "inline; filename=\"" + q(id) + "." + extension + "\"");
            QCOMPARE(orig->body, bytes);
        }
        auto medium = get("/get/alice/" + id + "/M.jpg");
        QVERIFY(medium);
        QCOMPARE(q(medium->get_header_value("Content-Type")), QString("image/jpeg"));
        QVERIFY(medium->body.rfind("\xff\xd8\xff", 0) == 0);
        const auto image = fixtures::decodedImage(medium->body);
        QCOMPARE(image.width, 300);
        QCOMPARE(image.height, 225);
    }

    // With a data directory, renditions are files made once; a restarted service serves them again.
    void renditionsAreKeptInTheDataDirectory() {
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        const auto [id, reply] = upload(fixtures::encodedImage(900, 600, "png"));
        QVERIFY(!id.empty());
        auto first = get("/get/alice/" + id + "/L.jpg");
        QVERIFY(first);
        QCOMPARE(fixtures::decodedImage(first->body).width, 500);
        const QStringList made = QDir(dir.filePath("renditions")).entryList(QDir::Files);
        QCOMPARE(made.size(), int(kLongEdges.size()));
        QVERIFY(made.contains(q(id + "-XXXL.jpg")));

        service->stop();
        service->start();
        auto again = get("/get/alice/" + id + "/L");
        QVERIFY(again);
        QCOMPARE(again->body, first->body);
        auto orig = get("/get/alice/" + id + "/orig");
        QVERIFY(orig);
        QCOMPARE(q(orig->get_header_value("Content-Type")), QString("image/png"));
    }

    // A rendition is made once: later requests for it and for the photo's other sizes, also from the
    // service started again or from a new one over the same data directory, are served from the files
    // already there, which nothing writes, replaces or removes.
    void renditionsAreMadeOnlyOnce_data() {
        QTest::addColumn<QString>("between");
        QTest::newRow("same service") << "nothing";
        QTest::newRow("service stopped and started") << "stop and start";
        QTest::newRow("new service on the same folder") << "new service";
    }
    void renditionsAreMadeOnlyOnce() {
        QFETCH(QString, between);
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        const auto [id, reply] = upload(fixtures::encodedImage(1400, 1050, "jpeg"));
        QVERIFY(!id.empty());
        auto first = get("/get/alice/" + id + "/M");
        QVERIFY(first);
        QCOMPARE(first->status, 200);

        DirectoryWrites writes(dir.filePath("renditions"));
        QVERIFY2(writes.error().isEmpty(), qPrintable(writes.error()));
        if (between == "stop and start") {
            service->stop();
            service->start();
        } else if (between == "new service") {
            startService(options);
        }
        for (const auto& [size, edge] : kLongEdges) {
            for (const std::string suffix : {"", ".jpg"}) {
                auto res = get("/get/alice/" + id + "/" + size + suffix);
                QVERIFY(res);
                QCOMPARE(res->status, 200);
                const auto image = fixtures::decodedImage(res->body);
                QCOMPARE(image.width, edge);
                QVERIFY2(std::abs(image.height - edge * 0.75) < 1.0,
                         qPrintable(QString::number(image.height)));
                if (size == "M")
                    QCOMPARE(res->body, first->body);
            }
        }
        const QStringList events = writes.events();
        QVERIFY2(events.isEmpty(), qPrintable(QString::number(events.size()) +
                                              " changes, the first: " + events.mid(0, 4).join(", ")));
    }

    // Two first requests at once for a fresh photo's renditions share one piece of work: both get the
    // complete JPEG of their size, every size is written once, and the directory holds the finished files
    // and nothing else.
    void simultaneousFirstRequestsShareOneMaking_data() {
        QTest::addColumn<QString>("firstSize");
        QTest::addColumn<QString>("secondSize");
        QTest::newRow("same size") << "M"
                                   << "M";
        QTest::newRow("two sizes") << "XXXS"
                                   << "XXXL";
    }
    void simultaneousFirstRequestsShareOneMaking() {
        QFETCH(QString, firstSize);
        QFETCH(QString, secondSize);
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        // An earlier photo's renditions make the directory, so that it is watched before the fresh photo's.
        const std::string earlier = upload(fixtures::encodedImage(40, 30, "jpeg")).first;
        QVERIFY(!earlier.empty());
        auto earlierImage = get("/get/alice/" + earlier + "/S");
        QVERIFY(earlierImage);
        QCOMPARE(earlierImage->status, 200);
        // A PNG is decoded whole, at full size, which keeps the making long enough for the second request
        // to arrive while it is under way.
        const auto [id, reply] = upload(fixtures::encodedImage(2400, 1800, "png"));
        QVERIFY(!id.empty());
        const QString renditions = dir.filePath("renditions");
        DirectoryWrites writes(renditions);
        QVERIFY2(writes.error().isEmpty(), qPrintable(writes.error()));

        const std::array<std::string, 2> sizes = {firstSize.toStdString(), secondSize.toStdString()};
        std::array<std::optional<httplib::Result>, 2> answers;
        {
            std::latch bothReady(2);
            std::array<std::jthread, 2> clients;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                clients[i] = std::jthread([&, i] {
                    httplib::Client c = client();
                    bothReady.arrive_and_wait();
                    answers[i] = c.Get(("/get/alice/" + id + "/" + sizes[i]).c_str());
                });
            }
        }

        for (std::size_t i = 0; i < answers.size(); ++i) {
            const auto& res = *answers[i];
            QVERIFY2(res, qPrintable("no reply: " + q(httplib::to_string(res.error()))));
            QVERIFY2(res->status == 200, res->body.c_str());
            QCOMPARE(q(res->get_header_value("Content-Type")), QString("image/jpeg"));
            const int edge = std::find_if(kLongEdges.begin(), kLongEdges.end(), [&](const auto& e) {
                                 return e.first == sizes[i];
                             })->second;
            const auto image = fixtures::decodedImage(res->body);
            QCOMPARE(image.width, edge);
            QVERIFY2(std::abs(image.height - edge * 0.75) < 1.0, qPrintable(QString::number(image.height)));
            QVERIFY2(res->body.size() > 2 && res->body.compare(res->body.size() - 2, 2, "\xff\xd9") == 0,
                     "the JPEG does not end with its end-of-image mark");
            QFile kept(renditions + "/" + q(id + "-" + sizes[i] + ".jpg"));
            QVERIFY2(kept.open(QIODevice::ReadOnly), qPrintable(kept.fileName()));
            QCOMPARE(kept.readAll().toStdString(), res->body);
        }

        // Each rendition reached its name once: written in place or moved in when finished.
        QStringList made;
        QStringList expected;
        for (const auto& [size, edge] : kLongEdges)
            expected << q(id + "-" + size + ".jpg");
        const QStringList events = writes.events();
        for (const QString& event : events) {
            for (const QString& kind : {QString("written "), QString("moved in ")}) {
                if (event.startsWith(kind) && expected.contains(event.mid(kind.size())))
                    made << event.mid(kind.size());
            }
        }
        made.sort();
        expected.sort();
        QVERIFY2(made == expected, qPrintable("finished: " + made.join(", ")));

        QStringList files = expected;
        for (const auto& [size, edge] : kLongEdges)
            files << q(earlier + "-" + size + ".jpg");
        files.sort();
        QCOMPARE(QDir(renditions).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name), files);
    }

    // A file that is not an image is refused with 415 and leaves nothing behind, in memory or on disk.
    void notAnImageIsRefused_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("text") << QByteArray("just some text, not a picture");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("JPEG mark, then no JPEG") << QByteArrayLiteral("\xff\xd8\xff\xe0 not really a jpeg");
        QTest::newRow("PNG signature alone") << QByteArrayLiteral("\x89PNG\r\n\x1a\n");
        QTest::newRow("BM of a text") << QByteArray("BMW is a car maker");
    }
    void notAnImageIsRefused() {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        startService(options);
        const auto [id, reply] = upload(bytes.toStdString());
        QVERIFY(reply);
        QCOMPARE(reply->status, 415);
        QVERIFY(service->photos("alice", "Отпуск").empty());
        QCOMPARE(QDir(dir.filePath("photos")).entryList(QDir::Files), QStringList());
        // Nothing took a photo number either: the next photo is the first one.
        const auto [next, nextReply] = upload(fixtures::encodedImage(10, 10, "jpeg"));
        QCOMPARE(service->photos("alice", "Отпуск").size(), std::size_t(1));
    }

    // The photo's page (the entry's rel="alternate" link): the photo, its title, its album and the very
    // links and forum code the program offers, with every user text escaped.
    void photoPageOffersTheProgramsLinks() {
        albumId = service->addAlbum("alice", "Tom & <Jerry>");
        const auto [id, reply] = upload(fixtures::encodedImage(64, 48, "jpeg"), "<b>Кот & 'пёс'</b>.jpg");
        QVERIFY(!id.empty());
        const auto href = [&](const QString& attribute) {
            const auto m =
                QRegularExpression("<[^>]*" + attribute +
                                   "[^>]*href=\"([^\"]+)\"|<[^>]*href=\"([^\"]+)\"[^>]*" + attribute)
                    .match(q(reply->body));
            return m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
        };
        const QString pageUrl = href("rel=\"alternate\"");
        QCOMPARE(pageUrl, q("http://" + service->hostPort() + "/users/alice/view/" + id + "/"));
        const QString small = href("size=\"XXS\"") + ".jpg";
        const QString medium = href("size=\"M\"") + ".jpg";
        const QString large = href("size=\"XL\"") + ".jpg";
        const QString original = href("size=\"orig\"") + ".jpg";

        auto res = get(QUrl(pageUrl).path().toStdString());
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(q(res->get_header_value("Content-Type")), QString("text/html; charset=utf-8"));
        const QString page = q(res->body);
        QVERIFY(page.contains("<html lang=\"ru\">"));
        QVERIFY(page.contains("<h1>&lt;b&gt;Кот &amp; &apos;пёс&apos;&lt;/b&gt;.jpg</h1>"));
        QVERIFY(!page.contains("<b>"));
        QVERIFY(page.contains("href=\"http://" + q(service->hostPort()) + "/users/alice/album/" +
                              q(albumNumber()) + "/\">Tom &amp; &lt;Jerry&gt;</a>"));
        QVERIFY(!page.contains("<Jerry>"));
        QVERIFY(page.contains("max-width:100%") && page.contains("max-height:85vh")); // fits the window
        for (const QString& link : {pageUrl, small, medium, large, original})
            QVERIFY2(page.contains("value=\"" + link + "\""), qPrintable(link));
        for (const QString& link : {small, medium, large, original}) {
            const QString code = "[url=" + pageUrl + "][img]" + link + "[/img][/url]";
            QVERIFY2(page.contains(">" + code + "</textarea>"), qPrintable(code));
        }
        for (const char* label : {"Ссылка на изображение:", "Маленький:", "Средний:", "Большой:", "Оригинал:",
                                  "Для форума (BBCode)"})
            QVERIFY2(page.contains(QString::fromUtf8(label)), label);
        QVERIFY(!page.contains("<script"));

        // The picture on the page is served.
        const auto shown = QRegularExpression("<img src=\"([^\"]+)\"").match(page).captured(1);
        auto image = get(QUrl(shown).path().toStdString());
        QVERIFY(image);
        QCOMPARE(image->status, 200);
        QCOMPARE(fixtures::decodedImage(image->body).width, 64);

        auto missing = get("/users/alice/view/999999/");
        QVERIFY(missing);
        QCOMPARE(missing->status, 404);
    }

    void albumPageIsAGridOfThumbnails() {
        albumId = service->addAlbum("alice", "Море & <горы>");
        std::vector<std::string> ids;
        for (const char* name : {"one.jpg", "two<.jpg", "three.jpg"})
            ids.push_back(upload(fixtures::encodedImage(400, 300, "jpeg"), name).first);
        auto res = get("/users/alice/album/" + albumNumber() + "/");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        const QString page = q(res->body);
        QVERIFY(page.contains("<h1>Море &amp; &lt;горы&gt;</h1>"));
        QVERIFY(page.contains("alt=\"two&lt;.jpg\""));
        const auto thumbnails =
            QRegularExpression("<a href=\"([^\"]+)\"><img src=\"([^\"]+)\"").globalMatch(page);
        QStringList pages;
        QStringList images;
        for (auto it = thumbnails; it.hasNext();) {
            const auto m = it.next();
            pages << m.captured(1);
            images << m.captured(2);
        }
        QCOMPARE(pages.size(), 3);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            QCOMPARE(pages[int(i)], q("http://" + service->hostPort() + "/users/alice/view/" + ids[i] + "/"));
            auto thumbnail = get(QUrl(images[int(i)]).path().toStdString());
            QVERIFY(thumbnail);
            QCOMPARE(fixtures::decodedImage(thumbnail->body).width, 150);
        }

        const std::string empty = service->addAlbum("alice", "Пусто");
        res = get("/users/alice/album/" + empty.substr(empty.size() - 6) + "/");
        QVERIFY(res);
        QVERIFY(q(res->body).contains("В альбоме пока нет фотографий."));
        res = get("/users/alice/album/999999/");
        QVERIFY(res);
        QCOMPARE(res->status, 404);
    }

    // A request the service will not take is refused from its head, before any of its body is sent; the
    // reply says so and the connection ends.
    void refusedFromTheHeadersAlone_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("authorization");
        QTest::addColumn<QString>("length");
        QTest::addColumn<bool>("expectContinue");
        QTest::addColumn<int>("status");
        QTest::newRow("photo without a token") << "PHOTOS"
                                               << ""
                                               << "1000" << false << 401;
        QTest::newRow("photo with a wrong token") << "PHOTOS"
                                                  << "OAuth 0123456789abcdef0123456789abcdef"
                                                  << "1000" << false << 401;
        QTest::newRow("photo over 2 GiB") << "PHOTOS"
                                          << "TOKEN"
                                          << "2147483649" << false << 413;
        QTest::newRow("photo over 2 GiB, waiting for 100") << "PHOTOS"
                                                           << "TOKEN"
                                                           << "2147483649" << true << 413;
        QTest::newRow("photo without a token, waiting for 100") << "PHOTOS"
                                                                << ""
                                                                << "1000" << true << 401;
        QTest::newRow("album entry over 64 KiB") << "/api/users/alice/albums/"
                                                 << "TOKEN"
                                                 << "65537" << false << 413;
        QTest::newRow("album entry without a token") << "/api/users/alice/albums/"
                                                     << ""
                                                     << "100" << false << 401;
    }
    void refusedFromTheHeadersAlone() {
        QFETCH(QString, path);
        QFETCH(QString, authorization);
        QFETCH(QString, length);
        QFETCH(bool, expectContinue);
        QFETCH(int, status);
        if (path == "PHOTOS")
            path = q(photosPath());
        if (authorization == "TOKEN")
            authorization = q("OAuth " + token);
        service->clearRequests();
        // The connection closes at once; a service that kept it open for a next request would hold it
        // for its keep-alive time of several seconds.
        RawConnection connection(service->port(), 3);
        QVERIFY(connection.connected());
        std::string head = "POST " + path.toStdString() +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + length.toStdString() +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\n";
        if (!authorization.isEmpty())
            head += "Authorization: " + authorization.toStdString() + "\r\n";
        if (expectContinue)
            head += "Expect: 100-continue\r\n";
        QVERIFY(connection.send(head + "\r\n"));
        const std::string reply = connection.receiveAll();
        QVERIFY2(reply.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0, reply.c_str());
        QVERIFY(reply.find("\r\nConnection: close\r\n") != std::string::npos);
        QVERIFY(connection.closed());
        QCOMPARE(service->requests().size(), std::size_t(1));
        QVERIFY(service->photos("alice", "Отпуск").empty());
    }

    // A body sent without a declared length is held to the same limit as it arrives.
    void chunkedPhotoOverTheLimitIsRefused() {
        TestService::Options options;
        options.maxPhotoSize = 100000;
        startService(options);
        httplib::Headers headers = {{"Authorization", "OAuth " + token}};
        const std::string jpeg = fixtures::encodedImage(8, 8, "jpeg");
        const std::string padded = jpeg + std::string(200000, 'x');
        auto res = client().Post(
            photosPath().c_str(), headers,
            [&](std::size_t offset, httplib::DataSink& sink) {
                const std::size_t n = std::min<std::size_t>(16384, padded.size() - offset);
                sink.write(padded.data() + offset, n);
                if (offset + n == padded.size())
                    sink.done();
                return true;
            },
            "image/jpeg");
        // The service may close before the client has sent everything; either way nothing is stored.
        if (res)
            QCOMPARE(res->status, 413);
        QVERIFY(service->photos("alice", "Отпуск").empty());
        auto fits = client().Post(photosPath().c_str(), headers, jpeg, "image/jpeg");
        QVERIFY(fits);
        QCOMPARE(fits->status, 201);
    }

    // The photo size limit is the most a photo request's body may hold: a body of exactly the limit is
    // taken, one byte more is refused, whether its length is declared up front or it comes in chunks, as
    // a form or as the bare image.
    void photoSizeLimitIsTheLargestBodyTaken_data() {
        QTest::addColumn<bool>("form");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("overLimit"); // bytes of the body beyond the limit
        QTest::addColumn<int>("status");
        QTest::newRow("form, declared length, at the limit") << true << false << 0 << 201;
        QTest::newRow("form, declared length, one byte over") << true << false << 1 << 413;
        QTest::newRow("form, chunked, at the limit") << true << true << 0 << 201;
        QTest::newRow("form, chunked, one byte over") << true << true << 1 << 413;
        QTest::newRow("image, declared length, at the limit") << false << false << 0 << 201;
        QTest::newRow("image, declared length, one byte over") << false << false << 1 << 413;
        QTest::newRow("image, chunked, at the limit") << false << true << 0 << 201;
        QTest::newRow("image, chunked, one byte over") << false << true << 1 << 413;
    }
    void photoSizeLimitIsTheLargestBodyTaken() {
        QFETCH(bool, form);
        QFETCH(bool, chunked);
        QFETCH(int, overLimit);
        QFETCH(int, status);
        const std::string jpeg = fixtures::encodedImage(64, 48, "jpeg");
        std::string body = jpeg;
        std::string contentType = "image/jpeg";
        if (form) {
            body = "--kvorbel\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
                   "Content-Type: image/jpeg\r\n\r\n" +
                   jpeg + "\r\n--kvorbel--\r\n";
            contentType = "multipart/form-data; boundary=kvorbel";
        }
        TestService::Options options;
        options.maxPhotoSize = body.size() - std::size_t(overLimit);
        startService(options);
        const httplib::Headers headers = {{"Authorization", "OAuth " + token}};
        // In chunks smaller than the limit, so that only their sum can be over it.
        constexpr std::size_t kChunk = 256;
        auto res = chunked ? client().Post(
                                 photosPath().c_str(), headers,
                                 [&](std::size_t offset, httplib::DataSink& sink) {
                                     const std::size_t n = std::min(kChunk, body.size() - offset);
                                     sink.write(body.data() + offset, n);
                                     if (offset + n == body.size())
                                         sink.done();
                                     return true;
                                 },
                                 contentType)
                           : client().Post(photosPath().c_str(), headers, body, contentType);
        QVERIFY(res);
        QVERIFY2(res->status == status, qPrintable(QString::number(res->status) + " " + q(res->body)));
        const auto photos = service->photos("alice", "Отпуск");
        if (status == 201) {
            QCOMPARE(photos.size(), std::size_t(1));
            QCOMPARE(photos[0].bytes, jpeg);
        } else {
            QVERIFY(photos.empty());
        }
    }

    // 40 connections that dribble a request head a byte every 2 s each hold a worker for as long as they
    // keep sending; other clients' requests are still answered while every one of them is connected.
    void slowClientsDoNotShutOutOthers() {
        constexpr int kSlowClients = 40;
        const std::string dribble = "GET /api/me/ HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        std::vector<std::unique_ptr<RawConnection>> slow;
        for (int i = 0; i < kSlowClients; ++i) {
            slow.push_back(std::make_unique<RawConnection>(service->port()));
            QVERIFY(slow.back()->connected());
            QVERIFY(slow.back()->send(dribble.substr(0, 1)));
        }
        // Stopped and joined when the test returns, also early from a failed check.
        std::jthread sender([&](std::stop_token stop) {
            for (std::size_t at = 1; !stop.stop_requested(); ++at) {
                for (int i = 0; i < 20 && !stop.stop_requested(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const std::string byte(1, at < dribble.size() ? dribble[at] : 'z');
                for (auto& connection : slow)
                    connection->send(byte);
            }
        });
        // Each request is on a connection made after all the slow ones. A service whose workers they all
        // hold would leave it waiting for as long as they keep sending; the client's 20 s read timeout
        // ends that wait with a failure instead.
        for (int round = 0; round < 3; ++round) {
            auto res = client().Get("/api/me/", {{"Authorization", "OAuth " + token}});
            QVERIFY2(res, qPrintable("no reply: " + q(httplib::to_string(res.error()))));
            QCOMPARE(res->status, 200);
        }
        // The slow clients were there all along: none was answered or dropped to make room.
        for (const auto& connection : slow)
            QVERIFY(connection->idle());
    }

    // One line per request, with its true status and size, and never a token: neither the query nor any
    // header is written.
    void accessLogHasOneLinePerRequestAndNoToken() {
        {
            std::lock_guard lock(accessLogMutex);
            accessLog.clear();
        }
        const std::string secret = "0123456789abcdef0123456789abcdef";
        auto res =
            client().Get(("/api/me/?access_token=" + secret).c_str(), {{"Authorization", "OAuth " + token}});
        QVERIFY(res);
        res = client().Get("/api/me/", {{"Authorization", "OAuth " + secret}});
        QVERIFY(res);
        res = grantToBob();
        QVERIFY(res);
        QCOMPARE(res->status, 302);
        res = client().Get("/no/such%0Apage");
        QVERIFY(res);
        const std::string jpeg = fixtures::encodedImage(4, 4, "jpeg");
        const auto [id, reply] = upload(jpeg);
        QVERIFY(!id.empty());
        res = get("/get/alice/" + id + "/orig");
        QVERIFY(res);
        // A line is written once its reply has gone out, which the client may see first.
        QTRY_COMPARE(accessLogSize(), std::size_t(8));
        std::vector<std::string> lines;
        {
            std::lock_guard lock(accessLogMutex);
            lines = accessLog;
        }
        const QStringList expected = {
            "^GET /api/me/ 200 \\d+ \\d+\\.\\dms$",
            "^GET /api/me/ 401 \\d+ \\d+\\.\\dms$",
            "^POST /signin 303 \\d+ \\d+\\.\\dms$",
            "^GET /authorize 200 \\d+ \\d+\\.\\dms$",
            "^POST /authorize/allow 302 \\d+ \\d+\\.\\dms$",
            "^GET /no/such%250Apage 404 10 \\d+\\.\\dms$",
            "^POST " + QRegularExpression::escape(q(photosPath())) + " 201 \\d+ \\d+\\.\\dms$",
            "^GET /get/alice/" + q(id) + "/orig 200 " + QString::number(jpeg.size()) + " \\d+\\.\\dms$"};
        // Requests on separate connections may finish their lines in either order.
        for (const QString& pattern : expected) {
            const auto matches = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return QRegularExpression(pattern).match(q(line)).hasMatch();
            });
            QVERIFY2(matches == 1, qPrintable(pattern));
        }
        for (const std::string& line : lines) {
            QVERIFY(line.find(secret) == std::string::npos);
            QVERIFY(line.find(token) == std::string::npos);
            QVERIFY(line.find("bob") == std::string::npos); // nor a form's login or password
        }
    }

    // Behind a reverse proxy every link and page carries the public address, whatever Host line the
    // proxy passes on.
    void publicAddressIsInEveryLinkAndPage() {
        TestService::Options options;
        options.publicUrl = "https://photos.example.org/";
        startService(options);
        const std::string publicUrl = "https://photos.example.org";
        httplib::Headers headers = {{"Authorization", "OAuth " + token}};
        auto me = client().Get("/api/me/", headers);
        QVERIFY(me);
        QVERIFY(me->body.find("href=\"" + publicUrl + "/api/users/alice/albums/\"") != std::string::npos);
        auto feed = client().Get("/api/users/alice/albums/");
        QVERIFY(feed);
        const auto [id, reply] = upload(fixtures::encodedImage(20, 20, "jpeg"));
        QVERIFY(!id.empty());
        auto page = client().Get(("/users/alice/view/" + id + "/").c_str());
        QVERIFY(page);
        auto allow = grantToBob();
        QVERIFY(allow);
        QCOMPARE(allow->status, 302);
        QVERIFY(allow->get_header_value("Location").rfind(publicUrl + "/oauth/done#access_token=", 0) == 0);
        for (const std::string* body :
             std::initializer_list<const std::string*>{&me->body, &feed->body, &reply->body, &page->body}) {
            const auto links =
                QRegularExpression("(?:href|src|value)=\"(http[^\"]*)\"").globalMatch(q(*body));
            int count = 0;
            for (auto it = links; it.hasNext(); ++count)
                QVERIFY2(it.next().captured(1).startsWith(q(publicUrl + "/")), body->c_str());
            QVERIFY(count > 0);
            QVERIFY(body->find(service->hostPort()) == std::string::npos);
        }
    }

    void listenAddressAndPublicUrlAreChecked_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("publicUrl");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("every interface") << "0.0.0.0"
                                         << "" << true;
        QTest::newRow("https origin") << "127.0.0.1"
                                      << "https://photos.example.org" << true;
        QTest::newRow("with port and path") << "127.0.0.1"
                                            << "https://example.org:8443/photos" << true;
        QTest::newRow("host name") << "localhost"
                                   << "" << false;
        QTest::newRow("other scheme") << "127.0.0.1"
                                      << "ftp://photos.example.org" << false;
        QTest::newRow("no host") << "127.0.0.1"
                                 << "https://" << false;
        QTest::newRow("quote") << "127.0.0.1"
                               << "https://a.org/\"><script>" << false;
        QTest::newRow("blank") << "127.0.0.1"
                               << "https://a b.org" << false;
    }
    void listenAddressAndPublicUrlAreChecked() {
        QFETCH(QString, host);
        QFETCH(QString, publicUrl);
        QFETCH(bool, accepted);
        TestService::Options options;
        options.host = host.toStdString();
        options.publicUrl = publicUrl.toStdString();
        TestService other(options);
        if (!accepted) {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, other.start());
            return;
        }
        other.start();
        httplib::Client c("127.0.0.1", other.port());
        auto res = c.Get("/lastversion.txt");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        other.stop();
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestPhotoServing)
#include "test_photo_serving.moc"
