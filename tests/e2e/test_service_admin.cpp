/*
 * Runs the built rivazu-veror executable as a separate process on a data directory and judges it
 * from outside: by exit code, output, files on disk and what a service started later on the same
 * directory answers over HTTP. The main test takes turns between the two: the service is destroyed
 * before a command runs, then started again to show the effect. Its steps build on each other,
 * since accounts, tokens and the photo made at the start are used to the end. The table-driven
 * test gives each refused command a fresh directory and checks that its one account still works.
 */
#include "image_fixtures.h"
#include "service_forms.h"
#include "test_outcome.h"
#include "test_service.h"

#include <httplib.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

using photoservice::TestService;

namespace {

struct Run {
    // Stays -1 when the process did not start, ran out of time or crashed, so it matches none of
    // the exit codes the tests expect (0, 1 and 2).
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the rivazu-veror executable with these arguments and standard input, to its end.
Run runAdmin(const QStringList& arguments, const QByteArray& input = QByteArray()) {
    QProcess process;
    process.start(QStringLiteral(KVORBEL_BINARY_DIR) + QStringLiteral("/rivazu-veror/rivazu-veror"),
                  arguments);
    Run run;
    if (!process.waitForStarted(10000))
        return run;
    process.write(input);
    // The channel closes once the pending input is written, which gives the command its end of
    // input.
    process.closeWriteChannel();
    // A command that hangs (waiting for input it already has) fails the row instead of the whole run.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(10000);
        return run;
    }
    // The exit code means something only after a normal exit, so a crash is reported as -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Whether that login and password sign in through the service's form, as a browser posts it.
bool signsIn(int port, const std::string& login, const std::string& password) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    auto page = client.Get("/signin");
    if (!page)
        return false;
    // The form's token and the veror_form cookie must come from the same page, as they are posted
    // back together.
    const std::string token = formToken(page->body);
    // Login and password go into the body as they are, so callers pass them form-encoded: "alice's
    // password" is given as "alice%27s+password".
    auto res = client.Post(
        "/signin",
        {{"Origin", "http://127.0.0.1:" + std::to_string(port)}, {"Cookie", setCookie(*page, "veror_form")}},
        "login=" + login + "&password=" + password + "&form_token=" + token,
        "application/x-www-form-urlencoded");
    // The client does not follow redirects by default, so the 303 itself is seen here. A sign-in
    // counts only if it also sets a session cookie; no reply at all gives false.
    return res && res->status == 303 && !setCookie(*res, "veror_session").empty();
}

// Gives 0 when no reply came, which is no HTTP status and so fails a comparison with 200 or 401.
int apiStatus(int port, const std::string& token) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/api/me/", {{"Authorization", "OAuth " + token}});
    return res ? res->status : 0;
}

// The names of the files in a directory that start with the prefix.
QStringList filesStartingWith(const QString& dir, const std::string& prefix) {
    // Callers end the prefix with the separator after the photo id: "12." finds "12.jpg" but not
    // "123.jpg". A directory that does not exist also gives an empty list.
    return QDir(dir).entryList({QString::fromStdString(prefix) + "*"}, QDir::Files);
}

} // namespace

// The administrator's account commands of the rivazu-veror executable, run on a data directory that a
// service used before and uses again afterwards.
class TestServiceAdmin : public QObject {
    Q_OBJECT

    QTemporaryDir data;
    // Held by pointer so that reset() can end the service between commands. Declared after the
    // directory, it is destroyed first, while its files still exist.
    std::unique_ptr<TestService> service;

