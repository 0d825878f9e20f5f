#include "image_fixtures.h"
#include "loopback_connection.h"
#include "store.h"
#include "test_outcome.h"
#include "test_service.h"

#include <httplib.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

using photoservice::TestService;

namespace {

constexpr const char* kAtomNs = "http://www.w3.org/2005/Atom";

std::string uploadHead(const std::string& login, const std::string& album, const std::string& token,
                       const std::string& framing) {
    return "POST /api/users/" + login + "/album/" + album +
           "/photos/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: OAuth " + token +
           "\r\nContent-Type: image/jpeg\r\nSlug: p.jpg\r\n" + framing + "\r\n";
}

// The files of a folder, by name.
QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// Holds an exclusive flock on a file, as an uploading process does on the file it writes.
class HeldLock {
public:
    explicit HeldLock(const QString& path) : fd_(::open(QFile::encodeName(path).constData(), O_RDONLY)) {
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool locked() const { return locked_; }
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool locked_ = false;
};

std::string albumNumber(const std::string& albumId) {
    return albumId.substr(albumId.size() - 6);
}

} // namespace

// The limits the photo service holds its accounts and its clients to: each account's storage quota, the
// files of uploads in progress that a second process sharing the data folder leaves alone at its start,
// and the XML of posted entries, read by Expat without document types or entities.
class TestServiceLimits : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    int folders = 0;

