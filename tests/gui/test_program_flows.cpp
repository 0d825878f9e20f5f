// Flows through the main window that span several windows or several runs, against an
// in-process photo service: two uploads in one session, the quick upload meeting a click, the
// account reload after a sign-in and the sign-in label's fresh page.
#include "app/main_window.h"
#include "app/program_windows.h"
#include "auth/sign_in_window.h"
#include "core/program_state.h"
#include "core/settings_store.h"
#include "history/upload_history.h"
#include "links/links_window.h"
#include "program_copy.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "test_service.h"
#include "unprivileged_child.h"
#include "window_controls.h"

#include <QClipboard>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

const QString kLogin = QStringLiteral("tester");
const QString kAlbum = QStringLiteral("Отпуск");
const QString kDefaultAlbum = QStringLiteral("С компа");
const QString kSignedIn = QStringLiteral("Авторизация прошла успешно!");
// The sign-in window polls the browser's address every few hundred milliseconds and takes the
// token at once; this limit only ends a wait that would otherwise hang, on however loaded a machine.
constexpr int kSignInLimitMs = 15000;

QByteArray png(QColor color) {
    return testsupport::onePicture(color, "PNG", QSize(4, 3));
}

// The non-empty lines of a text area.
QStringList lines(const QPlainTextEdit* area) {
    QStringList out;
    for (const QString& line : area->toPlainText().split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            out << line.trimmed();
    return out;
}

// The four windows over a temporary program directory, pointed at an in-process photo service
// that has an account with no albums. Nothing is shown until start().
struct Program {
    photoservice::TestService service;
    std::unique_ptr<TestEnvironment> test;
    QTemporaryDir files;
    ProgramWindows windows; // after `test`: the windows go before their environment
    std::string token;

    Program() {
        service.start();
        test = std::make_unique<TestEnvironment>(QString::fromStdString(service.hostPort()));
        token = service.createAccount(kLogin.toStdString());
    }

    // Starts signed in as a start with a token would be, without the token file, so the first
    // showing connects to nothing.
    MainWindow& startSignedIn(const QStringList& arguments = {}) {
        windows.state.accessToken = QString::fromStdString(token);
        test->env.arguments = arguments;
        windows.create(test->env);
        windows.main->show();
        return *windows.main;
    }

    // The sign-in page hands the account's token back in its address, as the service does.
    void signInThroughBrowser() {
        test->browsers.last->url = QStringLiteral("http://%1/oauth/done#access_token=%2&token_type=bearer")
                                       .arg(test->env.settings.oauthHost, QString::fromStdString(token));
    }

    MainWindow& main() { return *windows.main; }
    LinksWindow& links() { return *windows.links; }
    ProgramState& state() { return windows.state; }
    RecordingDialogs& dialogs() { return test->dialogs; }

    QStringList makeFiles(const QString& prefix, int count) const {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString path = files.path() + QStringLiteral("/%1%2.png").arg(prefix).arg(i);
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(png(QColor::fromHsv(i * 60, 200, 200))) < 0)
                qFatal("cannot write test file");
            paths << path;
        }
        return paths;
    }
    // Chooses files in the open dialog and clicks the upload button.
    void chooseAndUpload(const QStringList& paths) {
        test->dialogs.fileChoices.push_back(paths);
        main().openFiles();
        QVERIFY(ui(main()).uploadButton->isEnabled());
        QTest::mouseClick(ui(main()).uploadButton, Qt::LeftButton);
    }

    std::vector<photoservice::Photo> photos() const {
        return service.photos(kLogin.toStdString(), kAlbum.toStdString());
    }
    int photoPosts() const {
        int posts = 0;
        for (const photoservice::Request& r : service.requests())
            posts += r.method == "POST" && r.path.find("/photos") != std::string::npos;
        return posts;
    }
    QString photosPrefix() const {
        return QStringLiteral("/api/users/") + kLogin + QStringLiteral("/album/");
    }
    QString authorizeAddress() const {
        return QStringLiteral("http://") + test->env.settings.oauthHost +
               QStringLiteral("/authorize?response_type=token&client_id=") + test->env.settings.clientId;
    }
};

// Entries 1 to `upTo` of the four rendition tables, one text per entry number.
QStringList tableEntries(const ProgramState& state, int upTo) {
    QStringList out;
    for (int k = 1; k <= upTo; ++k)
        out << state.smallLinks.at(k) + QLatin1Char(' ') + state.mediumLinks.at(k) + QLatin1Char(' ') +
                   state.largeLinks.at(k) + QLatin1Char(' ') + state.originalLinks.at(k);
    return out;
}

} // namespace

