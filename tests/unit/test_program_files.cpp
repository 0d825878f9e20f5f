#include "core/build_settings.h"
#include "core/program_files.h"

#include <QtTest>

using namespace kvorbel;

class TestProgramFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void programDir_data() {
        QTest::addColumn<QString>("exe");
        QTest::addColumn<QString>("dir");
        QTest::newRow("plain") << "/opt/kvorbel/kvorbel"
                               << "/opt/kvorbel/";
        QTest::newRow("root") << "/kvorbel"
                              << "/";
        QTest::newRow("dots in folders") << "/home/u/my.app.d/kvorbel"
                                         << "/home/u/my.app.d/";
    }
    void programDir() {
        QFETCH(QString, exe);
        QFETCH(QString, dir);
        QCOMPARE(programDirOf(exe), dir);
    }

    void applicationTitle_data() {
        QTest::addColumn<QString>("exe");
        QTest::addColumn<QString>("title");
        QTest::newRow("lower") << "/x/kvorbel"
                               << "kvorbel";
        QTest::newRow("capitals after first") << "/x/KVORBEL"
                                              << "Kvorbel";
        QTest::newRow("up to first dot") << "/x/Kvorbel.Test.exe"
                                         << "Kvorbel";
        QTest::newRow("cyrillic") << "/x/ПРОГРАММА.bin"
                                  << "Программа";
    }
    void applicationTitle() {
        QFETCH(QString, exe);
        QFETCH(QString, title);
        QCOMPARE(applicationTitleOf(exe), title);
    }

    void errorReportText_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter gets a full stop") << "Unable to write to /x/config.ini"
                                                 << "Unable to write to /x/config.ini.";
        QTest::newRow("full stop kept") << "Done."
                                        << "Done.";
        QTest::newRow("exclamation is before the full stop") << "Oops!"
                                                             << "Oops!";
        QTest::newRow("comma is before the full stop") << "a,"
                                                       << "a,";
        QTest::newRow("slash comes after") << "path/"
                                           << "path/.";
        QTest::newRow("cyrillic comes after") << "Ошибка"
                                              << "Ошибка.";
        QTest::newRow("empty stays empty") << ""
                                           << "";
    }
    void errorReportText() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(kvorbel::errorReportText(message), shown);
    }

    void versionAndAuthorizeUrl() {
        BuildSettings s = BuildSettings::compiledIn();
        QCOMPARE(fileVersionText(s), QStringLiteral("1.0.4582"));
        s.versionMajor = s.versionMinor = s.versionRelease = 0;
        QCOMPARE(fileVersionText(s), QString());

        s.oauthHost = QStringLiteral("127.0.0.1:8765");
        s.clientId = QStringLiteral("0123456789abcdef0123456789abcdef");
        QCOMPARE(authorizeUrl(s),
                 QStringLiteral("http://127.0.0.1:8765/"
                                "authorize?response_type=token&client_id=0123456789abcdef0123456789abcdef"));
        s.oauthHost = QStringLiteral("oauth.example.org");
        QCOMPARE(authorizeUrl(s),
                 QStringLiteral("https://oauth.example.org/"
                                "authorize?response_type=token&client_id=0123456789abcdef0123456789abcdef"));
    }
};

QTEST_GUILESS_MAIN(TestProgramFiles)
#include "test_program_files.moc"
