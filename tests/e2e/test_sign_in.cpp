#include "app/main_window.h"
#include "app/program_windows.h"
#include "auth/sign_in_window.h"
#include "auth/web_engine_browser.h"
#include "core/build_settings.h"
#include "core/program_state.h"
#include "links/links_window.h"
#include "settings/settings_window.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "test_service.h"

#include <QPointer>
#include <QWebEnginePage>
#include <QtTest>

#include <httplib.h>
#include <photo_service.h>

#include <memory>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

// QtWebEngine shares GL contexts with the application; this has to be set before the
// application object exists.
[[maybe_unused]] const bool contextsShared = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

constexpr int PageTimeoutMs = 30000;

} // namespace

// One real sign-in: the sign-in window with QtWebEngine on the local photo service's
// authorization page, a login and password typed in and access granted.
class TestSignIn : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void signInThroughTheServicePage() {
        photoservice::TestService::Options options;
        options.clientId = BuildSettings::compiledIn().clientId.toStdString();
        photoservice::TestService service(options);
        service.start();
        service.addAccount("tester", "tester's password");

        TestEnvironment t(QString::fromStdString(service.hostPort()));
        QPointer<WebEngineBrowser> browser;
        t.env.browserFactory = [&browser](QWidget* parent) -> std::unique_ptr<Browser> {
            auto created = std::make_unique<WebEngineBrowser>(parent);
            browser = created.get();
            return created;
        };
        ProgramWindows windows;
        windows.create(t.env);
        const ProgramState& state = windows.state;
        SignInWindow& signIn = *windows.signIn;

        signIn.show();
        QVERIFY(browser);
        QTRY_COMPARE_WITH_TIMEOUT(browser->locationName(), QStringLiteral("Авторизация"), PageTimeoutMs);
        QVERIFY(state.accessToken.isEmpty());

        browser->page()->runJavaScript(
            QStringLiteral("document.getElementById('login').value = 'tester';"
                           "document.getElementById('password').value = 'wrong one';"
                           "document.getElementById('signin').submit();"));
        QTRY_VERIFY_WITH_TIMEOUT(browser->locationUrl().endsWith(QStringLiteral("/signin")), PageTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(browser->locationName(), QStringLiteral("Авторизация"), PageTimeoutMs);
        browser->page()->runJavaScript(
            QStringLiteral("document.getElementById('login').value = 'tester';"
                           "document.getElementById('password').value = \"tester's password\";"
                           "document.getElementById('signin').submit();"));
        QTRY_COMPARE_WITH_TIMEOUT(browser->locationName(), QStringLiteral("Разрешить доступ"), PageTimeoutMs);
        QVERIFY(state.accessToken.isEmpty());
        browser->page()->runJavaScript(QStringLiteral("document.getElementById('allow').click();"));
        QTRY_VERIFY_WITH_TIMEOUT(!state.accessToken.isEmpty(), PageTimeoutMs);
        QCOMPARE(state.accessToken.size(), 32);
        QTRY_VERIFY_WITH_TIMEOUT(t.dialogs.notices().contains(QStringLiteral("Авторизация прошла успешно!")),
                                 PageTimeoutMs);
        QVERIFY(!signIn.isVisible());
        QVERIFY(t.dialogs.errors().isEmpty());

        // The page was asked for with this program's client id, and the token is one the
        // service accepts.
        bool authorizeAsked = false;
        for (const photoservice::Request& r : service.requests())
            authorizeAsked =
                authorizeAsked ||
                (r.path == "/authorize" && r.query == "response_type=token&client_id=" + options.clientId);
        QVERIFY(authorizeAsked);
        httplib::Client client("127.0.0.1", service.port());
        // As in the other tests that call the service directly: a sanitized build on a busy machine can
        // take longer than the library's 5 s default.
        client.set_read_timeout(20, 0);
        const auto reply =
            client.Get("/api/me/", {{"Authorization", "OAuth " + state.accessToken.toStdString()}});
        QVERIFY2(reply, httplib::to_string(reply.error()).c_str());
        QCOMPARE(reply->status, 200);

        QCOMPARE(t.readFile(QStringLiteral("token")), state.accessToken.toLatin1());
    }
};

KVORBEL_TEST_MAIN(TestSignIn)
#include "test_sign_in.moc"
