// The account bootstrap of the main window against the bundled photo service: which requests
// go out with which headers, and what the window shows for each outcome.
#include "app/program_windows.h"
#include "core/token_file.h"
#include "local_http_server.h"
#include "service/account_prefetch.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "test_service.h"
#include "window_controls.h"

#include <QComboBox>
#include <QLabel>
#include <QtTest>

#include <memory>
#include <optional>
#include <tuple>

using namespace kvorbel;
using namespace kvorbel::test;
using photoservice::Fault;
using photoservice::TestService;

namespace {

// The album name that the box is expected to offer after each load in these tests, even with no
// feed read. It comes last, unless the feed itself lists it in exactly this letter case.
const QString kDefaultAlbum = QStringLiteral("С компа");
// Expected when the service cannot be reached at all. The whole text is compared, line break
// characters included, so a change of wording in the program has to be made here too.
const QString kConnectionMessage = QStringLiteral(
    "Ошибка подключения.\n\r\n\rПроверьте подключение к Интернету и/или добавьте приложение в список "
    "исключений брандмауэра. Проверьте также адрес сервера в параметре Server= файла config.ini.");
// Expected when the service document is read but the feed then answers 500. A 401 has a different
// notice of its own, see refusedTokenOpensTheSignIn.
const QString kAuthorizationMessage = QStringLiteral(
    "Ошибка авторизации.\n\r\n\rВозможно Вы не приняли условия лицензионного соглашения Rivazu.Veror после "
    "регистрации. Сейчас вы будете перенаправлены на страницу с соглашением. В браузере войдите под своим "
    "именем и нажмите кнопку \"Я согласен\", тем самым принимая условия пользовательского соглашения службы "
    "Rivazu.Veror.");

// The four windows over a temporary program directory, pointed at a service.
struct Program {
    // Only the environment is pointed at the service here. Windows come later, from create(),
    // which leaves room to write a token file or hand over a prefetch first.
    explicit Program(const std::string& hostPort) : t(QString::fromStdString(hostPort)) {}

    // Call it after the environment is set up: the tests with a prefetch put its pointer into
    // `t.env` before this call.
    MainWindow& create() { return windows.create(t.env); }
    // The bytes are passed on as given, with no line break added or trimmed. The tests of tokens
    // with a wrong length or a trailing line break rely on that.
    void writeToken(const std::string& token) const {
        t.writeFile(QStringLiteral("token"), QByteArray::fromStdString(token));
    }

    TestEnvironment t;
    ProgramWindows windows; // after `t`: the windows go before their environment
};

// Searching backwards from position 0 can match only at index 0, so this tests whether the path
// starts with the prefix. The copies keep the order in which the service lists them.
std::vector<photoservice::Request> requestsTo(const TestService& service, const std::string& prefix) {
    std::vector<photoservice::Request> out;
    for (const auto& r : service.requests())
        if (r.path.rfind(prefix, 0) == 0)
            out.push_back(r);
    return out;
}

// What a start shows and sends: the boxes, the windows, and each request's line and headers.
struct StartOutcome {
    QStringList albums;
    QString login;
    QString albumsUrl;
    QStringList notices;
    QStringList openedUrls;
    bool mainVisible = false;
    bool signInVisible = false;
    bool prefetchHeld = false; // results still to be taken after the first showing
    // Method, path, Authorization, User-Agent, Accept-Charset, Content-Type. All six are strings,
    // so a mix-up compiles: keep this order in step with the unpacking in toString() and the
    // emplace_back in readAtStartLikeAtFirstShowing().
    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>>
        requests;