    TestService::Options optionsInNewFolder() {
        TestService::Options options;
        options.dataDir = dir.filePath(QString("data%1").arg(++folders)).toStdString();
        options.keepPhotoBytes = false;
        return options;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir.isValid()); }

    // Two photos fit dave's quota and a third does not; it is refused from its head when its length is
    // declared (the body never sent) and while it arrives when it is not. Erin's quota is her own.
    void quotaHoldsEachAccount_data() {
        QTest::addColumn<QString>("framing");
        QTest::newRow("declared length") << "declared";
        QTest::newRow("declared length, 100-continue") << "expect";
        QTest::newRow("chunked") << "chunked";
    }
    void quotaHoldsEachAccount() {
        QFETCH(QString, framing);
        const std::string jpeg = fixtures::encodedImage(64, 48, "jpeg");
        TestService::Options options = optionsInNewFolder();
        options.quotaBytes = 2 * jpeg.size() + jpeg.size() / 2;
        TestService service(options);
        service.start();
        const std::string dave = service.createAccount("dave");
        const std::string erin = service.createAccount("erin");
        const std::string daveAlbum = service.addAlbum("dave", "D");
        const std::string erinAlbum = service.addAlbum("erin", "E");

        const std::string length = "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
        // The whole photo, with the row's framing (a declared length sends the body right behind the head).
        const auto uploadWhole = [&](const std::string& login, const std::string& album,
                                     const std::string& token) {
            LoopbackConnection c(service.port());
            const std::string head = uploadHead(
                login, albumNumber(album), token,
                framing == "chunked" ? "Transfer-Encoding: chunked\r\n"
                                     : length + (framing == "expect" ? "Expect: 100-continue\r\n" : ""));
            c.send(head + (framing == "chunked"    ? chunkedBody(jpeg, 300)
                           : framing == "declared" ? jpeg
                                                   : std::string()));
            auto reply = c.receive();
            if (reply.status == 100) {
                c.send(jpeg);
                reply = c.receive();
            }
            return reply;
        };

        for (int i = 0; i < 2; ++i) {
            const auto stored = uploadWhole("dave", daveAlbum, dave);
            QVERIFY2(stored.status == 201, (stored.head + stored.body).c_str());
        }

        // The third: a declared length is refused from the head alone, the body never sent (a service that
        // waited for it would leave the reply's ten-second read empty); a chunked body is refused once what
        // arrived passes what the quota leaves.
        LoopbackConnection c(service.port());
        if (framing == "chunked")
            c.send(uploadHead("dave", albumNumber(daveAlbum), dave, "Transfer-Encoding: chunked\r\n") +
                   chunkedBody(jpeg, 300));
        else
            c.send(uploadHead("dave", albumNumber(daveAlbum), dave,
                              length + (framing == "expect" ? "Expect: 100-continue\r\n" : "")));
        const auto refused = c.receive();
        QCOMPARE(refused.status, 413);
        const std::string quotaText = "quota of " + std::to_string(options.quotaBytes) + " bytes";
        // The refusal of a head that waits for "100 Continue" comes without its text from the server's
        // wiring; the status is what such a client sees.
        if (framing != "expect")
            QVERIFY2(refused.body.find(quotaText) != std::string::npos &&
                         refused.body.find("\"dave\"") != std::string::npos,
                     (refused.head + refused.body).c_str());
        QCOMPARE(service.albumPhotos(daveAlbum).size(), std::size_t(2));
        // Nothing of the refused upload stays in the folder: the two photos only.
        QCOMPARE(filesIn(QString::fromStdString(options.dataDir + "/photos")).size(), 2);

        const auto erinsOwn = uploadWhole("erin", erinAlbum, erin);
        QVERIFY2(erinsOwn.status == 201, (erinsOwn.head + erinsOwn.body).c_str());
        QCOMPARE(service.albumPhotos(erinAlbum).size(), std::size_t(1));
    }

    // What the start-up sweep does with each kind of file it finds in the photo folder: crash leftovers go,
    // files another process holds locked stay, and go at a later start once their lock is gone.
    void startUpSweep_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("keptOnceUnlocked");
        QTest::newRow("upload cut off by a crash") << "upload-leftover.part" << false << false << false;
        QTest::newRow("upload in progress") << "upload-running.part" << true << true << false;
        QTest::newRow("photo file without a record") << "9000001.jpg" << false << false << false;
        QTest::newRow("photo file whose record is being committed") << "9000002.jpg" << true << true << false;
        QTest::newRow("not a file of an upload") << "notes.txt" << false << true << true;
    }
    void startUpSweep() {
        QFETCH(QString, name);
        QFETCH(bool, locked);
        QFETCH(bool, kept);
        QFETCH(bool, keptOnceUnlocked);
        const TestService::Options options = optionsInNewFolder();
        const QString photos = QString::fromStdString(options.dataDir) + "/photos";
        QVERIFY(QDir().mkpath(photos));
        const QString file = photos + "/" + name;
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("\xff\xd8 partial");
        }
        HeldLock lock(file);
        if (locked)
            QVERIFY(lock.locked());
        else
            lock.release();
        {
            TestService service(options);
            service.start();
            QCOMPARE(QFile::exists(file), kept);
        }
        lock.release();
        TestService later(options);
        later.start();
        QCOMPARE(QFile::exists(file), keptOnceUnlocked);
    }

    // The caches' hidden temporaries carry no lock: one a crash left behind goes by its age, while a fresh
    // one, which may be another process's write in progress, stays. A finished rendition or public copy
    // stays while its photo's record does, and goes without it (a delete that a crash cut short).
    void cacheTemporariesSweep_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("ageMinutes");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("kept");
        QTest::newRow("rendition temporary left by a crash") << "renditions"
                                                             << ".7-M.jpg.a1B2c3" << 90 << true << false;
        QTest::newRow("rendition temporary being written") << "renditions"
                                                           << ".7-M.jpg.d4E5f6" << 1 << true << true;
        QTest::newRow("old finished rendition") << "renditions"
                                                << "7-M.jpg" << 90 << true << true;
        QTest::newRow("rendition of a deleted photo") << "renditions"
                                                      << "7-M.jpg" << 1 << false << false;
        QTest::newRow("public original temporary left by a crash") << "public-originals"
                                                                   << ".7.4242-0.part" << 90 << true << false;
        QTest::newRow("public original temporary being written") << "public-originals"
                                                                 << ".7.4242-1.part" << 1 << true << true;
        QTest::newRow("old finished public original") << "public-originals"
                                                      << "7" << 90 << true << true;
        QTest::newRow("public original of a deleted photo") << "public-originals"
                                                            << "7" << 1 << false << false;
    }
    void cacheTemporariesSweep() {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(int, ageMinutes);
        QFETCH(bool, recorded);
        QFETCH(bool, kept);
        const TestService::Options options = optionsInNewFolder();
        const QString dir = QString::fromStdString(options.dataDir) + "/" + folder;
        QVERIFY(QDir().mkpath(dir));
        if (recorded) {
            // Photo 7's record, as an earlier run of the service left it.
            auto store = photoservice::openSqliteStore(options.dataDir + "/veror.sqlite3");
            QVERIFY(store->addAccount("dave", "", 1));
            photoservice::PhotoRecord photo;
            photo.login = "dave";
            photo.albumNumber = store->addAlbum("dave", "Album", "", 1).number;
            photo.photo.id = "7";
            photo.photo.filename = "a.jpg";
            photo.photo.contentType = "image/jpeg";
            QVERIFY(store->addPhoto(photo));
        }
        const QString file = dir + "/" + name;
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("\xff\xd8 partial");
            QVERIFY(f.flush()); // written before its time is set back, or the write would move it on
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-60 * ageMinutes),
                                  QFileDevice::FileModificationTime));
        }
        TestService service(options);
        service.start();
        QCOMPARE(QFile::exists(file), kept);
    }

    // Two services on one SQLite data folder, as two processes on one machine: an upload that is under way
    // in the first survives the second's start and completes, and the second serves the photo.
    void uploadInProgressSurvivesAnotherStart() {
        const TestService::Options options = optionsInNewFolder();
        const QString photos = QString::fromStdString(options.dataDir) + "/photos";
        const std::string jpeg = fixtures::encodedImage(64, 48, "jpeg");
        TestService first(options);
        first.start();
        const std::string token = first.createAccount("dave");
        const std::string album = first.addAlbum("dave", "Shared");

        LoopbackConnection c(first.port());
        QVERIFY(c.connected());
        const std::size_t half = jpeg.size() / 2;
        QVERIFY(c.send(uploadHead("dave", albumNumber(album), token,
                                  "Content-Length: " + std::to_string(jpeg.size()) + "\r\n") +
                       jpeg.substr(0, half)));
        // The first half is on the disk once the file has that many bytes.
        QString part;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QString& f : filesIn(photos))
                    if (f.endsWith(".part") && QFileInfo(photos + "/" + f).size() >= qint64(half))
                        part = f;
                return !part.isEmpty();
            }(),
            10000); // the upload's first half reaching the disk

        TestService second(options);
        second.start();
        QVERIFY2(QFile::exists(photos + "/" + part),
                 "the second start removed the first's upload in progress");

        QVERIFY(c.send(jpeg.substr(half)));
        const auto reply = c.receive();
        QVERIFY2(reply.status == 201, (reply.head + reply.body).c_str());
        const auto stored = second.albumPhotos(album);
        QCOMPARE(stored.size(), std::size_t(1));
        httplib::Client client("127.0.0.1", second.port());
        const auto image = client.Get(("/get/dave/" + stored[0].id + "/orig").c_str());
        QVERIFY(image);
        QCOMPARE(image->status, 200);
        QCOMPARE(image->body.size(), jpeg.size());
        // A third start keeps the finished photo, whose record is there.
        TestService third(options);
        third.start();
        QVERIFY(QFile::exists(photos + "/" + QString::fromStdString(stored[0].id) + ".jpg"));
    }

    // Posted album entries: well-formed ones make an album whose texts come back escaped; anything that is
    // not well-formed, namespace-well-formed UTF-8 XML without a document type is refused and makes none.
    void albumEntryXml_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("title"); // as the reply must carry it, escaped

        const QByteArray open = QByteArray("<entry xmlns=\"") + kAtomNs + "\">";
        QTest::newRow("well-formed") << open + "<title>Лето</title><summary>s</summary></entry>" << 201
                                     << QByteArray("<title>Лето</title>");
        QTest::newRow("hostile texts, references")
            << open + "<title>&quot;&lt;b&#x41;&#66;&amp;</title></entry>" << 201
            << QByteArray("<title>&quot;&lt;bAB&amp;</title>");
        QTest::newRow("prefixed, declaration, CDATA")
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a:entry xmlns:a=\"") + kAtomNs +
                   "\"><a:title><![CDATA[\"<x>]]></a:title></a:entry>"
            << 201 << QByteArray("<title>&quot;&lt;x&gt;</title>");

        QTest::newRow("unclosed tag") << open + "<title>T</title>" << 400 << QByteArray();
        QTest::newRow("unclosed inner tag") << open + "<title>T</entry>" << 400 << QByteArray();
        QTest::newRow("mismatched tags") << open + "<title>T</summary></entry>" << 400 << QByteArray();
        QTest::newRow("two roots") << open + "<title>T</title></entry>" + open + "</entry>" << 400
                                   << QByteArray();
        QTest::newRow("text after the root") << open + "<title>T</title></entry>junk" << 400 << QByteArray();
        QTest::newRow("undefined entity") << open + "<title>&nbsp;</title></entry>" << 400 << QByteArray();
        QTest::newRow("bare ampersand") << open + "<title>a & b</title></entry>" << 400 << QByteArray();
        QTest::newRow("character reference to NUL")
            << open + "<title>&#0;</title></entry>" << 400 << QByteArray();
        QTest::newRow("character reference to a surrogate")
            << open + "<title>&#xD800;</title></entry>" << 400 << QByteArray();
        QTest::newRow("billion laughs")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE entry [<!ENTITY a \"ha\">"
                          "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
                          "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                          "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e "
                          "\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                          "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g "
                          "\"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
                          "]>") +
                   open + "<title>&g;</title></entry>"
            << 400 << QByteArray();
        QTest::newRow("external entity")
            << QByteArray("<!DOCTYPE entry [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>") + open +
                   "<title>&x;</title></entry>"
            << 400 << QByteArray();
        QTest::newRow("document type without entities")
            << QByteArray("<!DOCTYPE entry>") + open + "<title>T</title></entry>" << 400 << QByteArray();
        QTest::newRow("undeclared prefix") << open + "<x:title>T</x:title></entry>" << 400 << QByteArray();
        QTest::newRow("undeclared attribute prefix")
            << open + "<title x:a=\"1\">T</title></entry>" << 400 << QByteArray();
        QTest::newRow("invalid UTF-8") << open + "<title>\xC3\x28</title></entry>" << 400 << QByteArray();
        QTest::newRow("overlong UTF-8") << open + "<title>\xC0\xBC</title></entry>" << 400 << QByteArray();
        QTest::newRow("UTF-8 of a surrogate")
            << open + "<title>\xED\xA0\x80</title></entry>" << 400 << QByteArray();
        QTest::newRow("Latin-1 declared") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>") +
                                                 open + "<title>caf\xE9</title></entry>"
                                          << 400 << QByteArray();
        QTest::newRow("NUL byte") << open + QByteArray("<title>a\0b</title></entry>", 26) << 400
                                  << QByteArray();
        QTest::newRow("empty") << QByteArray() << 400 << QByteArray();
        QByteArray deep = open;
        for (int i = 0; i < 300; ++i)
            deep += "<x>";
        for (int i = 0; i < 300; ++i)
            deep += "</x>";
        QTest::newRow("nested 300 deep") << deep + "<title>T</title></entry>" << 400 << QByteArray();
    }
    void albumEntryXml() {
        QFETCH(QByteArray, entry);
        QFETCH(int, status);
        QFETCH(QByteArray, title);
        TestService service;
        service.start();
        const std::string token = service.createAccount("dave");
        httplib::Client client("127.0.0.1", service.port());
        const auto reply =
            client.Post("/api/users/dave/albums/", {{"Authorization", "OAuth " + token}}, entry.toStdString(),
                        "application/atom+xml; charset=utf-8; type=entry");
        QVERIFY(reply);
        QVERIFY2(reply->status == status, reply->body.c_str());
        if (status == 201) {
            QVERIFY2(reply->body.find(title.toStdString()) != std::string::npos, reply->body.c_str());
            QCOMPARE(service.albumTitles("dave").size(), std::size_t(1));
        } else {
            QVERIFY2(reply->body.find("well-formed") != std::string::npos, reply->body.c_str());
            QCOMPARE(service.albumTitles("dave").size(), std::size_t(0));
        }
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestServiceLimits)
#include "test_service_limits.moc"
