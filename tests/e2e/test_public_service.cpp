/*
 * Runs two real processes against each other, a photo service and the desktop program, and then
 * checks the result over HTTP as a browser would. An account and album are first created in a
 * temporary data directory, which the service process then opens on a port picked by freePort().
 * The program uploads one picture, and its saved LastAlbum setting is the signal that the upload
 * is done. From there each request depends on the one before: the album page yields the photo
 * page, which yields the links to the original and the medium image. The service's log is read
 * last, after the process has ended.
 */
#include "core/settings_store.h"
#include "program_copy.h"
#include "test_outcome.h"
#include "test_service.h"

#include <httplib.h>

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kvorbel;

namespace {

// A loopback port that nothing listens on at the moment.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and bind() lets the kernel choose an unused port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname() overwrites address with the port the kernel chose; a failed socket() also ends
    // up here, since bind() then fails.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    // The port is stored in network byte order. 0 reports failure, which the caller rejects.
    return bound ? ntohs(address.sin_port) : 0;
}

} // namespace

// The rivazu-veror executable run as on a server, with a data directory, a listen address and a public
// address, and the program pointed at it by the Server key of its config.ini: a quick upload lands in
// the album, and the service's pages give the photo's links at the public address.
class TestPublicService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void programUploadsToAServiceWithAPublicAddress() {
        const QString binaries = QStringLiteral(KVORBEL_BINARY_DIR);
        // The folders are declared before the processes, so on an early return from a failed check
        // the QProcess destructors end the children before the folders are deleted.
        QTemporaryDir data;
        QTemporaryDir programDir;
        QTemporaryDir files;
        QVERIFY(data.isValid() && programDir.isValid() && files.isValid());

        // The account and its album, made through the service's own API in the data directory.
        std::string token;
        std::string albumNumber;
        std::string albumPage;
        {
            // The inner scope destroys this instance before the service process opens the same
            // data directory; only the three strings outlive it.
            photoservice::TestService::Options options;
            options.dataDir = data.path().toStdString();
            photoservice::TestService setup(options);
            token = setup.createAccount("traveller");
            const std::string albumId = setup.addAlbum("traveller", "Отпуск");
            // The last six characters of the id are the number that appears in the upload's
            // request path, matched in the log at the end.
            albumNumber = albumId.substr(albumId.size() - 6);
            albumPage = setup.albumPagePath(albumId);
        }

        const int port = freePort();
        QVERIFY(port > 0);
        const QString publicUrl = QStringLiteral("http://localhost:%1").arg(port);
        QProcess service;
        service.start(binaries + QStringLiteral("/rivazu-veror/rivazu-veror"),
                      {QStringLiteral("--data"), data.path(), QStringLiteral("--listen"),
                       QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--public-url"), publicUrl});
        QVERIFY(service.waitForStarted(10000));
        QByteArray announced;
        // Output can arrive in pieces, so each poll appends to announced and a phrase split
        // between two reads is still found.
        QTRY_VERIFY2_WITH_TIMEOUT((announced += service.readAllStandardOutput()).contains("listening on"),
                                  service.readAllStandardError().constData(), 10000);

        const QString dir = programDir.path() + QLatin1Char('/');
        // FastAlbum is given as raw single bytes, not UTF-8, and the program must read them as the
        // album name compared with LastAlbum below.
        QVERIFY(testsupport::placeProgram(dir, QByteArray::fromStdString(token),
                                          "[Options]\r\nServer=localhost:" + QByteArray::number(port) +
                                              "\r\nFastAlbum=\xCE\xF2\xEF\xF3\xF1\xEA\r\n"));
        const QString program = dir + QStringLiteral("kvorbel");
        QImage image(QSize(640, 480), QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        const QString photoPath = files.path() + QStringLiteral("/Море.jpg");
        QVERIFY(image.save(photoPath, "JPEG"));

        QProcess kvorbel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        kvorbel.setProcessEnvironment(environment);
        kvorbel.start(program, {photoPath});
        QVERIFY2(kvorbel.waitForStarted(10000), qPrintable(kvorbel.errorString()));
        QDeadlineTimer deadline(30000);
        QString lastAlbum;
        // qWait() runs the event loop, which keeps state() current. The setting is read after the
        // wait, so a value written just before the program exits is still seen.
        while (!deadline.hasExpired() && kvorbel.state() == QProcess::Running && lastAlbum.isEmpty()) {
            QTest::qWait(100);
            lastAlbum = readSetting(dir, QStringLiteral("LastAlbum"), QString());
        }
        kvorbel.kill();
        kvorbel.waitForFinished(10000);
        QCOMPARE(lastAlbum, QStringLiteral("Отпуск"));

        // The album page shows the photo; its page gives every link at the public address.
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(20, 0);
        auto album = client.Get(albumPage.c_str());
        QVERIFY(album);
        QCOMPARE(album->status, 200);
        const auto pageLink =
            QRegularExpression("<a href=\"([^\"]+)\"><img").match(QString::fromStdString(album->body));
        QVERIFY(pageLink.hasMatch());
        QVERIFY(pageLink.captured(1).startsWith(publicUrl + QStringLiteral("/users/traveller/view/")));
        // Only the link's path is requested, through the client already connected to 127.0.0.1.
        auto page = client.Get(QUrl(pageLink.captured(1)).path().toStdString().c_str());
        QVERIFY(page);
        const QString html = QString::fromStdString(page->body);
        // The Cyrillic file name Море.jpg is shown transliterated.
        QVERIFY(html.contains(QStringLiteral("<h1>More.jpg</h1>")));
        const auto original = QRegularExpression("id=\"original\" readonly value=\"([^\"]+)\"").match(html);
        QVERIFY(original.captured(1).startsWith(publicUrl + QStringLiteral("/get/traveller/")));
        auto bytes = client.Get(QUrl(original.captured(1)).path().toStdString().c_str());
        QVERIFY(bytes);
        QFile sent(photoPath);
        QVERIFY(sent.open(QIODevice::ReadOnly));
        // The original must come back byte for byte, not re-encoded.
        QCOMPARE(QByteArray::fromStdString(bytes->body), sent.readAll());
        const auto medium = QRegularExpression("id=\"medium\" readonly value=\"([^\"]+)\"").match(html);
        auto rendition = client.Get(QUrl(medium.captured(1)).path().toStdString().c_str());
        QVERIFY(rendition);
        QImage shown;
        QVERIFY(shown.loadFromData(QByteArray::fromStdString(rendition->body), "JPEG"));
        // 640x480 scaled to a width of 300 keeps its proportions: 480 * 300 / 640 = 225.
        QCOMPARE(shown.size(), QSize(300, 225));

        // Its access log names every request and never the token.
        service.terminate();
        QVERIFY(service.waitForFinished(10000));
        // Read only after the process has exited, so the log is complete.
        const QByteArray log = service.readAllStandardError();
        const QByteArray upload = QByteArray("POST /api/users/traveller/album/") + albumNumber.c_str() +
                                  QByteArray("/photos/ 201 ");
        QVERIFY2(log.contains(upload), log.constData());
        QVERIFY(!log.contains(QByteArray::fromStdString(token)));
    }
};

KVORBEL_TEST_MAIN(TestPublicService)
#include "test_public_service.moc"
