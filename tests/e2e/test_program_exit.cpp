#include "test_outcome.h"
#include "test_service.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList stagingFolders(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral(".staging-*")}, QDir::AllEntries | QDir::Hidden);
}

} // namespace

// The program as built, run as a user runs it: whatever it is doing, asking it to end (the
// desktop sends SIGTERM, which closes the main window) ends the process within about a second,
// with nothing left behind and nothing saved after the request.
class TestProgramExit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void endsWhateverItDoes_data() {
        QTest::addColumn<QString>("doing");
        QTest::newRow("uploading to a service that stopped answering") << "upload";
        QTest::newRow("started with a named pipe as its file") << "fifo";
    }
    void endsWhateverItDoes() {
        QFETCH(QString, doing);
        photoservice::TestService service;
        service.start();
        const std::string token = service.createAccount("traveller");
        photoservice::Fault silent;
        silent.delayMs = 60000;
        silent.method = "POST";
        service.setFault("/api/users/traveller/album/", silent);

        QTemporaryDir programDir;
        QTemporaryDir files;
        QVERIFY(programDir.isValid() && files.isValid());
        const QString dir = programDir.path() + QLatin1Char('/');
        const QString program = dir + QStringLiteral("kvorbel");
        QVERIFY(QFile::copy(QStringLiteral(KVORBEL_BINARY_DIR "/kvorbel"), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(dir + QStringLiteral("token"), QByteArray::fromStdString(token)));
        const QByteArray settings =
            "[Options]\r\nFastAlbum=Trip\r\nServer=" + QByteArray::fromStdString(service.hostPort()) + "\r\n";
        QVERIFY(writeFile(dir + QStringLiteral("config.ini"), settings));

        QString file = files.filePath(QStringLiteral("photo.jpg"));
        if (doing == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else {
            QImage picture(64, 48, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            QVERIFY(picture.save(file, "JPEG"));
        }

        QProcess kvorbel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // A runtime folder of its own, so no program of another test takes this one's files.
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        kvorbel.setProcessEnvironment(environment);
        kvorbel.setProcessChannelMode(QProcess::ForwardedChannels);
        kvorbel.start(program, {file});
        QVERIFY2(kvorbel.waitForStarted(10000), qPrintable(kvorbel.errorString()));

        if (doing == QLatin1String("upload")) {
            // The quick upload starts a second after the window shows, makes the album and
            // then posts the photo to the silent service.
            QTRY_VERIFY_WITH_TIMEOUT(!service.albumTitles("traveller").empty(), 20000);
        }
        QTest::qWait(1500); // the post is under way, or the notice about the pipe is up

        QVERIFY2(kvorbel.state() == QProcess::Running, "the program ended on its own");
        ::kill(pid_t(kvorbel.processId()), SIGTERM);
        QElapsedTimer clock;
        clock.start();
        const bool ended = kvorbel.waitForFinished(3000);
        if (!ended) {
            kvorbel.kill();
            kvorbel.waitForFinished(10000);
        }
        QVERIFY2(ended, "the program did not end within 3 s of the request");
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(kvorbel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(kvorbel.exitCode(), 0);
        QVERIFY(stagingFolders(dir).isEmpty());
        QCOMPARE(readFile(dir + QStringLiteral("config.ini")), settings); // no LastAlbum afterwards
        QVERIFY(service.photos("traveller", "Trip").empty());
    }
};

KVORBEL_TEST_MAIN(TestProgramExit)
#include "test_program_exit.moc"
