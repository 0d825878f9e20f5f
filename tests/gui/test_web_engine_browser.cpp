/*
 * Drives a real WebEngineBrowser in a shown widget against HTTP pages on loopback and checks the
 * address, the title and the navigateError signals it reports. The server answers from its own
 * threads because the test thread has to run the Qt event loop, and loads finish asynchronously,
 * so results are polled for. Tests that need a live server create it before the window, so the
 * browser is destroyed while the server still answers.
 */
#include "auth/web_engine_browser.h"
#include "test_outcome.h"

#include <QSignalSpy>
#include <QWidget>
#include <QtTest>

#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace kvorbel;

namespace {

// QtWebEngine shares GL contexts with the application; this has to be set before the
// application object exists.
[[maybe_unused]] const bool contextsShared = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

const char* const Token = "0123456789abcdefghijklmnopqrstuv";

// A loopback web server with a titled page, a redirect to an address with a fragment and a
// slow page, on a thread of its own.
class PageServer {
public:
    PageServer() {
        server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><head><title>Вход</title></head><body><p>page</p></body></html>",
                            "text/html; charset=utf-8");
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            // The fragment is never sent to a server: the browser requests plain /done and has to
            // carry the part after '#' over from this header itself.
            res.set_header("Location", std::string("/done#access_token=") + Token + "&token_type=bearer");
        });
        server_.Get("/done", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><head><title>Done</title></head><body></body></html>", "text/html");
        });
        server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // Longer than the 300 ms the superseding test waits, so this reply is still pending
            // when the next navigation starts.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            res.set_content("<html><head><title>Slow</title></head></html>", "text/html");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() has no effect until the listening loop runs; without this wait, a server
        // destroyed right after construction could hang in join().
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PageServer() { stop(); }
    // May be called twice: after the first join the thread is no longer joinable.
    void stop() {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    QString url(const char* path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(QLatin1String(path));
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

struct Window {
    QWidget widget;
    std::unique_ptr<WebEngineBrowser> browser;
    // The initializer takes the widget's address, so widget has to stay declared before browser.
    Window() : browser(std::make_unique<WebEngineBrowser>(&widget)) {
        widget.resize(400, 300);
        browser->view()->resize(400, 300);
        widget.show();
    }
    ~Window() { browser.reset(); }
};

// An upper limit, not a delay: the polling macros return as soon as the condition holds.
constexpr int LoadTimeoutMs = 30000;

} // namespace

// QtTest runs each private slot as a separate test, so every one builds its own window and server.
class TestWebEngineBrowser : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void emptyBeforeAnyNavigation() {
        Window w;
        QVERIFY(w.browser->locationUrl().isEmpty());
        QVERIFY(w.browser->locationName().isEmpty());
    }

    void redirectKeepsFragment() {
        PageServer server;
        Window w;
        QSignalSpy errors(w.browser.get(), &Browser::navigateError);
        w.browser->navigate(server.url("/redirect"));
        const QString expected = server.url("/done") + QStringLiteral("#access_token=") +
                                 QLatin1String(Token) + QStringLiteral("&token_type=bearer");
        QTRY_COMPARE_WITH_TIMEOUT(w.browser->locationUrl(), expected, LoadTimeoutMs);
        // Polled separately, since the title can arrive later than the address.
        QTRY_COMPARE_WITH_TIMEOUT(w.browser->locationName(), QStringLiteral("Done"), LoadTimeoutMs);
        QCOMPARE(errors.size(), 0);
    }

    void titleOfLoadedPage() {
        PageServer server;
        Window w;
        w.browser->navigate(server.url("/page"));
        QTRY_COMPARE_WITH_TIMEOUT(w.browser->locationName(), QStringLiteral("Вход"), LoadTimeoutMs);
        QCOMPARE(w.browser->locationUrl(), server.url("/page"));
    }

    void unreachableBeforeAnyDocument() {
        QString refused;
        {
            // Lends its port number only: once the block ends nothing listens there, and a
            // connection is refused.
            PageServer gone;
            refused = gone.url("/page");
        }
        Window w;
        QSignalSpy errors(w.browser.get(), &Browser::navigateError);
        w.browser->navigate(refused);
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, LoadTimeoutMs);
        QVERIFY(w.browser->locationName().isEmpty());
    }

    void unreachableAfterADocument() {
        PageServer server;
        QString refused;
        {
            // The first server still holds its port, so this one is bound to a different port.
            PageServer gone;
            refused = gone.url("/page");
        }
        Window w;
        QSignalSpy errors(w.browser.get(), &Browser::navigateError);
        w.browser->navigate(server.url("/page"));
        QTRY_COMPARE_WITH_TIMEOUT(w.browser->locationName(), QStringLiteral("Вход"), LoadTimeoutMs);
        w.browser->navigate(refused);
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, LoadTimeoutMs);
        // Only requires some title after the failure, without fixing which.
        QVERIFY(!w.browser->locationName().isEmpty());
    }

    // A load cut short by a newer navigation (the sign-in label navigates right after the
    // show step did) is no failure.
    void supersededNavigationIsNoError() {
        PageServer server;
        Window w;
        QSignalSpy errors(w.browser.get(), &Browser::navigateError);
        w.browser->navigate(server.url("/slow"));
        QTest::qWait(300);
        w.browser->navigate(server.url("/page"));
        QTRY_COMPARE_WITH_TIMEOUT(w.browser->locationName(), QStringLiteral("Вход"), LoadTimeoutMs);
        // Gives a late error from the abandoned load time to arrive before the count is checked.
        QTest::qWait(300);
        QCOMPARE(errors.size(), 0);
    }
};

KVORBEL_TEST_MAIN(TestWebEngineBrowser)
#include "test_web_engine_browser.moc"