    // Call service.reset() first: the new service is built before the assignment would destroy the
    // old one, and both would then hold the same directory.
    void startService() {
        TestService::Options options;
        options.dataDir = data.path().toStdString();
        service = std::make_unique<TestService>(options);
        service->start();
    }

private Q_SLOTS:
    void commandsChangeTheAccounts() {
        QVERIFY(data.isValid());
        startService();
        service->addAccount("Alice", "alice's password");
        service->addAccount("bob", "bob's password");
        const std::string aliceToken = service->issueToken("Alice");
        const std::string bobToken = service->issueToken("bob");
        const std::string album = service->addAlbum("bob", "Trip");
        httplib::Client client("127.0.0.1", service->port());
        client.set_read_timeout(20, 0);
        const std::string jpeg = fixtures::encodedImage(64, 48, "jpeg");
        // The album's part of the path is the last six characters of what addAlbum returned; a
        // shorter value would make substr throw.
        auto uploaded =
            client.Post(("/api/users/bob/album/" + album.substr(album.size() - 6) + "/photos/").c_str(),
                        {{"Authorization", "OAuth " + bobToken}, {"Slug", "a.jpg"}}, jpeg, "image/jpeg");
        QVERIFY(uploaded);
        QCOMPARE(uploaded->status, 201);
        const std::string photoId = service->photos("bob", "Trip").at(0).id;
        auto rendition = client.Get(("/get/bob/" + photoId + "/M.jpg").c_str());
        QVERIFY(rendition);
        QCOMPARE(rendition->status, 200);
        service.reset();
        const QString photos = data.filePath("photos");
        const QString renditions = data.filePath("renditions");
        // Shows that the photo's files exist now, so that finding none after the deletion proves
        // something.
        QCOMPARE(filesStartingWith(photos, photoId + ".").size(), 1);
        QVERIFY(!filesStartingWith(renditions, photoId + "-").isEmpty());

        // Every account, one a line.
        Run list = runAdmin({"--data", data.path(), "--list-accounts"});
        QCOMPARE(list.exitCode, 0);
        QStringList lines = list.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        // The fourth column is the account's stored bytes: 0 for Alice, who uploaded nothing, and
        // the size of the one JPEG for bob. What follows it is left unchecked.
        QVERIFY2(lines[0].startsWith("Alice\tenabled\tpassword\t0\t"), qPrintable(list.out));
        QVERIFY2(lines[1].startsWith("bob\tenabled\tpassword\t" + QString::number(jpeg.size()) + "\t"),
                 qPrintable(list.out));

        // Disabled (named in any letter case): no sign-in, no token, until enabled again.
        QCOMPARE(runAdmin({"--data", data.path(), "--disable-account", "alice"}).exitCode, 0);
        list = runAdmin({"--data", data.path(), "--list-accounts"});
        QVERIFY2(list.out.startsWith("Alice\tdisabled\t"), qPrintable(list.out));
        startService();
        QVERIFY(!signsIn(service->port(), "Alice", "alice%27s+password"));
        QCOMPARE(apiStatus(service->port(), aliceToken), 401);
        service.reset();
        QCOMPARE(runAdmin({"--data", data.path(), "--enable-account", "ALICE"}).exitCode, 0);
        startService();
        QVERIFY(signsIn(service->port(), "Alice", "alice%27s+password"));
        // The token issued before the account was disabled works again, so disabling suspends
        // tokens rather than discarding them.
        QCOMPARE(apiStatus(service->port(), aliceToken), 200);
        service.reset();

        // A new password from standard input replaces the old one.
        const Run set = runAdmin({"--data", data.path(), "--set-password", "alice"}, "a new password\n");
        QVERIFY2(set.exitCode == 0, qPrintable(set.err));
        startService();
        QVERIFY(signsIn(service->port(), "alice", "a+new+password"));
        QVERIFY(!signsIn(service->port(), "alice", "alice%27s+password"));
        service.reset();

        // Deleted: the account, its album and photo, and the photo's files with its renditions.
        const Run deleted = runAdmin({"--data", data.path(), "--delete-account", "bob"});
        QVERIFY2(deleted.exitCode == 0, qPrintable(deleted.err));
        QVERIFY2(deleted.err.contains("deleted with 1 photos"), qPrintable(deleted.err));
        QCOMPARE(filesStartingWith(photos, photoId + "."), QStringList());
        QCOMPARE(filesStartingWith(renditions, photoId + "-"), QStringList());
        list = runAdmin({"--data", data.path(), "--list-accounts"});
        QCOMPARE(list.out.split('\n', Qt::SkipEmptyParts).size(), 1);
        QVERIFY(list.out.startsWith("Alice\tenabled\t"));
        startService();
        QCOMPARE(apiStatus(service->port(), bobToken), 401);
        QVERIFY(!signsIn(service->port(), "bob", "bob%27s+password"));
        auto page =
            httplib::Client("127.0.0.1", service->port()).Get(("/get/bob/" + photoId + "/orig.jpg").c_str());
        QVERIFY(page);
        QCOMPARE(page->status, 404);
        service.reset();
    }

    // A command that cannot be done says why and changes nothing.
    void refusedCommands_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString dir = "DATA";
        // "long enough" has 11 characters, within the 8 to 1024 allowed, so for --set-password
        // only the unknown login can be the reason for refusal.
        for (const char* command :
             {"--disable-account", "--enable-account", "--delete-account", "--set-password"})
            QTest::addRow("%s of an unknown login", command)
                << QStringList{"--data", dir, command, "nobody"} << QByteArray("long enough\n") << 1
                << "no account \"nobody\"";
        QTest::newRow("a password too short") << QStringList{"--data", dir, "--set-password", "carol"}
                                              << QByteArray("short\n") << 1 << "8 to 1024";
        // Exit code 2 marks arguments that do not form a valid command, while 1 in the rows above
        // marks a valid command that could not be carried out.
        QTest::newRow("without a data directory")
            << QStringList{"--list-accounts"} << QByteArray() << 2 << "--data";
        QTest::newRow("two at once") << QStringList{"--data", dir, "--list-accounts", "--delete-account",
                                                    "carol"}
                                     << QByteArray() << 2 << "one at a time";
    }
    void refusedCommands() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            // The block destroys this service before the command runs; it is never started, only
            // used to create the account.
            TestService::Options options;
            options.dataDir = dir.path().toStdString();
            TestService setup(options);
            setup.addAccount("carol", "carol's password");
        }
        // Each row's directory exists only now, so the table holds "DATA" in its place. The
        // replacement is case-sensitive and leaves "--data" alone.
        arguments.replaceInStrings("DATA", dir.path());
        const Run run = runAdmin(arguments, input);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        const Run list = runAdmin({"--data", dir.path(), "--list-accounts"});
        QCOMPARE(list.exitCode, 0);
        QVERIFY2(list.out.startsWith("carol\tenabled\tpassword\t"), qPrintable(list.out));
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        TestService after(options);
        after.start();
        // The listing cannot show whether the password changed, so signing in with the original
        // one settles it.
        QVERIFY(signsIn(after.port(), "carol", "carol%27s+password"));
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestServiceAdmin)
#include "test_service_admin.moc"
