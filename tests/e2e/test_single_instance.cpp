#include "app/instance_channel.h"
#include "core/settings_store.h"
#include "photo_service.h"
#include "test_outcome.h"
#include "upload/transliterate.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

#include <sys/stat.h>

using namespace kvorbel;

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The program as built, copied into a folder of its own with a token, the service's address
// and a quick-upload album, started with `arguments` in the runtime folder `runtime`.
struct Program {
    QTemporaryDir folder;
    QString dir = folder.path() + QLatin1Char('/');
    QString path = dir + QStringLiteral("kvorbel");

    bool install(const photoservice::PhotoService& service, const std::string& token) {
        return folder.isValid() && QFile::copy(QStringLiteral(KVORBEL_BINARY_DIR "/kvorbel"), path) &&
               QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
               writeFile(dir + QStringLiteral("token"), QByteArray::fromStdString(token)) &&
               writeFile(dir + QStringLiteral("config.ini"),
                         "[Options]\r\nFastAlbum=Trip\r\nServer=" +
                             QByteArray::fromStdString(service.hostPort()) + "\r\n");
    }
};

void startIn(QProcess& process, const QString& runtime, const QString& program,
             const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A second start with two files hands them to the program already running and ends at
    // once; the running program, with a quick-upload album set, sends both.
    void secondStartHandsItsFilesToTheFirst() {
        photoservice::PhotoService service;
        service.start();
        const std::string token = service.createAccount("traveller");
        Program first;
        QVERIFY(first.install(service, token));
        QTemporaryDir runtime;
        QTemporaryDir files;
        QVERIFY(runtime.isValid() && files.isValid());
        QStringList sent = {files.filePath(QStringLiteral("Фото с отпуска.jpg")),
                            files.filePath(QStringLiteral("second.png"))};
        for (const QString& path : sent) {
            QImage picture(32, 24, QImage::Format_RGB32);
            picture.fill(Qt::darkGreen);
            QVERIFY(picture.save(path));
        }

        QProcess running;
        startIn(running, runtime.path(), first.path, {});
        QVERIFY2(running.waitForStarted(10000), qPrintable(running.errorString()));
        const QString socket = runtime.path() + QStringLiteral("/kvorbel-%1.socket").arg(::geteuid());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 20000);
        // Only its user may reach it.
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(socket).constData(), &info), 0);
        QCOMPARE(info.st_mode & (S_IRWXG | S_IRWXO), mode_t(0));

        // The second start: a copy elsewhere, given relative paths from the files' folder.
        Program second;
        QVERIFY(second.install(service, token));
        QProcess handing;
        handing.setWorkingDirectory(files.path());
        startIn(handing, runtime.path(), second.path,
                {QStringLiteral("Фото с отпуска.jpg"), QStringLiteral("./second.png")});
        QVERIFY(handing.waitForFinished(20000));
        QCOMPARE(handing.exitStatus(), QProcess::NormalExit);
        QCOMPARE(handing.exitCode(), 0);

        QDeadlineTimer deadline(30000);
        // The run remembers its album as its last step.
        while (!deadline.hasExpired() &&
               readSetting(first.dir, QStringLiteral("LastAlbum"), QString()).isEmpty() &&
               running.state() == QProcess::Running)
            QTest::qWait(100);
        const bool stillRunning = running.state() == QProcess::Running;
        running.terminate();
        running.waitForFinished(10000);
        QVERIFY2(stillRunning, running.readAll().constData());

        const auto photos = service.photos("traveller", "Trip");
        QCOMPARE(photos.size(), size_t(2));
        QCOMPARE(QString::fromStdString(photos[0].filename),
                 transliterate(QStringLiteral("Фото с отпуска.jpg")));
        QCOMPARE(QString::fromStdString(photos[1].filename), QStringLiteral("second.png"));
        // The second copy never ran a program of its own: it wrote nothing beside itself.
        QCOMPARE(readSetting(second.dir, QStringLiteral("LastAlbum"), QString()), QString());
        QCOMPARE(readSetting(first.dir, QStringLiteral("LastAlbum"), QString()), QStringLiteral("Trip"));
    }

    // The channel's own rules: nothing listens, so nothing is handed over; a listener that is
    // not the program gets no answer it understands; a stale socket file is replaced.
    void channel() {
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        const QString path = runtime.filePath(QStringLiteral("kvorbel.socket"));
        QVERIFY(!handToRunningProgram(path, {QStringLiteral("/a.jpg")}, 1000));

        {
            // Something else listens there and never answers.
            QLocalServer stranger;
            QVERIFY(stranger.listen(path));
            QVERIFY(!handToRunningProgram(path, {QStringLiteral("/a.jpg")}, 1000));
        }

        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        InstanceServer server;
        QVERIFY(server.listen(path));
        QSignalSpy received(&server, &InstanceServer::filesReceived);
        const QStringList files = {QStringLiteral("/x/Фото с отпуска.jpg"),
                                   QStringLiteral("/x/a\nb $`'\".png")};
        // The sender waits for the answer, so it runs beside the listener's event loop.
        std::atomic<bool> handed{false};
        std::thread sender([&] { handed = handToRunningProgram(path, files, 5000); });
        const auto joinSender = qScopeGuard([&] { sender.join(); });
        QTRY_COMPARE(received.size(), 1);
        QTRY_VERIFY(handed.load());
        QCOMPARE(received.first().first().toStringList(), files);

        // A message of another program is turned away.
        QLocalSocket socket;
        socket.connectToServer(path);
        QVERIFY(socket.waitForConnected(2000));
        socket.write(QByteArray("\x00\x00\x00\x08garbage!", 12));
        QTRY_VERIFY(socket.state() == QLocalSocket::UnconnectedState);
        QCOMPARE(received.size(), 1);
    }
};

KVORBEL_TEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
