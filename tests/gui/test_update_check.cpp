/*
 * Runs the update check in its two forms, start-up through the main window and manual through the
 * settings window, against a photo service inside the test process. Each case builds a Harness,
 * gives the service a version file or a fault, runs one form and then looks at four traces: the
 * boxes shown, the addresses opened, the lastversion.txt left in the program directory and the
 * requests the service received. The results are read straight after the call, so a check must be
 * finished when it returns. Settings and token files have to be written before the step that reads
 * them.
 */
#include "app/main_window.h"
#include "app/program_windows.h"
#include "auth/sign_in_window.h"
#include "core/program_state.h"
#include "links/links_window.h"
#include "service/service_clients.h"
#include "settings/settings_window.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "test_service.h"
#include "window_controls.h"

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QtTest>

#include <memory>
#include <string>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

// The two forms share the reply rules but differ when there is no newer version: AtStartup then
// stays silent, Manual shows a notice.
enum class Form { AtStartup, Manual };

const QString kUpToDate = QStringLiteral("Вы используете самую последнюю версию приложения!");
const QString kCaption = QStringLiteral("Новая версия");
// The first line is the version and the rest are notes. The blank line between the notes has to
// survive into the question.
const QString kNotesFile =
    QStringLiteral("1.0.4583\r\nИсправлена загрузка альбомов\r\n\r\nНовое окно: «Ссылки»\r\n");
// Each line of notes ends in "\n\r", the reverse of the file's "\r\n", and one more "\n\r" sets
// off the closing question. The break at the end of the file adds no line: three lines of notes
// give three endings, not four.
const QString kNotesQuestion = QStringLiteral("Найдена новая версия 1.0.4583\n\r\n\r"
                                              "В новой версии:\n\r"
                                              "Исправлена загрузка альбомов\n\r"
                                              "\n\r"
                                              "Новое окно: «Ссылки»\n\r"
                                              "\n\r"
                                              "Перейти на сайт приложения для загрузки новой версии?");

// Keeps line breaks as they are, so a case decides exactly which CR and LF bytes the service
// sends.
std::string bytes(const QString& text) {
    return text.toUtf8().toStdString();
}

// The text for a file without notes: the heading "В новой версии:" is still there, followed
// directly by the blank line.
QString question(const QString& versionLine) {
    return QStringLiteral("Найдена новая версия ") + versionLine +
           QStringLiteral("\n\r\n\rВ новой версии:\n\r\n\r"
                          "Перейти на сайт приложения для загрузки новой версии?");
}

// Records which window owns each box, then lets the recording boxes answer.
class OwnerRecordingDialogs final : public Dialogs {
public:
    // Holds only a reference, so the recording boxes must outlive this object.
    explicit OwnerRecordingDialogs(RecordingDialogs& inner) : inner_(inner) {}
    void notice(QWidget* owner, const QString& caption, const QString& text) override {
        owners << owner;
        inner_.notice(owner, caption, text);
    }
    bool question(QWidget* owner, const QString& caption, const QString& text) override {
        owners << owner;
        return inner_.question(owner, caption, text);
    }
    void errorReport(QWidget* owner, const QString& caption, const QString& text) override {
        owners << owner;
        inner_.errorReport(owner, caption, text);
    }
    // The owner is not recorded here: `owners` counts message boxes only, and a file choice would
    // upset the comparisons with a one-element list.
    std::optional<QStringList> openFiles(QWidget* owner, const QString& filter) override {
        return inner_.openFiles(owner, filter);
    }
    // One entry per box, in the order shown, so comparing with a single window also proves that
    // there was no second box.
    QList<QWidget*> owners;

private:
    RecordingDialogs& inner_;
};

// A running photo service and the four windows pointed at it.
struct Harness {
    photoservice::TestService service;
    std::unique_ptr<TestEnvironment> test;
    // Refers to the dialogs inside `test`, so it is declared after it. The windows are declared
    // later still and are destroyed while this object is alive.
    std::unique_ptr<OwnerRecordingDialogs> dialogs;
    ProgramWindows windows; // after `test`: the windows go before their environment

