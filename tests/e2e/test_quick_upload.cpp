#include "core/settings_store.h"
#include "photo_service.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kvorbel;

namespace {

// The address the program is built to talk to.
constexpr int kServicePort = 8765;

bool portIsFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

QByteArray picture(QColor color) {
    QImage image(QSize(16, 12), QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

// The program started with two files and a quick-upload album sends both into that album by
// itself, remembers the album and leaves nothing behind in its folder.
class TestQuickUpload : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void twoFilesFromTheCommandLine() {
        if (!portIsFree(kServicePort))
            QSKIP("port 8765, which the program is built to use, is taken");
        const QString binaries = QStringLiteral(KVORBEL_BINARY_DIR);
        QTemporaryDir data;
        QTemporaryDir programDir;
        QTemporaryDir files;
        QVERIFY(data.isValid() && programDir.isValid() && files.isValid());

        // An account in the service's data folder, made before the service runs.
        std::string token;
        {
            photoservice::PhotoService::Options options;
            options.dataDir = data.path().toStdString();
            photoservice::PhotoService setup(options);
            setup.start();
            token = setup.createAccount("traveller");
        }

        QProcess service;
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(
            binaries + QStringLiteral("/tools/photo-service/photo-service"),
            {QStringLiteral("--port"), QString::number(kServicePort), QStringLiteral("--data"), data.path()});
        QVERIFY2(service.waitForStarted(10000), qPrintable(service.errorString()));
        QVERIFY(service.waitForReadyRead(10000));
        QVERIFY(service.readAll().contains("listening"));

        // The program in a folder of its own, signed in, with a quick-upload album ("Отпуск").
        const QString dir = programDir.path() + QLatin1Char('/');
        const QString program = dir + QStringLiteral("kvorbel");
        QVERIFY(QFile::copy(binaries + QStringLiteral("/kvorbel"), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(dir + QStringLiteral("token"), QByteArray::fromStdString(token)));
        QVERIFY(writeFile(dir + QStringLiteral("config.ini"),
                          QByteArray("[Options]\r\nFastAlbum=\xCE\xF2\xEF\xF3\xF1\xEA\r\n")));
        const QByteArray first = picture(Qt::red);
        const QByteArray second = picture(Qt::blue);
        const QString firstPath = files.path() + QStringLiteral("/Море.jpg");
        const QString secondPath = files.path() + QStringLiteral("/горы.jpg");
        QVERIFY(writeFile(firstPath, first));
        QVERIFY(writeFile(secondPath, second));

        QProcess kvorbel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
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
        service.terminate();
        QVERIFY(service.waitForFinished(10000));

        QVERIFY2(stillRunning, "the program ended on its own");
        QCOMPARE(lastAlbum, album);
        QCOMPARE(left, (QStringList{QStringLiteral("config.ini"), QStringLiteral("kvorbel"),
                                    QStringLiteral("token")}));

        photoservice::PhotoService::Options options;
        options.dataDir = data.path().toStdString();
        photoservice::PhotoService check(options);
        check.start();
        const auto photos = check.photos("traveller", album.toStdString());
        QCOMPARE(photos.size(), size_t(2));
        QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("More.jpg"));
        QCOMPARE(QString::fromStdString(photos[1].filename), QStringLiteral("gory.jpg"));
        QCOMPARE(QByteArray::fromStdString(photos[0].bytes), first);
        QCOMPARE(QByteArray::fromStdString(photos[1].bytes), second);
    }
};

QTEST_MAIN(TestQuickUpload)
#include "test_quick_upload.moc"
