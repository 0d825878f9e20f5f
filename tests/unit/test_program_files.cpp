/*
 * Checks where the program keeps its files, and the short texts and addresses it builds from fixed
 * values. The folder functions take the executable's path as an argument, so made-up locations
 * such as /usr/bin/kvorbel can be tried without installing anything. Their answers also depend on
 * HOME and the XDG variables, which belong to the whole process, so that test swaps them, collects
 * its answers and puts them back. The remaining tests compare plain results: the closing full stop
 * of an error message, the version text and the authorization address.
 */
#include "core/build_settings.h"
#include "core/program_files.h"
#include "test_outcome.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace kvorbel;

class TestProgramFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The folder is cut just after the last slash and keeps it, so a file name can be appended
    // directly. For /kvorbel that leaves "/" alone, and a dot in a folder name changes nothing.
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

    // A copy in a folder of the user's own keeps its files beside itself; one installed under
    // /usr or /opt keeps them in the XDG folders, made private on first use.
    void whereFilesLive_data() {
        QTest::addColumn<QString>("exe");         // "<temp>" stands for a writable temporary folder
        QTest::addColumn<QString>("configHome");  // XDG_CONFIG_HOME; "<temp>" as above, "" unset
        QTest::addColumn<QString>("settingsDir"); // expected; "<temp>", "<home>" substituted
        QTest::addColumn<QString>("cacheDir");
        QTest::addColumn<QString>("dataDir"); // with XDG_DATA_HOME = <temp>/data
        // `XDG_CONFIG_HOME` is set in this row too, and must have no effect: a program outside the
        // installed places gets its own folder three times.
        QTest::newRow("build tree") << "<temp>/build/kvorbel"
                                    << "<temp>/cfg"
                                    << "<temp>/build/"
                                    << "<temp>/build/"
                                    << "<temp>/build/";
        QTest::newRow("installed in /usr/bin") << "/usr/bin/kvorbel"
                                               << "<temp>/cfg"
                                               << "<temp>/cfg/kvorbel/"
                                               << "<home>/.cache/kvorbel/"
                                               << "<temp>/data/kvorbel/";
        QTest::newRow("installed in /opt") << "/opt/kvorbel/kvorbel"
                                           << ""
                                           << "<home>/.config/kvorbel/"
                                           << "<home>/.cache/kvorbel/"
                                           << "<temp>/data/kvorbel/";
        // The XDG base directory rules allow only absolute paths in these variables and tell
        // programs to ignore others, so the answer falls back to .config in the home folder.
        QTest::newRow("relative XDG_CONFIG_HOME is ignored") << "/usr/bin/kvorbel"
                                                             << "relative/cfg"
                                                             << "<home>/.config/kvorbel/"
                                                             << "<home>/.cache/kvorbel/"
                                                             << "<temp>/data/kvorbel/";
    }
    void whereFilesLive() {
        QFETCH(QString, exe);
        QFETCH(QString, configHome);
        QFETCH(QString, settingsDir);
        QFETCH(QString, cacheDir);
        QFETCH(QString, dataDir);
        QTemporaryDir temp;
        QTemporaryDir home;
        // Takes the text by value because `replace` changes the string in place. A path without a
        // placeholder, such as /usr/bin/kvorbel, comes back as it was.
        const auto fill = [&](QString text) {
            return text.replace(QLatin1String("<temp>"), temp.path())
                .replace(QLatin1String("<home>"), home.path());
        };
        // Only the folder is made, not a program file in it, so the build-tree answer can't depend
        // on the executable being there.
        QVERIFY(QDir().mkpath(temp.path() + QStringLiteral("/build")));
        // `qgetenv` gives a null array for a variable that isn't set and an empty, non-null one
        // for a variable set to nothing. The restoring lines below use that difference to choose
        // between unsetting and setting.
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        // Unset in each row, which is why the installed rows expect the cache under the home
        // folder's .cache.
        qunsetenv("XDG_CACHE_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(temp.path() + QStringLiteral("/data")));
        if (configHome.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(fill(configHome)));

        // These calls must run while the substituted variables are in force. For the installed
        // rows they also create folders, which land in the two temporary folders and not in the
        // real home of whoever runs the test.
        const QString settings = settingsDirFor(fill(exe));
        const QString cache = cacheDirFor(fill(exe));
        const QString data = dataDirFor(fill(exe));
        const bool installed = isInstalledProgram(fill(exe));

        // Restored before the first comparison: a failing `QCOMPARE` returns from the slot at once
        // and would leave later tests with a HOME that has been deleted.
        qputenv("HOME", oldHome);
        oldConfig.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldConfig);
        oldCache.isNull() ? qunsetenv("XDG_CACHE_HOME") : qputenv("XDG_CACHE_HOME", oldCache);
        oldData.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", oldData);

        QCOMPARE(settings, fill(settingsDir));
        QCOMPARE(cache, fill(cacheDir));
        QCOMPARE(data, fill(dataDir));
        // The table has no column for this: a path that starts with "<temp>" is the user's own
        // copy, any other counts as installed.
        QCOMPARE(installed, !exe.startsWith(QLatin1String("<temp>")));
        if (installed) {
            // Made on first use, for the user alone.
            for (const QString& dir : {settings, cache, data}) {
                QVERIFY(QFileInfo(dir).isDir());
                // Only the read and write bits of group and others are looked at, so a folder with
                // mode 0700 passes and one with 0755 fails on the read bits.
                QCOMPARE(QFileInfo(dir).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                         QFileDevice::WriteGroup | QFileDevice::WriteOther),
                         QFileDevice::Permissions());
            }
        }
    }

    // The rows follow character codes: a full stop is added when the last character's code is
    // greater than that of "." (U+002E). So "!" (U+0021) and "," (U+002C) stay as they are, while
    // "/" (U+002F), letters and Cyrillic get one.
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
        // There is no last character to examine here, so empty text is a case of its own.
        QTest::newRow("empty stays empty") << ""
                                           << "";
    }
    void errorReportText() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        // The namespace is needed because this slot has the same name: inside the class an
        // unqualified call would find the slot, which takes no arguments, and fail to compile.
        QCOMPARE(kvorbel::errorReportText(message), shown);
    }

    void versionAndAuthorizeUrl() {
        // The next line expects the version compiled into the build, so a change of version number
        // has to be made here as well.
        BuildSettings s = BuildSettings::compiledIn();
        QCOMPARE(fileVersionText(s), QStringLiteral("1.0.4582"));
        // Three zeros mean that there is no version to show, and the text is then empty, not
        // "0.0.0".
        s.versionMajor = s.versionMinor = s.versionRelease = 0;
        QCOMPARE(fileVersionText(s), QString());

        // The loopback host gets http and keeps its port, while the named host further down gets
        // https; the path and query are the same for both.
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

KVORBEL_TEST_GUILESS_MAIN(TestProgramFiles)
#include "test_program_files.moc"
