#include "core/settings_store.h"
#include "program_copy.h"
#include "test_outcome.h"
#include "test_service.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace kvorbel;

// The program as built, pointed at a photo service by the Server key of its config.ini and
// started with two files and a quick-upload album, sends both into that album by itself,
// remembers the album and leaves nothing behind in its folder but its upload history.
class TestQuickUpload : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void twoFilesFromTheCommandLine() {
        QTemporaryDir programDir;
        QTemporaryDir files;
        QVERIFY(programDir.isValid() && files.isValid());

        // The service on a port of its own, with the account the program is signed in to.
        photoservice::TestService service;
        service.start();
        const std::string token = service.createAccount("traveller");

        // The program in a folder of its own, signed in, pointed at that service and with a
        // quick-upload album ("Отпуск").
        const QString dir = programDir.path() + QLatin1Char('/');
        const QString program = dir + QStringLiteral("kvorbel");
        QVERIFY(
            testsupport::placeProgram(dir, QByteArray::fromStdString(token),
                                      "[Options]\r\nServer=" + QByteArray::fromStdString(service.hostPort()) +
                                          "\r\nFastAlbum=\xCE\xF2\xEF\xF3\xF1\xEA\r\n"));
        const QByteArray first = testsupport::onePicture(Qt::red);
        const QByteArray second = testsupport::onePicture(Qt::blue);
        const QString firstPath = files.path() + QStringLiteral("/Море.jpg");
        const QString secondPath = files.path() + QStringLiteral("/горы.jpg");
        QVERIFY(testsupport::writeWholeFile(firstPath, first));
        QVERIFY(testsupport::writeWholeFile(secondPath, second));

        QProcess kvorbel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // A runtime folder of its own, so no program of another test takes this one's files.
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        kvorbel.setProcessEnvironment(environment);
        kvorbel.setProcessChannelMode(QProcess::MergedChannels);
        kvorbel.start(program, {firstPath, secondPath});
        QVERIFY2(kvorbel.waitForStarted(10000), qPrintable(kvorbel.errorString()));

        // The album is remembered once both files have gone.
        const QString album = QStringLiteral("Отпуск");
        QDeadlineTimer deadline(30000);
        QString lastAlbum;
        while (!deadline.hasExpired() && kvorbel.state() == QProcess::Running) {
            lastAlbum = readSetting(dir, QStringLiteral("LastAlbum"), QString());
            if (!lastAlbum.isEmpty())
                break;
            QTest::qWait(100);
        }
        const QStringList left = QDir(dir).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        const bool stillRunning = kvorbel.state() == QProcess::Running;
        kvorbel.kill();
        kvorbel.waitForFinished(10000);
        // Whatever the program printed, the access token is not in it.
        const QByteArray printed = kvorbel.readAll();
        QVERIFY2(!printed.contains(QByteArray::fromStdString(token)), printed.constData());

        QVERIFY2(stillRunning, "the program ended on its own");
        QCOMPARE(lastAlbum, album);
        // The upload history is kept beside the settings; its journal files went with the run.
        QCOMPARE(left, (QStringList{QStringLiteral("config.ini"), QStringLiteral("history.sqlite3"),
                                    QStringLiteral("kvorbel"), QStringLiteral("token")}));

        const auto photos = service.photos("traveller", album.toStdString());
        QCOMPARE(photos.size(), size_t(2));
        QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("More.jpg"));
        QCOMPARE(QString::fromStdString(photos[1].filename), QStringLiteral("gory.jpg"));
        QCOMPARE(QByteArray::fromStdString(photos[0].bytes), first);
        QCOMPARE(QByteArray::fromStdString(photos[1].bytes), second);
    }
};

KVORBEL_TEST_MAIN(TestQuickUpload)
#include "test_quick_upload.moc"