    // The order matters: the environment needs the address of a service that has started, and the
    // recorder must be in the environment before create() hands that to the windows.
    Harness() {
        service.start();
        test = std::make_unique<TestEnvironment>(QString::fromStdString(service.hostPort()));
        dialogs = std::make_unique<OwnerRecordingDialogs>(test->dialogs);
        test->env.dialogs = dialogs.get();
    }
    // Kept apart from the constructor so that a case can write config.ini and the token first, as
    // checkAtFirstShow does.
    void create() { windows.create(test->env); }
    // Calls the check directly, past the conditions of the first show: the start-up rows of
    // newerVersionAsks get their question with no config.ini and no token.
    void check(Form form) {
        if (form == Form::AtStartup)
            windows.main->checkForUpdateAtStartup();
        else
            windows.settings->checkForUpdateNow();
    }
    QWidget* owner(Form form) const {
        // The two windows are of different types, so one side is cast to QWidget* to give the
        // conditional a common type.
        return form == Form::AtStartup ? static_cast<QWidget*>(windows.main.get()) : windows.settings.get();
    }
    // A signed-in account whose token sits in the program directory, as after a sign-in.
    void signIn() {
        // Only puts the file in place. The token reaches the program state later, through
        // loadAccount() or the first show.
        test->writeFile(QStringLiteral("token"), QByteArray::fromStdString(service.createAccount("vasya")));
    }

    RecordingDialogs& boxes() { return test->dialogs; }
    // No separator is added, so this relies on dir() ending in a slash.
    QString lastVersionPath() const { return test->dir() + QStringLiteral("lastversion.txt"); }
    // Also true for a folder of that name, which is why unwritableFileIsSilent tests with isDir()
    // instead.
    bool lastVersionLeft() const { return QFileInfo::exists(lastVersionPath()); }
    // Compares the path without the query, so a request redirected to "/lastversion.txt?moved" is
    // counted too.
    QList<photoservice::Request> updateRequests() const {
        QList<photoservice::Request> out;
        for (const photoservice::Request& r : service.requests())
            if (r.path == "/lastversion.txt")
                out << r;
        return out;
    }
};

} // namespace

// Lets QtTest keep a Form in a data column and QFETCH read it back. The macro has to stand outside
// any namespace.
Q_DECLARE_METATYPE(Form)

