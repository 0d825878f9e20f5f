#include "app/main_window.h"
#include "app/program_windows.h"
#include "auth/sign_in_window.h"
#include "core/build_settings.h"
#include "core/program_state.h"
#include "fake_browser.h"
#include "links/links_window.h"
#include "settings/settings_window.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "window_controls.h"

#include <QDir>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

// Once the account reload runs for real, it may add its own messages (this environment has no
// photo service); the checks below count the sign-in's own message.
const QString Success = QStringLiteral("Авторизация прошла успешно!");
// The sign-in window polls the browser's address every few hundred milliseconds and takes the
// token at once; this limit only ends a wait that would otherwise hang, on however loaded a machine.
constexpr int kSignInLimitMs = 15000;

QString token32(QChar fill = QLatin1Char('a')) {
    return QStringLiteral("0123456789abcdef0123456789") + QString(6, fill);
}

// The four windows over a test environment whose browser is a fake.
struct Program {
    TestEnvironment t;
    FakeBrowserFactory browsers;
    ProgramWindows windows;

    Program() {
        t.env.browserFactory = browsers.function();
        windows.create(t.env);
    }

    MainWindow& main() { return *windows.main; }
    SignInWindow& signIn() { return *windows.signIn; }
    ProgramState& state() { return windows.state; }

    FakeBrowser& browser() { return *browsers.last; }
    // Shows the sign-in window and lets the window system settle.
    void showSignIn() {
        signIn().show();
        QVERIFY(QTest::qWaitForWindowExposed(&signIn()));
        QCoreApplication::processEvents();
    }
    QString tokenPath() const { return t.dir() + QStringLiteral("token"); }
};

QString authorizeAddress(const TestEnvironment& t) {
    return QStringLiteral("http://") + t.env.settings.oauthHost +
           QStringLiteral("/authorize?response_type=token&client_id=") + t.env.settings.clientId;
}

} // namespace

class TestSignInWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void browserCreatedAtFirstShowingOnly() {
        Program p;
        QVERIFY(ui(p.signIn()).pollTimer->isActive());
        QCOMPARE(ui(p.signIn()).pollTimer->interval(), 200);
        // Ticks before the window was ever shown do nothing.
        QTest::qWait(450);
        QCOMPARE(p.browsers.created, 0);
        QVERIFY(p.t.dialogs.boxes.isEmpty());