    // Memberwise, so a field added above is compared at once, while toString() has to be extended
    // by hand.
    bool operator==(const StartOutcome&) const = default;
};

// QCOMPARE finds this by argument type and uses it to describe both sides of a mismatch. Qt Test
// frees the result with delete[], hence the qstrdup copy instead of a pointer into the temporary
// byte array.
char* toString(const StartOutcome& o) {
    QString text = QStringLiteral("albums %1; login %2; url %3; notices %4; opened %5; main %6; sign-in (+2 "
                                  "prefetch held) %7; %8 requests")
                       .arg(o.albums.join(QLatin1Char('|')), o.login, o.albumsUrl,
                            o.notices.join(QLatin1Char('|')), o.openedUrls.join(QLatin1Char('|')))
                       .arg(o.mainVisible)
                       .arg(o.signInVisible)
                       .arg(o.requests.size());
    // The six strings go in through one arg() call, which fills its places in a single pass, so a
    // percent sequence inside a path is not taken for a placeholder.
    for (const auto& [method, path, authorization, agent, charset, type] : o.requests)
        text += QStringLiteral("; %1 %2 [%3] [%4] [%5] [%6]")
                    .arg(QString::fromStdString(method), QString::fromStdString(path),
                         QString::fromStdString(authorization), QString::fromStdString(agent),
                         QString::fromStdString(charset), QString::fromStdString(type));
    return qstrdup(text.toUtf8().constData());
}

} // namespace

// Qt Test runs each private slot as a test, with init() before and cleanup() after it, and repeats
// it for each row of the slot of the same name ending in _data. A test usually makes an account,
// writes its token, creates the windows, loads and then compares the window, the recorded dialogs
// and the requests.
class TestAccountLoad : public QObject {
    Q_OBJECT

    std::unique_ptr<photoservice::TestService> service;

private Q_SLOTS:
    // Runs for each data row too, so accounts, pending faults and recorded requests never carry
    // over from one row to the next.
    void init() {
        service = std::make_unique<photoservice::TestService>();
        service->start();
    }
    // The Program of a test is a local variable and is gone by now, so the service outlives the
    // windows that talk to it.
    void cleanup() { service.reset(); }

    void signedInReadsBothDocumentsWithTheirClientsHeaders() {
        const std::string token = service->createAccount("anna");
        service->addAlbum("anna", "Отпуск");
        service->addAlbum("anna", "Дача & сад");
        Program p(service->hostPort());
        p.writeToken(token);
        MainWindow& f = p.create();
        // Text typed before the load. It is in neither the feed nor the expected items, so finding
        // it again below shows that refilling the list leaves the edit field alone.
        ui(f).albumBox->setEditText(QStringLiteral("Моё"));
        // Cleared after the windows are built, so that the count of two below covers loadAccount()
        // alone.
        service->clearRequests();
        f.loadAccount();

        QCOMPARE(p.windows.state.accessToken, QString::fromStdString(token));
        QCOMPARE(p.windows.state.albumsUrl,
                 QStringLiteral("http://%1/api/users/anna/albums/").arg(p.t.env.settings.apiHost));
        QCOMPARE(ui(f).loginLabel->text(), QStringLiteral("anna"));
        // Feed order, then the default album. The ampersand has to come back as one plain
        // character although XML carries it escaped.
        QCOMPARE(items(ui(f).albumBox),
                 (QStringList{QStringLiteral("Отпуск"), QStringLiteral("Дача & сад"), kDefaultAlbum}));
        QCOMPARE(ui(f).albumBox->currentText(), QStringLiteral("Моё"));
        QVERIFY(p.t.dialogs.boxes.isEmpty());
        QVERIFY(!p.windows.signIn->isVisible());
        QCOMPARE(f.cursor().shape(), Qt::ArrowCursor);

        const auto requests = service->requests();
        // A failed QCOMPARE returns from the test, so this also guards the two index accesses
        // below.
        QCOMPARE(requests.size(), size_t(2));
        const auto& me = requests[0];
        QCOMPARE(me.method, std::string("GET"));
        QCOMPARE(me.path, std::string("/api/me/"));
        QCOMPARE(me.header("Authorization"), "OAuth " + token);
        QCOMPARE(
            me.header("User-Agent"),
            std::string(
                "Mozilla/5.0 (Windows; U; Windows NT 5.2; ru; rv:1.9.2.13) Gecko/20101203 Firefox/3.6.13"));
        QCOMPARE(me.header("Accept"), std::string("text/html, */*"));
        QVERIFY(!me.hasHeader("Transfer-Encoding"));
        const auto& feed = requests[1];
        QCOMPARE(feed.path, std::string("/api/users/anna/albums/"));
        // The token goes to the service document only. The feed is read by a client with another
        // User-Agent and without authorization.
        QVERIFY(!feed.hasHeader("Authorization"));
        QCOMPARE(feed.header("User-Agent"), std::string("Mozilla/3.0 (compatible; Indy Library)"));
        QCOMPARE(feed.header("Accept"), std::string("text/html, */*"));
        QCOMPARE(feed.header("Accept-Charset"), std::string("utf-8"));
        QCOMPARE(feed.header("Content-Type"), std::string("application/x-www-form-urlencoded"));
        QVERIFY(!feed.hasHeader("Transfer-Encoding"));
    }