class TestUpdateCheck : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // When initTestCase fails, QtTest runs none of the test functions, so a changed program
    // version shows up here once and not as many puzzling failures below.
    void initTestCase() {
        // The cases below are written for this own version.
        QCOMPARE(fileVersionText(BuildSettings::compiledIn()), QStringLiteral("1.0.4582"));
    }

    void newerVersionAsks_data() {
        QTest::addColumn<Form>("form");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("expectedQuestion");
        QTest::addColumn<bool>("answer");

        QTest::newRow("start-up, notes, yes") << Form::AtStartup << kNotesFile << kNotesQuestion << true;
        QTest::newRow("start-up, notes, no") << Form::AtStartup << kNotesFile << kNotesQuestion << false;
        QTest::newRow("manual, notes, yes") << Form::Manual << kNotesFile << kNotesQuestion << true;
        QTest::newRow("manual, notes, no") << Form::Manual << kNotesFile << kNotesQuestion << false;
        // Compared number by number: a higher minor or major wins over a long release.
        QTest::newRow("start-up, 1.1.0")
            << Form::AtStartup << QStringLiteral("1.1.0\r\n") << question(QStringLiteral("1.1.0")) << false;
        // Also covers a file with no line break at all: the version ends where the file does.
        QTest::newRow("manual, 2.0.0")
            << Form::Manual << QStringLiteral("2.0.0") << question(QStringLiteral("2.0.0")) << true;
        // The release counts as a whole number: 45820 is greater than 4582, though it starts with
        // the same digits.
        QTest::newRow("manual, 1.0.45820") << Form::Manual << QStringLiteral("1.0.45820\n")
                                           << question(QStringLiteral("1.0.45820")) << false;
        QTest::newRow("start-up, one line")
            << Form::AtStartup << QStringLiteral("1.0.4583") << question(QStringLiteral("1.0.4583")) << true;
        // A lone LF and a lone CR each end a line, so this file holds a version and two lines of
        // notes.
        QTest::newRow("manual, LF and CR breaks")
            << Form::Manual << QStringLiteral("1.0.4583\nпервое\rвторое")
            << QStringLiteral("Найдена новая версия 1.0.4583\n\r\n\rВ новой версии:\n\r"
                              "первое\n\rвторое\n\r\n\r"
                              "Перейти на сайт приложения для загрузки новой версии?")
            << true;
    }
    void newerVersionAsks() {
        QFETCH(Form, form);
        QFETCH(QString, file);
        QFETCH(QString, expectedQuestion);
        QFETCH(bool, answer);
        Harness h;
        h.create();
        h.service.setLastVersionFile(bytes(file));
        // The answer has to be set before the check, which asks its question and acts on the reply
        // within the one call.
        h.boxes().answers = {answer};

        h.check(form);

        QCOMPARE(h.boxes().boxes.size(), 1);
        QCOMPARE(h.boxes().boxes.first().kind, RecordingDialogs::Kind::Question);
        QCOMPARE(h.boxes().boxes.first().caption, kCaption);
        QCOMPARE(h.boxes().boxes.first().text, expectedQuestion);
        QCOMPARE(h.dialogs->owners, QList<QWidget*>{h.owner(form)});
        // The download page is opened only after a yes. The downloaded file is removed after
        // either answer.
        const QStringList opened = answer ? QStringList{h.test->env.settings.downloadPageUrl} : QStringList{};
        QCOMPARE(h.test->shell.openedUrls, opened);
        QVERIFY(!h.lastVersionLeft());
        QCOMPARE(h.updateRequests().size(), 1);
        if (form == Form::AtStartup)
            QVERIFY(h.windows.main->updateLines().isEmpty());
    }

    void notNewer_data() {
        QTest::addColumn<Form>("form");
        QTest::addColumn<QString>("file");
        QTest::newRow("start-up, same") << Form::AtStartup << QStringLiteral("1.0.4582\r\n");
        // Notes after the version make no difference when the version is not newer.
        QTest::newRow("manual, same") << Form::Manual << QStringLiteral("1.0.4582\r\nзаметка\r\n");
        QTest::newRow("start-up, older") << Form::AtStartup << QStringLiteral("1.0.4581\r\n");
        // The first number decides: 0 is below 1, so the larger 9 and 9999 after it do not count.
        QTest::newRow("manual, older") << Form::Manual << QStringLiteral("0.9.9999");
        // A fourth number of 0 equals a missing one, so 1.0.4582.0 is the same version as
        // 1.0.4582.
        QTest::newRow("manual, same with fourth number 0") << Form::Manual << QStringLiteral("1.0.4582.0");
    }
    void notNewer() {
        QFETCH(Form, form);
        QFETCH(QString, file);
        Harness h;
        h.create();
        h.service.setLastVersionFile(bytes(file));

        h.check(form);

        // Only the user who asked is told that there is nothing new; at start-up the same reply
        // shows no box.
        if (form == Form::AtStartup) {
            QVERIFY(h.boxes().boxes.isEmpty());
            QVERIFY(h.windows.main->updateLines().isEmpty());
        } else {
            QCOMPARE(h.boxes().boxes.size(), 1);
            QCOMPARE(h.boxes().boxes.first().kind, RecordingDialogs::Kind::Notice);
            QCOMPARE(h.boxes().boxes.first().caption, h.test->env.applicationTitle());
            QCOMPARE(h.boxes().boxes.first().text, kUpToDate);
            QCOMPARE(h.dialogs->owners, QList<QWidget*>{h.windows.settings.get()});
        }
        QVERIFY(h.test->shell.openedUrls.isEmpty());
        // A file whose version could be read is removed even when no question follows, unlike in
        // unreadableFileIsLeftBehind.
        QVERIFY(!h.lastVersionLeft());
        QCOMPARE(h.updateRequests().size(), 1);
    }

    // A reply that arrives but holds no version: the check ends without a word and the
    // downloaded bytes stay in the program directory.
    void unreadableFileIsLeftBehind_data() {
        QTest::addColumn<Form>("form");
        QTest::addColumn<QByteArray>("body");
        const QByteArray html = "<html><head><title>Error</title></head><body>Not here</body></html>\r\n";
        for (const Form form : {Form::AtStartup, Form::Manual}) {
            const char* name = form == Form::AtStartup ? "start-up" : "manual";
            QTest::addRow("%s, empty body", name) << form << QByteArray();
            QTest::addRow("%s, HTML page", name) << form << html;
            // 1.0.4583 would be newer, so a check that ignored the rest of the line would ask its
            // question and fail this row.
            QTest::addRow("%s, text after the version", name) << form << QByteArray("1.0.4583 beta\r\n");
            // Only the first line is looked at: the valid version on the second does not count.
            QTest::addRow("%s, empty first line", name) << form << QByteArray("\r\n1.0.4583\r\n");
            // The release has 11 digits, more than 32 bits hold. It must make the version
            // unreadable, not wrap round to some other number.
            QTest::addRow("%s, number beyond 9 digits", name) << form << QByteArray("1.0.99999999999\r\n");
        }
    }
    void unreadableFileIsLeftBehind() {
        QFETCH(Form, form);
        QFETCH(QByteArray, body);
        Harness h;
        h.create();
        h.service.setLastVersionFile(body.toStdString());

        h.check(form);

        QVERIFY(h.boxes().boxes.isEmpty());
        QVERIFY(h.test->shell.openedUrls.isEmpty());
        QVERIFY(h.lastVersionLeft());
        // For the empty body this means a file of zero length, which together with the check above
        // differs from no file at all.
        QCOMPARE(h.test->readFile(QStringLiteral("lastversion.txt")), body);
        if (form == Form::AtStartup)
            QVERIFY(h.windows.main->updateLines().isEmpty());
    }

    // The download fails: nothing is shown and nothing is written.
    void failedDownloadIsSilent_data() {
        QTest::addColumn<Form>("form");
        QTest::addColumn<QString>("failure");
        // Two forms times four failures give eight rows. The redirect row is added for the manual
        // form alone, because the start-up form follows redirects, as startupFollowsRedirect
        // shows.
        for (const Form form : {Form::AtStartup, Form::Manual}) {
            const char* name = form == Form::AtStartup ? "start-up" : "manual";
            for (const char* failure : {"404", "500", "dropped", "no service"})
                QTest::addRow("%s, %s", name, failure) << form << QString::fromLatin1(failure);
        }
        QTest::newRow("manual, redirect") << Form::Manual << QStringLiteral("redirect");
    }
    void failedDownloadIsSilent() {
        QFETCH(Form, form);
        QFETCH(QString, failure);
        Harness h;
        h.create();
        // A newer version is on offer, so a download that got through in spite of the fault would
        // show itself by a question.
        h.service.setLastVersionFile("1.0.4583\r\n");
        photoservice::Fault fault;
        // The row's name doubles as the status: "404" becomes 404.
        if (failure == QLatin1String("404") || failure == QLatin1String("500"))
            fault.status = failure.toInt();
        else if (failure == QLatin1String("dropped"))
            fault.drop = true;
        else if (failure == QLatin1String("redirect"))
            fault.redirectTo = "http://" + h.service.hostPort() + "/lastversion.txt?moved";
        // With the service stopped the connection itself fails, whereas the faults are set on a
        // service that still listens.
        if (failure == QLatin1String("no service"))
            h.service.stop();
        else
            h.service.setFault("/lastversion.txt", fault);

        h.check(form);

        QVERIFY(h.boxes().boxes.isEmpty());
        QVERIFY(h.test->shell.openedUrls.isEmpty());
        QVERIFY(!h.lastVersionLeft());
        if (failure == QLatin1String("redirect"))
            QCOMPARE(h.updateRequests().size(), 1); // the new address was not asked for
        if (form == Form::AtStartup)
            QVERIFY(h.windows.main->updateLines().isEmpty());
    }

    void startupFollowsRedirect() {
        Harness h;
        h.create();
        h.service.setLastVersionFile("1.0.4583\r\n");
        photoservice::Fault fault;
        fault.redirectTo = "http://" + h.service.hostPort() + "/lastversion.txt?moved";
        h.service.setFault("/lastversion.txt", fault);

        h.check(Form::AtStartup);

        QCOMPARE(h.boxes().questions(), QStringList{question(QStringLiteral("1.0.4583"))});
        const auto requests = h.updateRequests();
        // QCOMPARE leaves the function on failure, so the index below is reached only with two
        // requests there. The first got the redirect; the query "moved" marks the second, which
        // got the file.
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[1].query, std::string("moved"));
        QVERIFY(!h.lastVersionLeft());
    }

    // The file cannot be created (a folder of that name is in the way).
    void unwritableFileIsSilent_data() {
        QTest::addColumn<Form>("form");
        QTest::newRow("start-up") << Form::AtStartup;
        QTest::newRow("manual") << Form::Manual;
    }
    void unwritableFileIsSilent() {
        QFETCH(Form, form);
        Harness h;
        h.create();
        h.service.setLastVersionFile("1.0.4583\r\n");
        // A folder of this name makes opening the file for writing fail, whatever rights the user
        // running the tests has.
        QVERIFY(QDir(h.test->dir()).mkdir(QStringLiteral("lastversion.txt")));

        h.check(form);

        QVERIFY(h.boxes().boxes.isEmpty());
        QVERIFY(QFileInfo(h.lastVersionPath()).isDir());
        // The request still goes out once: a file that cannot be created does not keep the check
        // from asking the service.
        QCOMPARE(h.updateRequests().size(), 1);
    }

    // A file left by an earlier failed check is replaced, then removed.
    void leftoverFileIsReplaced() {
        Harness h;
        h.create();
        // If the reply were appended, the first line would begin with 'x', no version would be
        // found and the notice below would not come.
        h.test->writeFile(QStringLiteral("lastversion.txt"), QByteArray(4096, 'x'));
        h.service.setLastVersionFile("1.0.4582\r\n");
        h.check(Form::Manual);
        QCOMPARE(h.boxes().notices(), QStringList{kUpToDate});
        QVERIFY(!h.lastVersionLeft());

        // The second check ends without a readable version, so its file stays and must hold
        // exactly these four bytes.
        h.service.setLastVersionFile("junk");
        h.check(Form::Manual);
        QCOMPARE(h.test->readFile(QStringLiteral("lastversion.txt")), QByteArray("junk"));
    }

    // The start-up check uses the account client, whose header lines hold the token after the
    // service document was read; the update file on the same host must not get it.
    void startupRequestHeaders() {
        Harness h;
        h.create();
        h.signIn();
        h.windows.main->loadAccount();
        QCOMPARE(h.windows.state.accessToken.size(), 32);
        // Guards the test's own premise: if the client carried no extra headers, a missing
        // Authorization on the update request would prove nothing.
        QVERIFY(!h.windows.main->clients().accountClient.extraHeaders().isEmpty());

        h.check(Form::AtStartup);

        // Shows that the token really was sent where it belongs, so its absence from the update
        // request is a matter of address and not of a failed sign-in.
        bool serviceDocumentAuthorized = false;
        for (const photoservice::Request& r : h.service.requests())
            if (r.path == "/api/me/" &&
                r.header("Authorization") == "OAuth " + h.windows.state.accessToken.toStdString())
                serviceDocumentAuthorized = true;
        QVERIFY(serviceDocumentAuthorized);
        const auto requests = h.updateRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, std::string("GET"));
        QVERIFY(!requests[0].hasHeader("Authorization"));
        // The account client's own User-Agent shows which client made the request; the manual form
        // sends a different one.
        QCOMPARE(requests[0].header("User-Agent"), std::string(ServiceClients::kAccountUserAgent));
        QCOMPARE(requests[0].header("Accept"), std::string("text/html, */*"));
    }

    // Signs in just as the start-up case does, so that a token is there to leak. The different
    // User-Agent shows that this form does not go through the account client.
    void manualRequestHeaders() {
        Harness h;
        h.create();
        h.signIn();
        h.windows.main->loadAccount();

        h.check(Form::Manual);

        const auto requests = h.updateRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, std::string("GET"));
        QVERIFY(!requests[0].hasHeader("Authorization"));
        QCOMPARE(requests[0].header("User-Agent"), std::string("Mozilla/3.0 (compatible; Indy Library)"));
        QCOMPARE(requests[0].header("Accept"), std::string("text/html, */*"));
    }

    // The settings window's button runs the check and the window stays open.
    void buttonRunsManualCheck() {
        // No version file is set here, so the notice rests on what the test service offers by
        // default.
        Harness h;
        h.create();
        h.windows.settings->show();
        ui(*h.windows.settings).checkUpdateButton->click();
        QCOMPARE(h.boxes().boxes.size(), 1);
        QCOMPARE(h.boxes().notices(), QStringList{kUpToDate});
        QVERIFY(h.windows.settings->isVisible());
        QCOMPARE(h.updateRequests().size(), 1);
    }

    // The main window's first show checks only when signed in and the option is exactly "true".
    void checkAtFirstShow_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("checks");
        QTest::newRow("on") << QByteArray("[Options]\r\nCheckVersion=true\r\n") << true << true;
        // The comparison is case-sensitive: "True" leaves the check off, as do "false" and a
        // missing file.
        QTest::newRow("True") << QByteArray("[Options]\r\nCheckVersion=True\r\n") << true << false;
        QTest::newRow("false") << QByteArray("[Options]\r\nCheckVersion=false\r\n") << true << false;
        QTest::newRow("no config") << QByteArray() << true << false;
        // The option alone is not enough: without a token no request is made.
        QTest::newRow("on, signed out") << QByteArray("[Options]\r\nCheckVersion=true\r\n") << false << false;
    }
    void checkAtFirstShow() {
        QFETCH(QByteArray, config);
        QFETCH(bool, signedIn);
        QFETCH(bool, checks);
        Harness h;
        // An empty config means that no config.ini is written, not that an empty one is.
        if (!config.isEmpty())
            h.test->writeFile(QStringLiteral("config.ini"), config);
        if (signedIn)
            h.signIn();
        h.service.setLastVersionFile("1.0.4583\r\nновое\r\n");
        // The token and settings are already in place here, and the first show below is what sets
        // off the check.
        h.create();

        h.windows.main->show();

        QCOMPARE(h.updateRequests().size(), checks ? 1 : 0);
        QCOMPARE(h.boxes().questions().size(), checks ? 1 : 0);
        // Proves for the rows without a check that the account was loaded, so it was the option
        // that held the check back.
        if (signedIn)
            QCOMPARE(h.windows.state.accessToken.size(), 32);
        QVERIFY(!h.lastVersionLeft());
    }
};

// The .moc include below is needed because a class with Q_OBJECT is defined in this .cpp and not
// in a header.
KVORBEL_TEST_MAIN(TestUpdateCheck)
#include "test_update_check.moc"
