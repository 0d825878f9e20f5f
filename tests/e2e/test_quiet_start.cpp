#include "test_outcome.h"
#include "test_service.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

bool pageAsked(const photoservice::TestService& service, const std::string& path) {
    for (const photoservice::Request& r : service.requests())
        if (r.path == path)
            return true;
    return false;
}

} // namespace

// The program as built, started signed out: it opens the sign-in window, which starts the
// browser engine and loads the service's sign-in page. The terminal stays quiet: no graphics
// set-up block, no sandbox notice (the tests run the engine without its sandbox), no notice
// about a missing runtime folder. A user who asks Qt for its lines gets them.
class TestQuietStart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startPrintsNothing_data() {
        QTest::addColumn<QString>("loggingRules");
        QTest::addColumn<QString>("expectedOutput");
        QTest::newRow("as started by a user") << QString() << QString();
        QTest::newRow("with the user's own logging rules")
            << QStringLiteral("qt.webenginecontext.info=true") << QStringLiteral("qt.webenginecontext:");
    }
    void startPrintsNothing() {
        QFETCH(QString, loggingRules);
        QFETCH(QString, expectedOutput);
        photoservice::TestService service;
        service.start();

        QTemporaryDir programDir;
        QVERIFY(programDir.isValid());
        const QString program = programDir.filePath(QStringLiteral("kvorbel"));
        for (const char* file : {"kvorbel", "libkvorbel_browser.so"})
            QVERIFY(QFile::copy(QStringLiteral(KVORBEL_BINARY_DIR "/") + QLatin1String(file),
                                programDir.filePath(QLatin1String(file))));
        QVERIFY(writeFile(programDir.filePath(QStringLiteral("config.ini")),
                          "[Options]\r\nServer=" + QByteArray::fromStdString(service.hostPort()) + "\r\n"));

        // An X server of its own, as a desktop session has: the offscreen platform the other
        // tests use has warnings of its own that no user sees.
        QProcess xvfb;
        xvfb.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                    QStringLiteral("tcp")});
        QVERIFY2(xvfb.waitForStarted(10000), qPrintable(xvfb.errorString()));
        while (!xvfb.canReadLine() && xvfb.waitForReadyRead(10000)) {
        }
        const QString display = QLatin1Char(':') + QString::fromLatin1(xvfb.readLine().trimmed());
        QVERIFY2(display.size() > 1, "Xvfb named no display");

        QProcess kvorbel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        if (!loggingRules.isEmpty())
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
        // Under the sanitizers the X platform's session-bus connection (libdbus, built without
        // them) is still held at exit, with too short a stack to suppress by library. Leaks of
        // the program are checked by the tests that run it offscreen; address errors still
        // show here.
        if (environment.contains(QStringLiteral("ASAN_OPTIONS")))
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                   QStringLiteral(":detect_leaks=0"));
        kvorbel.setProcessEnvironment(environment);
        kvorbel.start(program, {});
        QVERIFY2(kvorbel.waitForStarted(10000), qPrintable(kvorbel.errorString()));

        // The sign-in page was asked for, so the engine is up; its late lines get a moment.
        QTRY_VERIFY_WITH_TIMEOUT(pageAsked(service, "/authorize"), 60000);
        QTest::qWait(2000);
        QVERIFY2(kvorbel.state() == QProcess::Running, "the program ended on its own");
        ::kill(pid_t(kvorbel.processId()), SIGTERM);
        if (!kvorbel.waitForFinished(10000)) {
            kvorbel.kill();
            kvorbel.waitForFinished(10000);
        }
        QCOMPARE(kvorbel.exitStatus(), QProcess::NormalExit);
        xvfb.terminate();
        xvfb.waitForFinished(10000);

        const QString output = QString::fromLocal8Bit(kvorbel.readAllStandardOutput());
        const QString errors = QString::fromLocal8Bit(kvorbel.readAllStandardError());
        QVERIFY2(output.isEmpty(), qPrintable(output));
        if (expectedOutput.isEmpty())
            QVERIFY2(errors.isEmpty(), qPrintable(errors));
        else
            QVERIFY2(errors.contains(expectedOutput), qPrintable(errors));
    }
};

KVORBEL_TEST_MAIN(TestQuietStart)
#include "test_quiet_start.moc"
