// Flows through the main window that span several windows or several runs, against an
// in-process photo service: two uploads in one session, the quick upload meeting a click, the
// account reload after a sign-in and the sign-in label's fresh page.
#include "app/main_window.h"
#include "app/program_windows.h"
#include "auth/sign_in_window.h"
#include "core/program_state.h"
#include "core/settings_store.h"
#include "links/links_window.h"
#include "photo_service.h"
#include "test_environment.h"
#include "window_controls.h"

#include <QBuffer>
#include <QImage>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

const QString kLogin = QStringLiteral("tester");
const QString kAlbum = QStringLiteral("Отпуск");
const QString kDefaultAlbum = QStringLiteral("С компа");
const QString kSignedIn = QStringLiteral("Авторизация прошла успешно!");

QByteArray png(QColor color) {
    QImage image(QSize(4, 3), QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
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
    photoservice::PhotoService service;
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
        QCOMPARE(ui(main).loginLabel->text(), QStringLiteral("авторизировать"));
        QCOMPARE(items(ui(main).albumBox), QStringList{kDefaultAlbum});
        QVERIFY(p.test->browsers.last);

        p.test->browsers.last->url =
            QStringLiteral("http://%1/oauth/done#access_token=%2&token_type=bearer")
                .arg(p.test->env.settings.oauthHost, QString::fromStdString(p.token));
        QTRY_VERIFY_WITH_TIMEOUT(p.dialogs().notices().contains(kSignedIn), 2000);

        QCOMPARE(p.dialogs().notices(), QStringList{kSignedIn});
        QVERIFY(p.dialogs().errors().isEmpty());
        QCOMPARE(p.state().accessToken, QString::fromStdString(p.token));
        QCOMPARE(ui(main).loginLabel->text(), kLogin);
        QCOMPARE(items(ui(main).albumBox), (QStringList{QStringLiteral("Море"), kAlbum, kDefaultAlbum}));
        QVERIFY(!p.windows.signIn->isVisible());
    }

    // The login label loads the sign-in page afresh, even in a sign-in window already open;
    // the arrow only brings the window up.
    void loginLabelLoadsSignInPageAfresh() {
        Program p;
        MainWindow& main = p.startSignedIn();
        QVERIFY(!p.windows.signIn->isVisible());
        QCOMPARE(p.test->browsers.created, 0);

        QTest::mouseClick(ui(main).signInArrow, Qt::LeftButton);
        QVERIFY(p.windows.signIn->isVisible());
        FakeBrowser* browser = p.test->browsers.last;
        QVERIFY(browser);
        const QString page = p.authorizeAddress();
        QCOMPARE(browser->navigations, QStringList{page});

        // Open already: the label navigates once more, the arrow does not.
        QTest::mouseClick(ui(main).loginLabel, Qt::LeftButton);
        QVERIFY(p.windows.signIn->isVisible());
        QCOMPARE(browser->navigations, QStringList(2, page));
        QTest::mouseClick(ui(main).signInArrow, Qt::LeftButton);
        QCOMPARE(browser->navigations, QStringList(2, page));

        // Closed: showing it loads the page, and the label loads it afresh on top.
        p.windows.signIn->close();
        QTest::mouseClick(ui(main).loginLabel, Qt::LeftButton);
        QVERIFY(p.windows.signIn->isVisible());
        QCOMPARE(browser->navigations, QStringList(4, page));
        QCOMPARE(p.test->browsers.created, 1);
        QVERIFY(p.dialogs().boxes.isEmpty());
    }
};

QTEST_MAIN(TestProgramFlows)
#include "test_program_flows.moc"
