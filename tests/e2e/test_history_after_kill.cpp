#include "history/upload_history.h"
#include "program_copy.h"
#include "test_outcome.h"
#include "test_service.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace kvorbel;

namespace {

const std::string kLogin = "traveller";

// The photo posts the service has received so far.
int photoPosts(const photoservice::TestService& service) {
    const std::string prefix = "/api/users/" + kLogin + "/album/";
    const auto requests = service.requests();
    return int(std::count_if(requests.begin(), requests.end(), [&](const photoservice::Request& r) {
        return r.method == "POST" && r.path.compare(0, prefix.size(), prefix) == 0;
    }));
}

// The links the service gives a photo of this id, as its entry lists them.
PhotoLinks linksOf(const std::string& hostPort, const std::string& id) {
    const QString base = QStringLiteral("http://") + QString::fromStdString(hostPort);
    const QString login = QString::fromStdString(kLogin);
    const QString photo = QString::fromStdString(id);
    PhotoLinks links;
    links.page =
        base + QStringLiteral("/users/") + login + QStringLiteral("/view/") + photo + QLatin1Char('/');
    links.edit =
        base + QStringLiteral("/api/users/") + login + QStringLiteral("/photo/") + photo + QLatin1Char('/');
    for (const char* size : {"XXXS", "XXS", "XS", "S", "M", "L", "XL", "XXL", "XXXL", "orig"})
        links.renditions.append({QLatin1String(size), base + QStringLiteral("/get/") + login +
                                                          QLatin1Char('/') + photo + QLatin1Char('/') +
                                                          QLatin1String(size)});
    return links;
}

} // namespace

// The program as built sends three files from the command line and is killed outright (SIGKILL)
// as soon as the service has the third post; its upload history then holds the two photos the
// service accepted before, under the user's own file names, with every link the service gave.
class TestHistoryAfterKill : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void acceptedPhotosSurviveAKill() {
        QTemporaryDir programDir;
        QTemporaryDir files;
        QTemporaryDir dataHome;
        QTemporaryDir runtime;
        QVERIFY(programDir.isValid() && files.isValid() && dataHome.isValid() && runtime.isValid());

        photoservice::TestService service;
        service.start();
        const std::string token = service.createAccount(kLogin);
        // The first two posts go through; the third is logged and its connection dropped, so the
        // program can never learn that it was accepted whatever the timing of the kill.
        const std::string photosPrefix = "/api/users/" + kLogin + "/album/";
        photoservice::Fault passThrough;
        passThrough.method = "POST";
        passThrough.times = 2;
        service.setFault(photosPrefix, passThrough);
        photoservice::Fault dropped;
        dropped.method = "POST";
        dropped.drop = true;
        service.setFault(photosPrefix, dropped);

        // A copy of its own, signed in, with the quick-upload album "Отпуск".
        const QString dir = programDir.path() + QLatin1Char('/');
        QVERIFY(
            testsupport::placeProgram(dir, QByteArray::fromStdString(token),
                                      "[Options]\r\nServer=" + QByteArray::fromStdString(service.hostPort()) +
                                          "\r\nFastAlbum=\xCE\xF2\xEF\xF3\xF1\xEA\r\n"));
        const QStringList names{QStringLiteral("Море.jpg"), QStringLiteral("горы 'и' \"реки\".jpg"),
                                QStringLiteral("третий.jpg")};
        const QList<QColor> colors{Qt::red, Qt::green, Qt::blue};
        QStringList paths;
        for (qsizetype i = 0; i < names.size(); ++i) {
            paths << files.path() + QLatin1Char('/') + names[i];
            QVERIFY(testsupport::writeWholeFile(paths.last(), testsupport::onePicture(colors[i])));
        }

        QProcess kvorbel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome.path());
        kvorbel.setProcessEnvironment(environment);
        kvorbel.setProcessChannelMode(QProcess::MergedChannels);
        const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-1);
        kvorbel.start(dir + QStringLiteral("kvorbel"), paths);
        QVERIFY2(kvorbel.waitForStarted(10000), qPrintable(kvorbel.errorString()));

        QTRY_VERIFY_WITH_TIMEOUT(photoPosts(service) == 3 || kvorbel.state() != QProcess::Running, 60000);
        const bool wasRunning = kvorbel.state() == QProcess::Running;
        kvorbel.kill(); // SIGKILL: nothing of the program runs after it
        QVERIFY(kvorbel.waitForFinished(10000));
        QVERIFY2(wasRunning, kvorbel.readAll().constData());
        QCOMPARE(photoPosts(service), 3);

        const auto photos = service.photos(kLogin, "Отпуск");
        QCOMPARE(photos.size(), size_t(2));
        // A copy in a folder of the user's own keeps the history beside itself, as it does its
        // settings; nothing goes into the data folder of an installed program.
        QVERIFY(QDir(dataHome.path()).isEmpty());
        const QList<HistoryEntry> history = UploadHistory(dir + QStringLiteral("history.sqlite3")).entries();
        QCOMPARE(history.size(), 2);
        QVERIFY(!history[0].run.isEmpty());
        QCOMPARE(history[1].run, history[0].run);
        for (int i = 0; i < 2; ++i) {
            const HistoryEntry& entry = history[1 - i]; // the newest first
            QCOMPARE(entry.fileName, names[i]);
            QCOMPARE(entry.album, QStringLiteral("Отпуск"));
            QCOMPARE(entry.links, linksOf(service.hostPort(), photos[size_t(i)].id));
            QVERIFY(entry.time >= started && entry.time <= QDateTime::currentDateTimeUtc());
        }
        QVERIFY(history[1].time <= history[0].time);
    }
};

KVORBEL_TEST_MAIN(TestHistoryAfterKill)
#include "test_history_after_kill.moc"
