#include "app/main_window.h"
#include "app/run_program.h"
#include "core/settings_store.h"
#include "core/token_file.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "test_service.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <functional>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

const QString kConnectionError = QStringLiteral(
    "Ошибка подключения.\n\r\n\rПроверьте подключение к Интернету и/или добавьте приложение в список "
    "исключений брандмауэра. Проверьте также адрес сервера в параметре Server= файла config.ini.");

MainWindow* mainWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<MainWindow*>(w))
            return main;
    return nullptr;
}

// The names of the buttons in the log of Qt's accessibility layer, which names every control
// as it first meets it: a button as soon as its text is set, so with the words it shows.
QStringList buttonNames(const QString& log) {
    static const QRegularExpression button(QStringLiteral("name=\"([^\"]*)\" role=Button\\b"));
    QStringList names;
    for (const QRegularExpressionMatch& m : button.globalMatch(log))
        names << m.captured(1);
    return names;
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

    // Qt's own buttons speak Russian, like the rest of the program. The program as built is
    // started signed in, with a newer version on the service: it asks whether to get it, and
    // that question's Yes and No are Qt's own words.
    void qtPartsInRussian() {
        const QString built = QStringLiteral(KVORBEL_BINARY_DIR "/kvorbel");
        QVERIFY2(QFileInfo(built).isExecutable(), "the kvorbel executable is not built");
        photoservice::TestService service;
        service.start();
        const std::string token = service.createAccount("alice");
        service.setLastVersionFile("1.0.9999\r\nновое\r\n");

        TestEnvironment t;
        QVERIFY(QFile::copy(built, t.dir() + QStringLiteral("kvorbel")));
        writeTokenFile(t.env.programDir(), QString::fromStdString(token));
        writeSetting(t.env.programDir(), QStringLiteral("Server"),
                     QString::fromStdString(service.hostPort()));
        writeSetting(t.env.programDir(), QStringLiteral("CheckVersion"), QStringLiteral("true"));

        QProcess kvorbel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                           QStringLiteral("qt.accessibility.cache.debug=true"));
        // A runtime folder of its own, so that this start hands nothing to a program another test started.
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        kvorbel.setProcessEnvironment(environment);
        kvorbel.start(t.dir() + QStringLiteral("kvorbel"), {});
        QVERIFY2(kvorbel.waitForStarted(10000), qPrintable(kvorbel.errorString()));
        const auto stop = qScopeGuard([&kvorbel] {
            if (kvorbel.state() != QProcess::NotRunning) {
                kvorbel.kill();
                kvorbel.waitForFinished(10000);
            }
        });

        // The question and its two buttons, in whichever language they came; the limit guards
        // against a program that never asks (the start takes a few seconds).
        const QString question = QStringLiteral("name=\"Новая версия\"");
        const QStringList yesNo{QStringLiteral("Да"), QStringLiteral("Нет"), QStringLiteral("Yes"),
                                QStringLiteral("No")};
        QString log;
        const auto answers = [&] {
            log += QString::fromUtf8(kvorbel.readAllStandardError());
            QStringList found;
            for (const QString& name : buttonNames(log))
                if (yesNo.contains(name))
                    found << name;
            found.sort();
            return found;
        };
        QTRY_VERIFY2_WITH_TIMEOUT((answers().size() == 2 && log.contains(question)) ||
                                      kvorbel.state() == QProcess::NotRunning,
                                  qPrintable(log), 30000);
        QCOMPARE(answers(), (QStringList{QStringLiteral("Да"), QStringLiteral("Нет")}));

        ::kill(pid_t(kvorbel.processId()), SIGTERM);
        QVERIFY(kvorbel.waitForFinished(10000));
        QCOMPARE(kvorbel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(kvorbel.exitCode(), 0);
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
        photoservice::TestService service;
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

    // Files sent by a second start while the first still reads the account join the command
    // line's file instead of being replaced by it.
    void filesSentWhileTheAccountLoadsAreKept() {
        photoservice::TestService service;
        service.start();
        const std::string token = service.createAccount("alice");
        photoservice::Fault slow;
        slow.delayMs = 1500;
        service.setFault("/api/me/", slow);
        TestEnvironment t(QString::fromStdString(service.hostPort()));
        writeTokenFile(t.env.programDir(), QString::fromStdString(token));
        QTemporaryDir files;
        QStringList paths;
        for (const char* name : {"argument.png", "sent.png"}) {
            QImage picture(16, 12, QImage::Format_RGB32);
            picture.fill(Qt::red);
            paths << files.filePath(QString::fromLatin1(name));
            QVERIFY(picture.save(paths.last()));
        }
        t.env.arguments = {paths[0]};
        bool sent = false;
        QStringList selection;
        const int code = runWithin(t.env, 20000, [&] {
            MainWindow* main = mainWindow();
            if (main == nullptr || !main->isVisible())
                return;
            if (!sent) {
                // The account is still being read: the window shows the wait cursor.
                QCOMPARE(main->cursor().shape(), Qt::WaitCursor);
                sent = true;
                main->receiveSentFiles({paths[1]});
                return;
            }
            if (main->cursor().shape() == Qt::WaitCursor)
                return;
            selection = main->selection();
            if (selection.size() >= 2 || !t.dialogs.boxes.isEmpty())
                main->close();
        });
        QCOMPARE(code, 0);
        QCOMPARE(selection, paths);
        QVERIFY(t.dialogs.boxes.isEmpty());
    }

    // A token that exists but cannot be read (here a folder) does not end the start: the window
    // opens and the reason is reported.
    void unreadableTokenStillOpensTheWindow() {
        TestEnvironment t(QStringLiteral("127.0.0.1:9"));
        QVERIFY(QDir().mkdir(t.env.programDir() + QStringLiteral("token")));
        bool windowSeen = false;
        const int code = runWithin(t.env, 20000, [&] {
            MainWindow* main = mainWindow();
            if (main == nullptr || !main->isVisible() || t.dialogs.errors().isEmpty())
                return;
            windowSeen = true;
            main->close();
        });
        QCOMPARE(code, 0);
        QVERIFY(windowSeen);
        QCOMPARE(t.dialogs.errors().size(), 1);
        QVERIFY2(t.dialogs.errors().first().contains(QStringLiteral("token")),
                 qPrintable(t.dialogs.errors().first()));
    }

    // The first photo's post ends while "Остановить загрузку?" is open after a close; the late
    // "Да" still ends everything: no links window, no clipboard, no LastAlbum, no second photo.
    // The next start says how many photos of that run the history has.
    void lateYesAfterCloseEndsTheRun() {
        photoservice::TestService service;
        service.start();
        const std::string token = service.createAccount("alice");
        TestEnvironment t(QString::fromStdString(service.hostPort()));
        writeTokenFile(t.env.programDir(), QString::fromStdString(token));
        writeSetting(t.env.programDir(), QStringLiteral("FastAlbum"), QStringLiteral("Отпуск"));
        const QByteArray settingsBefore = t.readFile(QStringLiteral("config.ini"));
        QTemporaryDir files;
        for (const char* name : {"one.png", "two.png"}) {
            QImage picture(16, 12, QImage::Format_RGB32);
            picture.fill(Qt::red);
            QVERIFY(picture.save(files.filePath(QString::fromLatin1(name))));
            t.env.arguments << files.filePath(QString::fromLatin1(name));
        }
        QGuiApplication::clipboard()->setText(QStringLiteral("kept"));

        // The first post waits long enough for the close to come during it.
        photoservice::Fault slow;
        slow.delayMs = 1500;
        slow.method = "POST";
        service.setFault("/api/users/alice/album/", slow);
        t.dialogs.answers = {true};
        t.dialogs.onBox = [&](const RecordingDialogs::Box& box) {
            if (box.kind != RecordingDialogs::Kind::Question)
                return;
            // The user is slow to answer: the post is accepted meanwhile.
            QElapsedTimer waited;
            waited.start();
            while (service.photos("alice", "Отпуск").empty() && waited.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QTest::qWait(300);
        };
        bool closeArmed = false;
        const int code = runWithin(t.env, 20000, [&] {
            MainWindow* main = mainWindow();
            if (closeArmed || main == nullptr ||
                main->findChild<QWidget*>(QStringLiteral("openButton"))->isEnabled())
                return;
            closeArmed = true;
            QTimer::singleShot(300, QCoreApplication::instance(), [] {
                if (MainWindow* main = mainWindow())
                    main->close();
            });
        });
        QCOMPARE(code, 0);
        QCOMPARE(t.dialogs.questions(), QStringList{QStringLiteral("Остановить загрузку?")});
        QCOMPARE(int(service.photos("alice", "Отпуск").size()), 1);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
        QCOMPARE(t.readFile(QStringLiteral("config.ini")), settingsBefore);
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible(), qPrintable(w->windowTitle()));

        // The next start, with nothing to send.
        service.clearFaults();
        t.dialogs.boxes.clear();
        t.dialogs.onBox = {};
        t.env.arguments.clear();
        const int again = runWithin(t.env, 20000, [&] {
            if (!t.dialogs.notices().isEmpty())
                if (MainWindow* main = mainWindow())
                    main->close();
        });
        QCOMPARE(again, 0);
        QCOMPARE(t.dialogs.notices(),
                 QStringList{
                     QStringLiteral("Прошлая загрузка была прервана закрытием программы. Принятые сервером "
                                    "фото из неё (1) есть в окне «Мои загрузки».")});
    }
};

KVORBEL_TEST_MAIN(TestProgramEnd)
#include "test_program_end.moc"