class TestProgramFlows : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A second run in the same session starts its rendition tables and its link index afresh,
    // and the links window shows that run's photos only. In the second row the second run's
    // first post is refused, so its one photo is entry 1 while two files are selected: a table
    // entry 2 left over from the first run would show up as a second photo.
    void secondRunStartsAfresh_data() {
        QTest::addColumn<int>("secondFiles");
        QTest::addColumn<bool>("firstRefused");
        QTest::newRow("three files, then one") << 1 << false;
        QTest::newRow("three files, then two with the first refused") << 2 << true;
    }
    void secondRunStartsAfresh() {
        QFETCH(int, secondFiles);
        QFETCH(bool, firstRefused);
        Program p;
        p.startSignedIn();
        {
            const QSignalBlocker blocker(ui(p.main()).albumBox);
            ui(p.main()).albumBox->setEditText(kAlbum);
        }

        p.chooseAndUpload(p.makeFiles(QStringLiteral("first"), 3));
        QVERIFY(p.dialogs().notices().isEmpty() && p.dialogs().errors().isEmpty());
        const auto firstPhotos = p.photos();
        QCOMPARE(firstPhotos.size(), size_t(3));
        // The first run filled entries 1 to 3, which the second must not show.
        QCOMPARE(p.state().linkIndex, 3);
        for (const QString& entry : tableEntries(p.state(), 3))
            QCOMPARE(entry.count(QLatin1String("http://")), 4);

        if (firstRefused) {
            photoservice::Fault refused;
            refused.status = 500;
            refused.method = "POST";
            p.service.setFault(p.photosPrefix().toStdString(), refused);
        }
        // Closing the links window ends its list; the next run starts a new one.
        p.links().close();
        p.chooseAndUpload(p.makeFiles(QStringLiteral("second"), secondFiles));

        const auto allPhotos = p.photos();
        QCOMPARE(allPhotos.size(), size_t(4));
        const QString id = QString::fromStdString(allPhotos.back().id);
        QCOMPARE(p.dialogs().notices().size(), firstRefused ? 1 : 0);
        QVERIFY(p.dialogs().errors().isEmpty());

        // The tables: entry 1 is the new photo's, entries 2 and 3 of the rendition tables are
        // empty again, and the index counts this run's one photo.
        const ProgramState& state = p.state();
        QCOMPARE(state.linkIndex, 1);
        QVERIFY2(state.pageLinks.at(1).contains(id), qPrintable(state.pageLinks.at(1)));
        for (const LinkTable* table :
             {&state.smallLinks, &state.mediumLinks, &state.largeLinks, &state.originalLinks})
            QVERIFY2(table->at(1).contains(id), qPrintable(table->at(1)));
        const QString noLinks(3, QLatin1Char(' ')); // four empty texts, as tableEntries joins them
        QCOMPARE(tableEntries(state, 3).mid(1), QStringList(2, noLinks));

        // The links window: the one new photo in the fields, the BBCode and the direct links.
        const LinksWindowControls links = ui(p.links());
        QVERIFY(p.links().isVisible());
        QCOMPARE(links.pageField->text(), state.pageLinks.at(1));
        QCOMPARE(links.originalField->text(), state.originalLinks.at(1));
        QCOMPARE(lines(links.directArea), QStringList{state.mediumLinks.at(1)});
        QCOMPARE(lines(links.bbcodeArea),
                 QStringList{QStringLiteral("[url=") + state.pageLinks.at(1) + QStringLiteral("][img]") +
                             state.mediumLinks.at(1) + QStringLiteral("[/img][/url]")});
        QCOMPARE(state.linkCount, 1);
        for (const auto& old : firstPhotos) {
            const QString oldId = QString::fromStdString(old.id);
            QVERIFY(!links.bbcodeArea->toPlainText().contains(oldId));
            QVERIFY(!links.directArea->toPlainText().contains(oldId));
        }
    }

    // The quick upload armed at start-up and a click on the upload button before it fires make
    // one run, not two: the run switches the timer off. Without the click the timer makes that
    // one run itself, once.
    void quickUploadRunsOnce_data() {
        QTest::addColumn<bool>("click");
        QTest::newRow("clicked before the timer fires") << true;
        QTest::newRow("left to the timer") << false;
    }
    void quickUploadRunsOnce() {
        QFETCH(bool, click);
        Program p;
        writeSetting(p.test->dir(), QStringLiteral("FastAlbum"), kAlbum);
        MainWindow& main = p.startSignedIn(p.makeFiles(QStringLiteral("sent"), 1));
        QTimer* timer = ui(main).quickUploadTimer;
        QVERIFY(timer->isActive());
        QCOMPARE(ui(main).albumBox->currentText(), kAlbum);

        if (click) {
            QTest::mouseClick(ui(main).uploadButton, Qt::LeftButton);
            QCOMPARE(p.photoPosts(), 1);
            QVERIFY(!timer->isActive());
        }
        // Well past the moment the timer was due, and past a second period.
        QTest::qWait(timer->interval() * 2 + 500);

        QCOMPARE(p.photoPosts(), 1);
        QCOMPARE(p.photos().size(), size_t(1));
        QVERIFY(!timer->isActive());
        QVERIFY(p.dialogs().boxes.isEmpty());
        QCOMPARE(readSetting(p.test->dir(), QStringLiteral("LastAlbum"), QString()), kAlbum);
    }

    // A start without a token asks for a sign-in; the token the sign-in window captures
    // reloads the account into the main window: the login and the account's albums.
    void signInReloadsAccount() {
        Program p;
        p.service.addAlbum(kLogin.toStdString(), "Море");
        p.service.addAlbum(kLogin.toStdString(), kAlbum.toStdString());
        p.windows.create(p.test->env);
        MainWindow& main = p.main();
        main.show();
        QVERIFY(p.windows.signIn->isVisible());
        QCOMPARE(ui(main).loginLabel->text(), QStringLiteral("авторизоваться"));
        QCOMPARE(items(ui(main).albumBox), QStringList{kDefaultAlbum});
        QVERIFY(p.test->browsers.last);

        p.signInThroughBrowser();
        QTRY_VERIFY_WITH_TIMEOUT(p.dialogs().notices().contains(kSignedIn), kSignInLimitMs);

        QCOMPARE(p.dialogs().notices(), QStringList{kSignedIn});
        QVERIFY(p.dialogs().errors().isEmpty());
        QCOMPARE(p.state().accessToken, QString::fromStdString(p.token));
        QCOMPARE(ui(main).loginLabel->text(), kLogin);
        QCOMPARE(items(ui(main).albumBox), (QStringList{QStringLiteral("Море"), kAlbum, kDefaultAlbum}));
        QVERIFY(!p.windows.signIn->isVisible());
    }

    // Esc during a run asks "Остановить загрузку?". No lets the run go on; Yes abandons the
    // post under way at once, removes the converted copy and shows the links of the photos
    // already sent, while the files not sent stay listed.
    void escapeStopsRun() {
        Program p;
        writeSetting(p.test->dir(), QStringLiteral("ConvertToJPG"), QStringLiteral("true"));
        MainWindow& main = p.startSignedIn();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        {
            const QSignalBlocker blocker(ui(main).albumBox);
            ui(main).albumBox->setEditText(kAlbum);
        }
        QStringList files;
        for (int i = 0; i < 3; ++i) {
            QImage image(8, 6, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(i * 90, 200, 200));
            files << p.files.path() + QStringLiteral("/снимок %1.bmp").arg(i);
            QVERIFY(image.save(files.last(), "BMP"));
        }
        // The first post goes through; every later one keeps the run waiting.
        photoservice::Fault once;
        once.method = "POST";
        p.service.setFault(p.photosPrefix().toStdString(), once);
        photoservice::Fault slow;
        slow.delayMs = 5000;
        slow.times = -1;
        slow.method = "POST";
        p.service.setFault(p.photosPrefix().toStdString(), slow);

        // Esc is pressed while the second file is on its way: first answered No, then Yes.
        p.dialogs().answers = {false, true};
        QElapsedTimer sinceYes;
        QStringList stagedDuringPost;
        int escapes = 0;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (p.state().linkIndex != 1 || escapes == 2)
                return;
            QDirIterator it(p.test->dir(), QDir::Files | QDir::Hidden | QDir::AllDirs | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                if (const QString path = it.next(); path.endsWith(QLatin1String(".jpg")))
                    stagedDuringPost << path;
            ++escapes;
            if (escapes == 2)
                sinceYes.start();
            QTest::keyClick(&main, Qt::Key_Escape);
        });
        poll.start(50);
        p.chooseAndUpload(files);
        poll.stop();
        const qint64 afterYes = sinceYes.elapsed();

        QCOMPARE(escapes, 2);
        QCOMPARE(p.dialogs().questions(), QStringList(2, QStringLiteral("Остановить загрузку?")));
        QVERIFY2(afterYes < 3000, qPrintable(QString::number(afterYes)));
        QVERIFY(p.dialogs().errors().isEmpty());
        QVERIFY(p.dialogs().notices().isEmpty());
        // Only the first photo's links, shown and copied.
        QCOMPARE(p.state().linkIndex, 1);
        QVERIFY(p.links().isVisible());
        QCOMPARE(ui(p.links()).originalField->text(), p.state().originalLinks.at(1));
        QCOMPARE(QGuiApplication::clipboard()->text(), p.state().originalLinks.at(1));
        // The third file was never posted (the second one's post is logged, if at all, only
        // once the service's delay is over).
        QVERIFY(p.photoPosts() < 3);
        // The converted copy of the second file was there during its post and is gone now.
        QVERIFY(!stagedDuringPost.isEmpty());
        for (const QString& staged : stagedDuringPost)
            QVERIFY2(!QFile::exists(staged), qPrintable(staged));
        // The two files not sent stay listed, ready to go again; the window is handed back.
        QCOMPARE(main.queuedFiles(), files.mid(1));
        QVERIFY(ui(main).uploadButton->isEnabled());
        QVERIFY(ui(main).albumBox->isEnabled());
        // The album the run created is in the album box, with no restart.
        QVERIFY(items(ui(main).albumBox).contains(kAlbum));
    }

    // Files sent while a run goes on wait for its end, then join the list and, with a
    // quick-upload album set, go up.
    void filesSentDuringRunGoUpAfter() {
        Program p;
        writeSetting(p.test->dir(), QStringLiteral("FastAlbum"), kAlbum);
        MainWindow& main = p.startSignedIn();
        const QStringList first = p.makeFiles(QStringLiteral("first"), 2);
        const QStringList later = p.makeFiles(QStringLiteral("later"), 1);
        photoservice::Fault slow;
        slow.delayMs = 300;
        slow.method = "POST";
        slow.times = 2;
        p.service.setFault(p.photosPrefix().toStdString(), slow);
        bool sent = false;
        QTimer::singleShot(100, this, [&] {
            sent = true;
            main.receiveSentFiles(later);
            // Not during the run: the run's queue is its own.
            QCOMPARE(main.queuedFiles().size(), 2);
        });
        {
            const QSignalBlocker blocker(ui(main).albumBox);
            ui(main).albumBox->setEditText(kAlbum);
        }
        p.chooseAndUpload(first);
        QVERIFY(sent);
        QCOMPARE(p.photos().size(), size_t(2));
        QCOMPARE(main.selection(), later);
        QVERIFY(ui(main).quickUploadTimer->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(p.photos().size(), size_t(3), 5000);
        QCOMPARE(QString::fromStdString(p.photos().back().filename), QStringLiteral("later0.png"));
        QVERIFY(p.dialogs().errors().isEmpty());
    }

    // Files given to a start without a token are kept through the sign-in, then go up into
    // the quick-upload album.
    void filesKeptUntilSignIn() {
        Program p;
        writeSetting(p.test->dir(), QStringLiteral("FastAlbum"), kAlbum);
        const QStringList files = p.makeFiles(QStringLiteral("kept"), 2);
        p.test->env.arguments = files;
        p.windows.create(p.test->env);
        MainWindow& main = p.main();
        main.show();
        QVERIFY(p.windows.signIn->isVisible());
        QVERIFY(main.selection().isEmpty());
        const QStringList sentMeanwhile = p.makeFiles(QStringLiteral("meanwhile"), 1);
        main.receiveSentFiles(sentMeanwhile);
        QVERIFY(main.selection().isEmpty());

        p.signInThroughBrowser();
        QTRY_VERIFY_WITH_TIMEOUT(p.dialogs().notices().contains(kSignedIn), kSignInLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(p.photos().size(), size_t(3), 5000);
        QCOMPARE(main.selection(), files + sentMeanwhile);
        QVERIFY(p.dialogs().errors().isEmpty());
    }

    // An installed program (under /opt, or in a folder its user cannot write) signs in and
    // uploads with its files in $XDG_CONFIG_HOME/kvorbel/: the token (0600), the settings and
    // the album it remembers; a converted photo is staged under $XDG_CACHE_HOME/kvorbel/, and
    // the upload history is kept in $XDG_DATA_HOME/kvorbel/.
    void installedLayout_data() {
        QTest::addColumn<bool>("readOnlyFolder");
        QTest::newRow("under /opt") << false;
        QTest::newRow("folder the user cannot write") << true;
    }
    void installedLayout() {
        QFETCH(bool, readOnlyFolder);
        if (readOnlyFolder && rowRanAsUnprivilegedUser())
            return;
        Program p;
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString config = home.path() + QStringLiteral("/config");
        const QString cache = home.path() + QStringLiteral("/cache");
        const QString data = home.path() + QStringLiteral("/data");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        qputenv("XDG_CACHE_HOME", cache.toUtf8());
        qputenv("XDG_DATA_HOME", data.toUtf8());
        const QString programFolder = readOnlyFolder ? p.test->dir() : QStringLiteral("/opt/kvorbel-absent/");
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_CONFIG_HOME", oldConfig);
            qputenv("XDG_CACHE_HOME", oldCache);
            oldData.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", oldData);
            QFile::setPermissions(p.test->dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        });
        p.test->env.executablePath = programFolder + QStringLiteral("kvorbel");
        if (readOnlyFolder)
            QVERIFY(QFile::setPermissions(p.test->dir(), QFile::ReadOwner | QFile::ExeOwner));
        const QString settings = config + QStringLiteral("/kvorbel/");
        QCOMPARE(p.test->env.programDir(), settings);
        writeSetting(settings, QStringLiteral("ConvertToJPG"), QStringLiteral("true"));

        p.windows.create(p.test->env);
        MainWindow& main = p.main();
        main.show();
        QVERIFY(p.windows.signIn->isVisible());
        p.signInThroughBrowser();
        QTRY_VERIFY_WITH_TIMEOUT(p.dialogs().notices().contains(kSignedIn), kSignInLimitMs);
        QFile token(settings + QStringLiteral("token"));
        QVERIFY(token.open(QIODevice::ReadOnly));
        QCOMPARE(token.readAll(), QByteArray::fromStdString(p.token));
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(token.fileName()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));

        QImage picture(8, 6, QImage::Format_RGB32);
        picture.fill(Qt::magenta);
        const QString bmp = p.files.path() + QStringLiteral("/Снимок.bmp");
        QVERIFY(picture.save(bmp, "BMP"));
        {
            const QSignalBlocker blocker(ui(main).albumBox);
            ui(main).albumBox->setEditText(kAlbum);
        }
        p.chooseAndUpload({bmp});
        QVERIFY2(p.dialogs().errors().isEmpty(), qPrintable(p.dialogs().errors().join(QLatin1Char('\n'))));
        QCOMPARE(p.photos().size(), size_t(1));
        QCOMPARE(QString::fromStdString(p.photos().front().filename), QStringLiteral("Snimok.jpg"));
        QCOMPARE(readSetting(settings, QStringLiteral("LastAlbum"), QString()), kAlbum);
        QVERIFY(QFileInfo(cache + QStringLiteral("/kvorbel")).isDir());
        const QList<HistoryEntry> history =
            UploadHistory(data + QStringLiteral("/kvorbel/") + UploadHistory::fileName()).entries();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history[0].fileName, QStringLiteral("Снимок.bmp"));
        if (readOnlyFolder)
            QCOMPARE(QDir(p.test->dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
    }

    // The login label loads the sign-in page afresh, even in a sign-in window already open;
    // the arrow only brings the window up.
    // Signed in, "Сменить пользователя" in the login's menu loads the sign-in page afresh, open
    // or closed, with the browser's cookies forgotten first.
    void switchUserLoadsSignInPageAfresh() {
        Program p;
        MainWindow& main = p.startSignedIn();
        QVERIFY(!p.windows.signIn->isVisible());
        QCOMPARE(p.test->browsers.created, 0);
        auto* menu = main.findChild<QMenu*>(QStringLiteral("accountMenu"));
        QVERIFY(menu != nullptr);
        const auto switchUser = [&] {
            QTest::mouseClick(ui(main).loginLabel, Qt::LeftButton);
            QVERIFY(menu->isVisible());
            menu->actions().first()->trigger();
            menu->hide();
        };

        switchUser();
        QVERIFY(p.windows.signIn->isVisible());
        FakeBrowser* browser = p.test->browsers.last;
        QVERIFY(browser);
        const QString page = p.authorizeAddress();
        QCOMPARE(browser->navigations, QStringList(2, page)); // the first showing, then afresh

        // Open already: once more.
        switchUser();
        QCOMPARE(browser->navigations, QStringList(3, page));
        QCOMPARE(browser->cookieClears, 1); // the first time there was no browser yet

        // Closed: showing it loads the page, and the item loads it afresh on top.
        p.windows.signIn->close();
        switchUser();
        QVERIFY(p.windows.signIn->isVisible());
        QCOMPARE(browser->navigations, QStringList(5, page));
        QCOMPARE(p.test->browsers.created, 1);
        QVERIFY(p.dialogs().boxes.isEmpty());
    }
};

KVORBEL_TEST_MAIN(TestProgramFlows)
#include "test_program_flows.moc"