    // The program starts reading the account on a thread while it builds its windows. The
    // first showing then shows and sends exactly what it does when it makes the requests itself.
    void readAtStartLikeAtFirstShowing_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("albums") << "albums";
        QTest::newRow("refused token") << "refused";
        QTest::newRow("feed fails after the service document") << "feed error";
        QTest::newRow("feed not XML") << "feed not XML";
        QTest::newRow("service document not XML") << "document not XML";
        QTest::newRow("no service") << "down";
    }
    // Runs the same start twice, without and with a prefetch, and demands equal outcomes, down to
    // the order and headers of the requests.
    void readAtStartLikeAtFirstShowing() {
        QFETCH(QString, kind);
        std::string token = service->createAccount("lena");
        service->addAlbum("lena", "Отпуск");
        service->addAlbum("lena", "Дача & сад");
        // As long as a real token but never issued, so the refusal comes from the service and not
        // from a check of the length.
        if (kind == QLatin1String("refused"))
            token = std::string(32, 'f');
        if (kind == QLatin1String("down"))
            service->stop();

        const auto start = [&](bool early) -> StartOutcome {
            // A fault serves one request, so each start gets its own.
            Fault fault;
            // "feed error" gives status 500 and an intact body; "feed not XML" gives status 0 and
            // a malformed one. Both begin with "feed" and hit the feed's path, while "document not
            // XML" hits /api/me/. The remaining kinds set no fault.
            fault.status = kind == QLatin1String("feed error") ? 500 : 0;
            fault.malformed = kind.endsWith(QLatin1String("not XML"));
            if (kind.startsWith(QLatin1String("feed")))
                service->setFault("/api/users/lena/albums/", fault);
            if (kind == QLatin1String("document not XML"))
                service->setFault("/api/me/", fault);
            // This has to come before the prefetch is made: its thread starts sending right away,
            // and clearing later could drop requests that belong to this start.
            service->clearRequests();
            std::optional<AccountPrefetch> prefetch; // outlives the windows
            Program p(service->hostPort());
            p.writeToken(token);
            if (early) {
                // The token file must already be written, as its content is read here, once, and
                // handed to the prefetch.
                prefetch.emplace(p.t.env.settings.apiHost, readTokenFile(p.t.env.programDir()));
                p.t.env.accountPrefetch = &*prefetch;
            }
            MainWindow& f = p.create();
            // Showing the window for the first time triggers the load; loadAccount() is not called
            // directly here.
            f.show();
            StartOutcome o;
            o.albums = items(ui(f).albumBox);
            o.login = ui(f).loginLabel->text();
            o.albumsUrl = p.windows.state.albumsUrl;
            o.notices = p.t.dialogs.notices();
            o.openedUrls = p.t.shell.openedUrls;
            o.mainVisible = f.isVisible();
            o.signInVisible = p.windows.signIn->isVisible();
            for (const auto& r : service->requests())
                o.requests.emplace_back(r.method, r.path, r.header("Authorization"), r.header("User-Agent"),
                                        r.header("Accept-Charset"), r.header("Content-Type"));
            // Taken once: a later load (after a sign-in) asks the service again.
            o.prefetchHeld = prefetch && prefetch->holdsFor(QString::fromStdString(token));
            return o;
        };
        const StartOutcome atFirstShowing = start(false);
        const StartOutcome atStart = start(true);
        // Equality alone would also hold if both starts were wrong in the same way, so two of the
        // kinds are checked against fixed values as well.
        QCOMPARE(atStart, atFirstShowing);
        if (kind == QLatin1String("albums"))
            QCOMPARE(atStart.albums, (QStringList{"Отпуск", "Дача & сад", kDefaultAlbum}));
        if (kind == QLatin1String("down"))
            QCOMPARE(atStart.notices, QStringList{kConnectionMessage});
    }

    // A token written after the start but before the first showing is the one used.
    void tokenChangedBeforeFirstShowing() {
        const std::string first = service->createAccount("mila");
        const std::string second = service->createAccount("nina");
        service->addAlbum("nina", "Горы");
        std::optional<AccountPrefetch> prefetch; // outlives the windows
        Program p(service->hostPort());
        p.writeToken(first);
        // The prefetch reads with the first token; the file is overwritten only afterwards, so its
        // results belong to an account that is no longer the current one.
        prefetch.emplace(p.t.env.settings.apiHost, readTokenFile(p.t.env.programDir()));
        p.t.env.accountPrefetch = &*prefetch;
        p.writeToken(second);
        MainWindow& f = p.create();
        f.show();
        QCOMPARE(ui(f).loginLabel->text(), QStringLiteral("nina"));
        QCOMPARE(items(ui(f).albumBox), (QStringList{"Горы", kDefaultAlbum}));
        // Still held: results are taken only for a matching token, so those of the first account
        // were passed over and not shown.
        QVERIFY(prefetch->holdsFor(QString::fromStdString(first)));
    }

    // The row names count the child elements of the feed. An album is an entry after six others,
    // as in the feed written out in feedDeclaringAnotherCharsetIsReadAsUtf8: id, author, title,
    // updated and two links, then the entry as the seventh.
    void albumBoxFromFeeds_data() {
        QTest::addColumn<QStringList>("albums");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("six children: no album") << QStringList{} << QStringList{kDefaultAlbum};
        QTest::newRow("seven children: one album")
            << QStringList{"Море"} << QStringList{"Море", kDefaultAlbum};
        // The default album keeps the place the feed gives it, here the first, and is not moved to
        // the end.
        QTest::newRow("default album listed once")
            << QStringList{kDefaultAlbum, "Море"} << QStringList{kDefaultAlbum, "Море"};
        QTest::newRow("other letter case is another album")
            << QStringList{"с компа"} << QStringList{"с компа", kDefaultAlbum};
    }
    void albumBoxFromFeeds() {
        QFETCH(QStringList, albums);
        QFETCH(QStringList, expected);
        const std::string token = service->createAccount("boris");
        for (const QString& a : albums)
            service->addAlbum("boris", a.toStdString());
        Program p(service->hostPort());
        p.writeToken(token);
        MainWindow& f = p.create();
        f.loadAccount();
        QCOMPARE(items(ui(f).albumBox), expected);
        // A second call rebuilds the list without duplicating the default album.
        f.loadAccount();
        QCOMPARE(items(ui(f).albumBox), expected);
    }

    // Without a token the default album is still offered, and the cursor must be back to an arrow
    // although the load ended early.
    void noTokenFileMakesNoRequestAndAsksForSignIn() {
        Program p(service->hostPort());
        MainWindow& f = p.create();
        service->clearRequests();
        f.loadAccount();
        QVERIFY(service->requests().empty());
        QVERIFY(p.windows.signIn->isVisible());
        QVERIFY(p.windows.state.accessToken.isEmpty());
        QCOMPARE(items(ui(f).albumBox), QStringList{kDefaultAlbum});
        QCOMPARE(f.cursor().shape(), Qt::ArrowCursor);
    }

    void tokenOfWrongLength_data() {
        QTest::addColumn<int>("length");
        QTest::newRow("31") << 31;
        QTest::newRow("33") << 33;
    }
    // Tokens have 32 characters. For 31 the last one is cut off, for 33 an "x" is appended, so
    // both texts are near misses of a token that does exist.
    void tokenOfWrongLength() {
        QFETCH(int, length);
        const std::string token = service->createAccount("vera");
        std::string text = token.substr(0, 31);
        if (length == 33)
            text = token + "x";
        Program p(service->hostPort());
        p.writeToken(text);
        MainWindow& f = p.create();
        service->clearRequests();
        f.loadAccount();
        // The requests are still made with the text; the service refuses it, so it is forgotten
        // and the sign-in window opens.
        const auto me = requestsTo(*service, "/api/me/");
        QCOMPARE(me.size(), size_t(1));
        QCOMPARE(me[0].header("Authorization"), "OAuth " + text);
        QVERIFY(p.windows.state.accessToken.isEmpty());
        QVERIFY(p.windows.signIn->isVisible());
    }

    void tokenWithLineBreakIsNotSent() {
        const std::string token = service->createAccount("gleb");
        Program p(service->hostPort());
        p.writeToken(token + "\r\n");
        MainWindow& f = p.create();
        service->clearRequests();
        f.loadAccount();
        // A line break cannot go into a header line: nothing is sent, and the 34-character text
        // makes the program ask for sign-in.
        QVERIFY(service->requests().empty());
        // 32 characters of token plus the two of the line break: the file's text is not trimmed.
        // Unlike a refused token, it stays in the state, since no service has turned it down.
        QCOMPARE(p.windows.state.accessToken.size(), 34);
        QVERIFY(p.windows.signIn->isVisible());
        QVERIFY(p.t.dialogs.boxes.isEmpty());
    }

    void refusedTokenOpensTheSignIn() {
        service->createAccount("dina");
        Program p(service->hostPort());
        p.writeToken(std::string(32, 'f'));
        MainWindow& f = p.create();
        f.loadAccount();
        // A revoked or unknown token: a short Russian notice and the sign-in window, not the
        // agreement page the service does not have.
        QCOMPARE(
            p.t.dialogs.notices(),
            QStringList{QStringLiteral("Сервер не принял вход: войдите снова.\nHTTP/1.1 401 Unauthorized")});
        QCOMPARE(p.t.dialogs.boxes.first().caption, p.t.env.applicationTitle());
        QVERIFY(p.t.shell.openedUrls.isEmpty());
        QVERIFY(p.windows.signIn->isVisible());
        QVERIFY(p.windows.state.accessToken.isEmpty());
        // The label goes back to its invitation to sign in, since no user is known.
        QCOMPARE(ui(f).loginLabel->text(), QStringLiteral("авторизоваться"));
        QCOMPARE(f.cursor().shape(), Qt::ArrowCursor);
    }

    void feedErrorAfterGoodServiceDocument() {
        const std::string token = service->createAccount("egor");
        service->addAlbum("egor", "Старый");
        Program p(service->hostPort());
        p.writeToken(token);
        MainWindow& f = p.create();
        f.loadAccount();
        QCOMPARE(items(ui(f).albumBox), (QStringList{"Старый", kDefaultAlbum}));
        // Added before the failing load, so a list that still lacks this album shows that the old
        // entries were kept, neither refreshed nor emptied.
        service->addAlbum("egor", "Новый");
        Fault fault;
        fault.status = 500;
        service->setFault("/api/users/egor/albums/", fault);
        // Overwrites the name left by the first load, so "egor" below can only come from the
        // second one: the service document takes effect even though the feed fails after it.
        ui(f).loginLabel->setText(QStringLiteral("авторизоваться"));
        f.loadAccount();
        QCOMPARE(ui(f).loginLabel->text(), QStringLiteral("egor"));
        QCOMPARE(items(ui(f).albumBox), (QStringList{"Старый", kDefaultAlbum}));
        QCOMPARE(p.t.dialogs.notices(), QStringList{kAuthorizationMessage});
        // The agreement notice goes together with opening the site's address, with a slash
        // appended, in the browser. A refused token opens no page.
        QCOMPARE(p.t.shell.openedUrls, QStringList{p.t.env.settings.serviceSiteUrl + QLatin1Char('/')});
    }

    // `kind` selects the fault: 0 a malformed body, 1 a truncated one, 2 a connection dropped
    // within the body.
    void otherFailuresAreSilent_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("kind");
        QTest::newRow("service document not XML") << "/api/me/" << 0;
        QTest::newRow("service document cut short") << "/api/me/" << 1;
        QTest::newRow("feed not XML") << "/api/users/" << 0;
        QTest::newRow("dropped in the middle of the reply") << "/api/me/" << 2;
    }
    // In contrast to a 401, a 500 on the feed or an unreachable service, these failures show no
    // box, open no page and do not ask for sign-in. The box is left with the default album alone.
    void otherFailuresAreSilent() {
        QFETCH(QString, path);
        QFETCH(int, kind);
        const std::string token = service->createAccount("fedor");
        Program p(service->hostPort());
        p.writeToken(token);
        MainWindow& f = p.create();
        Fault fault;
        fault.malformed = kind == 0;
        fault.truncated = kind == 1;
        fault.dropMidBody = kind == 2;
        service->setFault(path.toStdString(), fault);
        f.loadAccount();
        QVERIFY(p.t.dialogs.boxes.isEmpty());
        QVERIFY(p.t.shell.openedUrls.isEmpty());
        QCOMPARE(items(ui(f).albumBox), QStringList{kDefaultAlbum});
        QVERIFY(!p.windows.signIn->isVisible());
        QCOMPARE(f.cursor().shape(), Qt::ArrowCursor);
    }

    void connectionFailureClosesTheMainWindow() {
        const std::string token = service->createAccount("galina");
        Program p(service->hostPort());
        p.writeToken(token);
        MainWindow& f = p.create();
        f.show();
        // Makes sure the first load passed without a notice while the service was up, so the one
        // checked below comes from the load after stop().
        QTRY_VERIFY(p.t.dialogs.boxes.size() == 0 && f.isVisible());
        service->stop();
        f.loadAccount();
        QCOMPARE(p.t.dialogs.notices(), QStringList{kConnectionMessage});
        QVERIFY(!f.isVisible());
        QCOMPARE(f.cursor().shape(), Qt::ArrowCursor);
    }

    // Uses a bare server because the replies are written by hand. Its port is known before
    // start(), which lets the service document name the feed's full address, and both handlers are
    // registered before it runs.
    void feedDeclaringAnotherCharsetIsReadAsUtf8() {
        LocalHttpServer server;
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        server.server().Get("/api/me/", [host](const httplib::Request&, httplib::Response& res) {
            res.set_content("<service><workspace><title>t</title><collection href=\"http://" + host +
                                "/api/users/zoya/albums/\"/></workspace></service>",
                            "application/atomsvc+xml");
        });
        server.server().Get("/api/users/zoya/albums/", [](const httplib::Request&, httplib::Response& res) {
            // Both the XML declaration and the Content-Type claim windows-1251, but the bytes are
            // UTF-8. Decoded as claimed, the 8 bytes of the title would become 8 wrong characters
            // instead of the 4 expected.
            res.set_content(
                "<?xml version=\"1.0\" encoding=\"windows-1251\"?><feed><id/><author/><title/><updated/>"
                "<link/><link/><entry><title>Зима</title></entry></feed>",
                "application/atom+xml; charset=windows-1251");
        });
        server.start();
        Program p(host);
        // The handlers above do not look at the token, so any text of the usual length will do.
        p.writeToken(std::string(32, 'a'));
        MainWindow& f = p.create();
        f.loadAccount();
        QCOMPARE(items(ui(f).albumBox), (QStringList{"Зима", kDefaultAlbum}));
    }

    void redirectToAnotherHostCarriesNoAuthorization() {
        TestService::Options options;
        options.host = "127.0.0.2";
        TestService other(options);
        // Not every system lets a server listen on a second loopback address; there the test is
        // skipped instead of failing.
        try {
            other.start();
        } catch (const std::exception& e) {
            KVORBEL_SKIP(QStringLiteral("no second loopback address here: ") + QString::fromUtf8(e.what()));
        }
        const std::string token = service->createAccount("irina");
        Program p(service->hostPort());
        p.writeToken(token);
        MainWindow& f = p.create();
        Fault fault;
        // Same path on the other host, so the request recorded there is the redirected one and
        // nothing else.
        fault.redirectTo = "http://" + other.hostPort() + "/api/me/";
        service->setFault("/api/me/", fault);
        f.loadAccount();
        const auto there = other.requests();
        // Proves that the redirect was followed; without it the missing header would mean nothing
        // and there[0] would not exist.
        QVERIFY(!there.empty());
        QCOMPARE(there[0].path, std::string("/api/me/"));
        QVERIFY(!there[0].hasHeader("Authorization"));
        // The other host does not know the token without it: the sign-in is refused there.
        QCOMPARE(
            p.t.dialogs.notices(),
            QStringList{QStringLiteral("Сервер не принял вход: войдите снова.\nHTTP/1.1 401 Unauthorized")});
        QVERIFY(p.windows.signIn->isVisible());
    }
};

// The .moc file is included after this because the class with Q_OBJECT is defined in a source
// file, not a header.
KVORBEL_TEST_MAIN(TestAccountLoad)
#include "test_account_load.moc"
