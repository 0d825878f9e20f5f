// What ctest makes of a test executable that skips a row: the fixture project under
// tests/fixtures/skip_and_fail registers its executable as the suite registers its own.
#include "test_outcome.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Run {
    int exitCode = -1;
    QString output;
};

Run run(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
        const QString& dir) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    // configuring and building the fixture takes a few seconds; this only bounds a hang
    if (!p.waitForFinished(180000) || p.exitStatus() != QProcess::NormalExit)
        return {-1, QStringLiteral("did not finish: ") + QString::fromUtf8(p.readAll())};
    return {p.exitCode(), QString::fromUtf8(p.readAll())};
}

} // namespace

class TestSkipOutcome : public QObject {
    Q_OBJECT

    QTemporaryDir build;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(build.isValid());
        const QString tests = QStringLiteral(KVORBEL_TESTS_DIR);
        const auto env = QProcessEnvironment::systemEnvironment();
        Run configure = run(QStringLiteral(KVORBEL_CMAKE_COMMAND),
                            {QStringLiteral("-S"), tests + QStringLiteral("/fixtures/skip_and_fail"),
                             QStringLiteral("-B"), build.path(), QStringLiteral("-G"),
                             QStringLiteral("Ninja"), QStringLiteral("-DKVORBEL_TESTS_DIR=") + tests},
                            env, build.path());
        QVERIFY2(configure.exitCode == 0, qPrintable(configure.output));
        Run made = run(QStringLiteral(KVORBEL_CMAKE_COMMAND), {QStringLiteral("--build"), build.path()}, env,
                       build.path());
        QVERIFY2(made.exitCode == 0, qPrintable(made.output));
    }

    // `rows`: the fixture's rows besides one that skips and one that passes.
    void ctestOutcome_data() {
        QTest::addColumn<QString>("rows");
        QTest::addColumn<bool>("onCi");
        QTest::addColumn<bool>("ctestFails");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("a skip and a failure") << "fail" << false << true << "Failed";
        QTest::newRow("a skip, then a crash") << "crash" << false << true << "Subprocess aborted";
        QTest::newRow("a skip alone") << "" << false << false << "Skipped";
        QTest::newRow("a skip alone on CI") << "" << true << true << "Failed";
    }
    void ctestOutcome() {
        QFETCH(QString, rows);
        QFETCH(bool, onCi);
        QFETCH(bool, ctestFails);
        QFETCH(QString, verdict);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FIXTURE_ROWS"), rows);
        if (onCi)
            env.insert(QStringLiteral("CI"), QStringLiteral("true"));
        else
            env.remove(QStringLiteral("CI"));
        const Run ctest = run(QStringLiteral(KVORBEL_CTEST_COMMAND), {QStringLiteral("--output-on-failure")},
                              env, build.path());
        QVERIFY2((ctest.exitCode != 0) == ctestFails, qPrintable(ctest.output));
        QVERIFY2(ctest.output.contains(verdict), qPrintable(ctest.output));
        // the fixture's own rows ran: its passing row is never lost in the verdict
        if (verdict != QLatin1String("Skipped"))
            QVERIFY2(ctest.output.contains(QLatin1String("PASS   : SkipAndFail::rows(passing)")),
                     qPrintable(ctest.output));
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestSkipOutcome)
#include "test_skip_outcome.moc"
