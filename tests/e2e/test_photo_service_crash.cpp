/*
 * Runs a photo service executable as a separate process, first for its account commands and then
 * as a server that is killed while a photo is still arriving. Both tests work on one temporary
 * data folder, and the second needs the account the first one makes, so their order matters. The
 * crash test stores one whole photo over HTTP, leaves another half sent on a raw socket, kills the
 * process and starts a new one on the same folder. It then compares the files on disk, the album's
 * count and the photo's bytes with what was there before.
 */
#include "image_fixtures.h"
#include "test_outcome.h"

#include <httplib.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The rivazu-veror executable: its administration commands, and what a crash in the middle of an upload
// leaves behind once it starts again on the same data folder.
class TestPhotoServiceCrash : public QObject {
    Q_OBJECT

    QTemporaryDir data;
    const QString program = QStringLiteral(KVORBEL_BINARY_DIR "/rivazu-veror/rivazu-veror");

    // An exit code of -1 marks a run that crashed, so it matches neither the 0 nor the 1 the tests
    // expect.
    struct Outcome {
        int exitCode = -1;
        QString output;
    };

    Outcome administer(const QStringList& arguments, const QByteArray& input = {}) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, QStringList{"--data", data.path()} + arguments);
        process.write(input);
        // Ends the child's standard input, so a command reading it gets end of file instead of
        // waiting for more.
        process.closeWriteChannel();
        process.waitForFinished(60000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAll())};
    }

    // Starts the service on a free port and returns the port, 0 when it did not come up.
    static int start(QProcess& service, const QString& program, const QString& dataDir) {
        service.start(program, {"--port", "0", "--data", dataDir});
        QElapsedTimer timer;
        timer.start();
        QByteArray out;
        while (timer.elapsed() < 30000 && service.state() != QProcess::NotRunning) {
            service.waitForReadyRead(1000);
            // Output is gathered across reads, since the awaited line may arrive in pieces.
            out += service.readAllStandardOutput();
            const auto match = QRegularExpression("listening on http://127\\.0\\.0\\.1:(\\d+)/").match(out);
            if (match.hasMatch())
                return match.captured(1).toInt();
        }
        return 0;
    }

    // Names are sorted and include unfinished uploads, so a comparison with the full list also
    // catches leftovers.
    QStringList photoFiles() const {
        return QDir(data.filePath("photos")).entryList(QDir::Files, QDir::Name);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(data.isValid()); }

    void administratorMakesAccountsAndTokens() {
        QCOMPARE(administer({"--add-account", "kim"}, "kim's password\n").exitCode, 0);
        const Outcome again = administer({"--add-account", "kim"}, "another password\n");
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.output.contains("already exists"), qPrintable(again.output));
        QCOMPARE(administer({"--add-account", "lee"}, "short\n").exitCode, 1);
        // The password is long enough here, so the refusal has to come from the name.
        QCOMPARE(administer({"--add-account", "../lee"}, "long enough\n").exitCode, 1);

        const Outcome token = administer({"--issue-token", "kim"});
        QCOMPARE(token.exitCode, 0);
        // Error output is merged in, so the anchored pattern also fails if a warning is printed
        // before the token.
        QVERIFY2(QRegularExpression("^[a-z0-9]{32}\n$").match(token.output).hasMatch(),
                 qPrintable(token.output));
        QCOMPARE(administer({"--issue-token", "nobody"}).exitCode, 1);
    }

    void killedInTheMiddleOfAnUploadLeavesNothingBehind() {
        const std::string token = administer({"--issue-token", "kim"}).output.trimmed().toStdString();
        QCOMPARE(token.size(), std::size_t(32));
        const httplib::Headers auth = {{"Authorization", "OAuth " + token}};

        QProcess service;
        const int port = start(service, program, data.path());
        QVERIFY(port > 0);
        httplib::Client client("127.0.0.1", port);
        auto album = client.Post("/api/users/kim/albums/", auth,
                                 "<entry xmlns=\"http://www.w3.org/2005/Atom\"><title>Crash</title></entry>",
                                 "application/atom+xml");
        QVERIFY(album);
        QCOMPARE(album->status, 201);
        // Takes the six characters before the last one of Location: an address ending in "123456/"
        // gives "123456". It needs at least seven characters, or substr throws.
        const std::string photosPath =
            "/api/users/kim/album/" +
            album->get_header_value("Location").substr(album->get_header_value("Location").size() - 7, 6) +
            "/photos/";
        const std::string jpeg = fixtures::encodedImage(6, 4, "jpeg");
        httplib::MultipartFormDataItems items = {{"image", jpeg, "kept.jpg", "image/jpeg"}};
        auto kept = client.Post(photosPath.c_str(), auth, items);
        QVERIFY(kept);
        QCOMPARE(kept->status, 201);
        QCOMPARE(photoFiles().size(), 1);
        const QString keptFile = photoFiles().at(0);

        // A slow upload: the headers and part of the body, then nothing.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string partHead =
            "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"cut.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n";
        // The declared length covers 4 MiB of image, but only 256 KiB follow, so the service is
        // left waiting for the rest when it is killed.
        const std::string head = "POST " + photosPath +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: OAuth " + token +
                                 "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                                 std::to_string(partHead.size() + 4 * 1024 * 1024) + "\r\n\r\n" + partHead +
                                 std::string(256 * 1024, 'x');
        // MSG_NOSIGNAL turns a connection closed by the service into a failed comparison instead
        // of a SIGPIPE that would end the test.
        QCOMPARE(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        // Waits for bytes in the file, not just its name, so the kill lands in the middle of
        // writing. The size is checked first, as at(0) needs an entry.
        QTRY_VERIFY_WITH_TIMEOUT(
            photoFiles().filter(".part").size() == 1 &&
                QFileInfo(data.filePath("photos/" + photoFiles().filter(".part").at(0))).size() > 0,
            20000);

        service.kill(); // SIGKILL: no chance to tidy up
        QVERIFY(service.waitForFinished(10000));
        ::close(fd);
        // Shows the partial file outlived the kill, so its absence later is the work of the
        // restart.
        QCOMPARE(photoFiles().filter(".part").size(), 1);
        // What a crash between making a photo's file durable and committing its record leaves.
        QFile orphan(data.filePath("photos/1000999.jpg"));
        QVERIFY(orphan.open(QIODevice::WriteOnly));
        orphan.close();

        QProcess restarted;
        const int newPort = start(restarted, program, data.path());
        QVERIFY(newPort > 0);
        // Both the partial file and the orphan must be gone, and the finished photo must remain.
        QCOMPARE(photoFiles(), QStringList{keptFile});
        httplib::Client again("127.0.0.1", newPort);
        auto feed = again.Get("/api/users/kim/albums/", auth); // the owner's view has the count
        QVERIFY(feed);
        QVERIFY2(feed->body.find("<f:image-count value=\"1\"/>") != std::string::npos, feed->body.c_str());
        // Dropping the four characters of ".jpg" from the file name leaves the photo's id.
        auto image = again.Get(("/get/kim/" + keptFile.chopped(4).toStdString() + "/orig").c_str());
        QVERIFY(image);
        QCOMPARE(image->body, jpeg);
        auto retried = again.Post(photosPath.c_str(), auth, items);
        QVERIFY(retried);
        QCOMPARE(retried->status, 201);
        // The second upload of the same bytes gets a file of its own beside the first.
        QCOMPARE(photoFiles().size(), 2);
        restarted.terminate();
        QVERIFY(restarted.waitForFinished(10000));
    }
};

KVORBEL_TEST_MAIN(TestPhotoServiceCrash)
#include "test_photo_service_crash.moc"
