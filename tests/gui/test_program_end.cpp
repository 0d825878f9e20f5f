#include "app/main_window.h"
#include "app/run_program.h"
#include "core/settings_store.h"
#include "core/token_file.h"
#include "photo_service.h"
#include "test_environment.h"
#include "test_outcome.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

const QString kConnectionError = QStringLiteral(
    "Ошибка подключения.\n\r\n\rПроверьте подключение к Интернету и\\или добавьте приложение в список "
    "исключений брандмауера.");

MainWindow* mainWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<MainWindow*>(w))
            return main;
    return nullptr;
}

// Runs the program as main() does and returns its exit code, or -1 when it had not ended after
// `limitMs`. `whileRunning` is called every 20 ms from inside the program's event loop.
int runWithin(Environment& env, int limitMs, const std::function<void()>& whileRunning = {}) {
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (whileRunning)
            whileRunning();
    });
    poll.start();
    QTimer::singleShot(limitMs, QCoreApplication::instance(), [] { QCoreApplication::exit(-1); });
    return runProgram(env, false);
}

QStringList stagingFolders(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral(".staging-*")}, QDir::AllEntries | QDir::Hidden);
}

} // namespace

// The program ends when its main window closes, whatever it is doing at that moment: the
// exchange in flight is abandoned, nothing is saved afterwards and nothing is left behind.
class TestProgramEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // "Ошибка подключения" at start ends the program even though the command-line files and
    // the start-up update check come after it.
    void connectionErrorAtStart() {
        TestEnvironment t(QStringLiteral("127.0.0.1:9")); // nothing listens on the discard port
        writeTokenFile(t.env.programDir(), QString(32, QLatin1Char('a')));
        writeSetting(t.env.programDir(), QStringLiteral("CheckVersion"), QStringLiteral("true"));
        t.env.arguments = {t.dir() + QStringLiteral("notes.txt")};
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(runWithin(t.env, 10000), 0);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!t.dialogs.notices().isEmpty());
        QCOMPARE(t.dialogs.notices().first(), kConnectionError);
        QVERIFY(t.dialogs.errors().isEmpty());
    }

    // Qt's own buttons and menus speak Russian, like the rest of the program.
    void qtPartsInRussian() {
        QVERIFY(installQtTranslations());
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Да"));
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Open"), QStringLiteral("Открыть"));
    }

    // The staged copies that a crashed run left behind are gone after the next start, even
    // when that start uploads nothing.
    void leftoverStagingSweptAtStart() {
        TestEnvironment t(QStringLiteral("127.0.0.1:9"));
        const QString leftover = t.dir() + QStringLiteral(".staging-Ab12Cd");
        QVERIFY(QDir().mkpath(leftover + QStringLiteral("/1")));
        t.writeFile(QStringLiteral(".staging-Ab12Cd/.kvorbel-staging"), {});
        t.writeFile(QStringLiteral(".staging-Ab12Cd/1/photo.jpg"), "a user's photo");
        writeTokenFile(t.env.programDir(), QString(32, QLatin1Char('a')));
        QCOMPARE(runWithin(t.env, 10000), 0);
        QVERIFY(stagingFolders(t.dir()).isEmpty());
    }

    // Closing the main window in the middle of an exchange ends the program within about a
    // second: during the account load at start, and during an upload against a service that
    // has stopped answering.
    void closeDuringExchange_data() {
        QTest::addColumn<QString>("stalled");
        QTest::newRow("account load") << "/api/me/";
        QTest::newRow("photo upload") << "/api/users/alice/album/";
    }
    void closeDuringExchange() {
        QFETCH(QString, stalled);
        photoservice::PhotoService service;
        service.start();
        const std::string token = service.createAccount("alice");
        photoservice::Fault silent;
        silent.delayMs = 60000;
        silent.method = stalled == QLatin1String("/api/me/") ? "GET" : "POST";
        service.setFault(stalled.toStdString(), silent);

        TestEnvironment t(QString::fromStdString(service.hostPort()));
        writeTokenFile(t.env.programDir(), QString::fromStdString(token));
        writeSetting(t.env.programDir(), QStringLiteral("FastAlbum"), QStringLiteral("Отпуск"));
        const QByteArray settingsBefore = t.readFile(QStringLiteral("config.ini"));
        QTemporaryDir files;
        QImage picture(16, 12, QImage::Format_RGB32);
        picture.fill(Qt::red);
        const QString photo = files.filePath(QStringLiteral("photo.png"));
        QVERIFY(picture.save(photo));
        t.env.arguments = {photo};

        // Closing during a run asks first; Yes ends the program all the same.
        const bool duringRun = stalled != QLatin1String("/api/me/");
        if (duringRun)
            t.dialogs.answers = {true};
        QElapsedTimer closedAt;
        bool closeArmed = false;
        const int code = runWithin(t.env, 20000, [&] {
            if (closeArmed)
                return;
            // The account load runs from the first showing; the upload once the quick-upload
            // timer has locked the window for its run.
            MainWindow* main = mainWindow();
            const bool inFlight =
                main != nullptr && (stalled == QLatin1String("/api/me/") ||
                                    !main->findChild<QWidget*>(QStringLiteral("openButton"))->isEnabled());
            if (!inFlight)
                return;
            closeArmed = true;
            QTimer::singleShot(800, QCoreApplication::instance(), [&] {
                closedAt.start();
                if (MainWindow* main = mainWindow())
                    main->close();
            });
        });
        QCOMPARE(code, 0);
        QVERIFY(closedAt.isValid());
        QVERIFY2(closedAt.elapsed() < 2000, qPrintable(QString::number(closedAt.elapsed())));
        QCOMPARE(t.dialogs.questions(),
                 duringRun ? QStringList{QStringLiteral("Остановить загрузку?")} : QStringList());
        QVERIFY2(t.dialogs.notices().isEmpty() && t.dialogs.errors().isEmpty(),
                 qPrintable(t.dialogs.notices().join(QLatin1Char('|'))));
        QVERIFY(stagingFolders(t.dir()).isEmpty());
        QCOMPARE(t.readFile(QStringLiteral("config.ini")), settingsBefore); // no LastAlbum after the close
    }
};

KVORBEL_TEST_MAIN(TestProgramEnd)
#include "test_program_end.moc"