        p.showSignIn();
        QCOMPARE(p.browsers.created, 1);
        p.signIn().hide();
        p.showSignIn();
        QCOMPARE(p.browsers.created, 1);
        QCOMPARE(p.browser().navigations.size(), 2);
    }

    void showStep() {
        Program p;
        QCOMPARE(p.signIn().windowTitle(), QStringLiteral("Авторизация"));
        QCOMPARE(p.signIn().windowType(), Qt::Tool);

        p.showSignIn();
        QCOMPARE(authorizeUrl(p.t.env.settings), authorizeAddress(p.t));
        QCOMPARE(p.browser().navigations, QStringList{authorizeAddress(p.t)});
        QTRY_COMPARE(p.signIn().frameGeometry().size(), QSize(550, 600));
        // Centred the first time.
        const QPoint centre = p.signIn().screen()->availableGeometry().center();
        QVERIFY((p.signIn().frameGeometry().center() - centre).manhattanLength() <= 2);
        // The browser fills the client area.
        QCOMPARE(p.browser().view()->geometry(), p.signIn().rect());

        // Moved and resized by the user, closed, shown again: size reset, place kept.
        p.signIn().move(10, 20);
        p.signIn().resize(300, 200);
        QCoreApplication::processEvents();
        p.signIn().close();
        p.showSignIn();
        QCOMPARE(p.signIn().frameGeometry().size(), QSize(550, 600));
        QCOMPARE(p.signIn().frameGeometry().topLeft(), QPoint(10, 20));
        QCOMPARE(p.browser().view()->geometry(), p.signIn().rect());
        QCOMPARE(p.browser().navigations.size(), 2);

        // The main window's sign-in label: show, then one more navigation.
        p.signIn().show();
        p.signIn().navigateToAuthorizeUrl();
        QCOMPARE(p.browser().navigations, QStringList(3, authorizeAddress(p.t)));
    }

    void poll_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("token"); // null: no capture
        const QString t = token32();
        const QString done = QStringLiteral("http://127.0.0.1:9/oauth/done");
        QTest::newRow("token then parameters")
            << done + "#access_token=" + t + "&token_type=bearer&expires_in=31536000" << t;
        QTest::newRow("token at the end") << done + "#access_token=" + t << t;
        QTest::newRow("fewer than 32 characters")
            << done + "#access_token=abc123" << QStringLiteral("abc123");
        QTest::newRow("first marker counts")
            << done + "#access_token=" + t + "&state=access_token=" + token32(QLatin1Char('z')) << t;
        QTest::newRow("marker in capitals") << done + "#ACCESS_TOKEN=" + t << QString();
        QTest::newRow("no marker") << authorizeAddress(TestEnvironment()) << QString();
        QTest::newRow("error in place of a token")
            << done + "#error=access_denied&token_type=bearer" << QString();
    }
    // Driven by the real 200 ms timer.
    void poll() {
        QFETCH(QString, url);
        QFETCH(QString, token);
        Program p;
        p.showSignIn();
        bool hiddenBeforeNotice = false;
        p.t.dialogs.onBox = [&](const RecordingDialogs::Box&) {
            hiddenBeforeNotice = !p.signIn().isVisible();
        };
        p.browser().url = url;

        if (token.isNull()) {
            QTest::qWait(600);
            QVERIFY(p.state().accessToken.isEmpty());
            QVERIFY(p.signIn().isVisible());
            QVERIFY(ui(p.signIn()).pollTimer->isActive());
            QVERIFY(p.browser().shown());
            QCOMPARE(p.signIn().frameGeometry().size(), QSize(550, 600));
            QVERIFY(p.t.dialogs.boxes.isEmpty());
            QVERIFY(!QFile::exists(p.tokenPath()));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(p.t.dialogs.notices().contains(Success), kSignInLimitMs);
        QCOMPARE(p.state().accessToken, token);
        QVERIFY(!p.signIn().isVisible());
        // A short token makes the account reload ask for sign-in again, which shows the window
        // during the success message; the capture's own close hides it afterwards.
        if (token.size() == 32)
            QVERIFY(hiddenBeforeNotice);
        QVERIFY(!ui(p.signIn()).pollTimer->isActive());
        QVERIFY(!p.browser().shown());
        QCOMPARE(p.t.dialogs.boxes.last().caption, p.t.env.applicationTitle());
        QCOMPARE(p.t.dialogs.notices().last(), Success);
        QVERIFY(p.t.dialogs.errors().isEmpty());
        // No second capture from the same address.
        QTest::qWait(450);
        QCOMPARE(p.t.dialogs.notices().count(Success), 1);
    }

    // Needs the token file writer.
    void tokenFileHoldsExactlyTheToken_data() {
        QTest::addColumn<QByteArray>("before"); // empty: no file yet
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("bytes");
        const QString t = token32();
        const QString done = QStringLiteral("http://h/oauth/done");
        QTest::newRow("new file") << QByteArray() << done + "#access_token=" + t + "&token_type=bearer"
                                  << t.toLatin1();
        QTest::newRow("longer file replaced")
            << QByteArray("\xEF\xBB\xBFzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\r\n")
            << done + "#access_token=" + t << t.toLatin1();
        QTest::newRow("short token") << QByteArray("0123456789abcdef0123456789abcdef")
                                     << done + "#access_token=abc" << QByteArray("abc");
    }
    void tokenFileHoldsExactlyTheToken() {
        QFETCH(QByteArray, before);
        QFETCH(QString, url);
        QFETCH(QByteArray, bytes);
        Program p;
        if (!before.isEmpty())
            p.t.writeFile(QStringLiteral("token"), before);
        p.showSignIn();
        p.browser().url = url;
        p.signIn().pollAddress();
        QVERIFY(p.t.dialogs.errors().isEmpty());
        QCOMPARE(p.t.readFile(QStringLiteral("token")), bytes);
        const QFile::Permissions perms = QFileInfo(p.tokenPath()).permissions();
        QCOMPARE(perms & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());
    }

    // Needs the token file writer: a failed write goes to the error report and the capture
    // stops there.
    void tokenFileCannotBeWritten() {
        Program p;
        QVERIFY(QDir(p.t.dir()).mkdir(QStringLiteral("token"))); // a folder where the file goes
        p.showSignIn();
        p.browser().url = "http://h/oauth/done#access_token=" + token32();
        p.signIn().pollAddress();
        QCOMPARE(p.t.dialogs.errors().size(), 1);
        QCOMPARE(p.t.dialogs.boxes.last().caption, p.t.env.applicationTitle());
        QVERIFY(!p.t.dialogs.notices().contains(Success));
        QCOMPARE(p.state().accessToken, token32());
        QVERIFY(p.signIn().isVisible());
        QCOMPARE(p.signIn().frameGeometry().size(), QSize(550, 600));
        QVERIFY(!ui(p.signIn()).pollTimer->isActive());
        QVERIFY(!p.browser().shown());
    }

    void navigationErrorBeforeAnyDocument() {
        Program p;
        p.showSignIn();
        p.browser().failNavigation();
        // "Ошибка подключения." then LF CR LF CR.
        const QByteArray expected = "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0 "
                                    "\xD0\xBF\xD0\xBE\xD0\xB4\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xB5"
                                    "\xD0\xBD\xD0\xB8\xD1\x8F."
                                    "\x0A\x0D\x0A\x0D";
        QCOMPARE(p.t.dialogs.notices().size(), 1);
        const QByteArray shown = p.t.dialogs.notices().first().toUtf8();
        QVERIFY2(shown.startsWith(expected), shown.constData());
        QCOMPARE(QString::fromUtf8(shown.mid(expected.size())),
                 QStringLiteral(
                     "Проверьте подключение к Интернету и/или добавьте приложение в список исключений "
                     "брандмауэра. Проверьте также адрес сервера в параметре Server= файла config.ini."));
        QCOMPARE(p.t.dialogs.boxes.first().caption, p.t.env.applicationTitle());
        QVERIFY(!p.signIn().isVisible());
        QVERIFY(ui(p.signIn()).pollTimer->isActive());

        // Opening again starts a new attempt.
        p.showSignIn();
        QCOMPARE(p.browser().navigations.size(), 2);
    }

    void navigationErrorAfterADocumentIsIgnored() {
        Program p;
        p.showSignIn();
        p.browser().title = QStringLiteral("Вход");
        p.browser().failNavigation();
        QVERIFY(p.t.dialogs.boxes.isEmpty());
        QVERIFY(p.signIn().isVisible());
    }

    void tokenReachedWhileClosedIsCaptured() {
        Program p;
        p.showSignIn();
        p.signIn().close();
        p.browser().url = "http://h/oauth/done#access_token=" + token32();
        QTRY_COMPARE_WITH_TIMEOUT(p.state().accessToken, token32(), kSignInLimitMs);
        QCOMPARE(p.t.dialogs.notices().count(Success), 1);
        QVERIFY(!p.signIn().isVisible());
    }

    void secondSignIn() {
        Program p;
        p.showSignIn();
        FakeBrowser& b = p.browser();
        const QString first = "http://h/oauth/done#access_token=" + token32(QLatin1Char('a'));
        const QString second = "http://h/oauth/done#access_token=" + token32(QLatin1Char('b'));
        b.url = first;
        p.signIn().pollAddress();
        QCOMPARE(p.state().accessToken, token32(QLatin1Char('a')));
        QVERIFY(!p.signIn().isVisible());

        p.showSignIn();
        QVERIFY(ui(p.signIn()).pollTimer->isActive());
        QVERIFY(b.shown());
        QCOMPARE(p.signIn().frameGeometry().size(), QSize(550, 600));
        QCOMPARE(b.navigations.size(), 2);
        // The browser still on the address already taken: not taken twice.
        QTest::qWait(450);
        QVERIFY(p.signIn().isVisible());
        QCOMPARE(p.t.dialogs.notices().count(Success), 1);

        b.url = authorizeAddress(p.t);
        QTest::qWait(250);
        b.url = second;
        QTRY_COMPARE_WITH_TIMEOUT(p.state().accessToken, token32(QLatin1Char('b')), kSignInLimitMs);
        QCOMPARE(p.t.dialogs.notices().count(Success), 2);
        QVERIFY(!p.signIn().isVisible());
    }

    // The window shown again while a capture is still running (the account reload asks for a
    // sign-in, or the user clicks while the message is up): the capture closes it, and the
    // poll stays off until the next real opening.
    void shownDuringCapture() {
        Program p;
        p.showSignIn();
        p.t.dialogs.onBox = [&](const RecordingDialogs::Box&) { p.signIn().show(); };
        p.browser().url = QStringLiteral("http://h/oauth/done#access_token=abc");
        p.signIn().pollAddress();
        p.t.dialogs.onBox = nullptr;
        QVERIFY(!p.signIn().isVisible());
        QVERIFY(!ui(p.signIn()).pollTimer->isActive());
        QVERIFY(!p.browser().shown());
        QTest::qWait(450);
        QCOMPARE(p.t.dialogs.notices().count(Success), 1);
    }
};

KVORBEL_TEST_MAIN(TestSignInWindow)
#include "test_sign_in_window.moc"
