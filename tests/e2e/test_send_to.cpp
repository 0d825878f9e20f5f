#include <glib.h>

#include "app/file_drop.h"
#include "app/main_window.h"
#include "app/program_windows.h"
#include "app/qt_shell.h"
#include "desktop_exec.h"
#include "settings/send_to_entries.h"
#include "settings/settings_window.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QtTest>

#include <optional>

using kvorbel::test::ui;

using namespace kvorbel;

namespace {

enum class Manager { Thunar, Nautilus, Nemo, Dolphin, Caja };

// Where each file manager looks for its entry, under a data and a configuration home.
QString entryPath(Manager manager, const UserFolders& f) {
    switch (manager) {
    case Manager::Thunar:
        return f.dataHome + QStringLiteral("/Thunar/sendto/Rivazu.Veror.desktop");
    case Manager::Nautilus:
        return f.dataHome + QStringLiteral("/nautilus/scripts/Rivazu.Veror");
    case Manager::Nemo:
        return f.dataHome + QStringLiteral("/nemo/actions/Rivazu.Veror.nemo_action");
    case Manager::Dolphin:
        return f.dataHome + QStringLiteral("/kio/servicemenus/Rivazu.Veror.desktop");
    case Manager::Caja:
        return f.configHome + QStringLiteral("/caja/scripts/Rivazu.Veror");
    }
    return {};
}

const QList<Manager> AllManagers = {Manager::Thunar, Manager::Nautilus, Manager::Nemo, Manager::Dolphin,
                                    Manager::Caja};

QString gString(gchar* text) {
    const QString s = QString::fromUtf8(text);
    g_free(text);
    return s;
}

// What Nemo does with an action: the Exec value read by GLib's key file; then, from the left,
// each '%' followed by a token letter replaced by what the token stands for and the search going
// on after the inserted text, any other '%' kept as it is; then the text split into arguments by
// g_shell_parse_argv. %U is every selected file's URI and %F its path, each inside the quotes
// that Quote= names, one space apart. Nemo's other tokens (%P %f %p %D %e %N %X) stand for the
// folder, a name, the device or the window, which this test has no value for: a command that
// uses one gives nothing, as does one that g_shell_parse_argv refuses.
std::optional<QStringList> nemoCommand(const QString& path, const QStringList& files) {
    GKeyFile* keys = g_key_file_new();
    std::optional<QStringList> result;
    if (g_key_file_load_from_file(keys, QFile::encodeName(path).constData(), G_KEY_FILE_NONE, nullptr)) {
        const QString exec = gString(g_key_file_get_string(keys, "Nemo Action", "Exec", nullptr));
        const QString quote = gString(g_key_file_get_string(keys, "Nemo Action", "Quote", nullptr));
        const QString q = quote == QLatin1String("double") ? QStringLiteral("\"") : QString();
        QStringList uris;
        QStringList paths;
        for (const QString& file : files) {
            uris << q + gString(g_filename_to_uri(QFile::encodeName(file).constData(), nullptr, nullptr)) + q;
            paths << q + file + q;
        }
        QString command;
        bool expandable = true;
        for (qsizetype i = 0; i < exec.size(); ++i) {
            const QChar token = i + 1 < exec.size() && exec[i] == QLatin1Char('%') ? exec[i + 1] : QChar();
            if (token == QLatin1Char('U') || token == QLatin1Char('F')) {
                command += (token == QLatin1Char('U') ? uris : paths).join(QLatin1Char(' '));
                ++i;
            } else if (!token.isNull() && QStringLiteral("PfpDeNX").contains(token)) {
                expandable = false;
                break;
            } else {
                command += exec[i];
            }
        }
        gint argc = 0;
        gchar** argv = nullptr;
        if (expandable && g_shell_parse_argv(command.toUtf8().constData(), &argc, &argv, nullptr)) {
            QStringList arguments;
            for (gint i = 0; i < argc; ++i)
                arguments << QString::fromUtf8(argv[i]);
            g_strfreev(argv);
            result = arguments;
        }
    }
    g_key_file_free(keys);
    return result;
}

struct Recorder {
    QString program; // records its arguments, NUL-separated, into `received`
    QString received;
};

// Starts the entry of `manager` at `path` for `files` as that file manager would and returns
// the arguments the program got, with file:// addresses read as the program reads them.
std::optional<QStringList> sendThrough(Manager manager, const QString& path, const QStringList& files,
                                       const Recorder& recorder) {
    QFile::remove(recorder.received);
    QFile entryFile(path);
    if (!entryFile.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString entry = QString::fromUtf8(entryFile.readAll());

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RECEIVED"), recorder.received);
    std::optional<QStringList> command;
    switch (manager) {
    case Manager::Thunar:
        command = test::expandDesktopExec(entry, files);
        break;
    case Manager::Dolphin:
        command = test::expandDesktopExec(entry, files, QStringLiteral("Desktop Action sendToRivazuVeror"));
        break;
    case Manager::Nemo:
        command = nemoCommand(path, files);
        break;
    case Manager::Nautilus:
    case Manager::Caja: {
        // The script itself runs, with the selection one path a line, as the manager sets it.
        const QString variable = manager == Manager::Nautilus
                                     ? QStringLiteral("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS")
                                     : QStringLiteral("CAJA_SCRIPT_SELECTED_FILE_PATHS");
        env.insert(variable, files.join(QLatin1Char('\n')) + QLatin1Char('\n'));
        command = QStringList{path};
        break;
    }
    }
    if (!command || command->isEmpty())
        return std::nullopt;
    process.setProcessEnvironment(env);
    process.start(command->first(), command->mid(1));
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return std::nullopt;

    QFile out(recorder.received);
    if (!out.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = out.readAll();
    if (!bytes.endsWith('\0'))
        return QStringList();
    bytes.chop(1);
    QStringList arrived;
    for (const QByteArray& arg : bytes.split('\0'))
        arrived << QString::fromUtf8(arg);
    return filesFromArguments(arrived);
}

std::optional<Recorder> makeRecorder(const QString& folder, const QString& root) {
    if (!QDir().mkpath(folder))
        return std::nullopt;
    Recorder r{folder + QStringLiteral("/kvorbel"), root + QStringLiteral("/received.bin")};
    QFile script(r.program);
    if (!script.open(QIODevice::WriteOnly))
        return std::nullopt;
    script.write("#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$RECEIVED\"\n");
    script.close();
    if (!script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return std::nullopt;
    return r;
}

bool isScript(Manager m) {
    return m == Manager::Nautilus || m == Manager::Caja;
}

} // namespace

// The settings window's "Ярлык в меню Отправить" writes an entry for every file manager;
// starting each entry the way its file manager does hands the program exactly the sent files.
class TestSendTo : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void settingsWindowMakesEveryEntry() {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const UserFolders folders{root.path() + QStringLiteral("/data"),
                                  root.path() + QStringLiteral("/config")};
        qputenv("XDG_DATA_HOME", folders.dataHome.toUtf8());
        qputenv("XDG_CONFIG_HOME", folders.configHome.toUtf8());
        const auto recorder = makeRecorder(root.path() + QStringLiteral("/my programs $HOME"), root.path());
        QVERIFY(recorder);

        QtShell shell;
        test::TestEnvironment te;
        te.env.shell = &shell;
        te.env.executablePath = recorder->program;
        ProgramWindows windows;
        windows.create(te.env);
        SettingsWindow& settings = *windows.settings;
        settings.show();
        QVERIFY(QTest::qWaitForWindowExposed(&settings));
        QVERIFY(!ui(settings).sendToBox->isChecked());
        QTest::mouseClick(ui(settings).sendToBox, Qt::LeftButton);
        QTest::mouseClick(ui(settings).okButton, Qt::LeftButton);
        QVERIFY(!settings.isVisible());
        QVERIFY(te.dialogs.boxes.isEmpty());

        const QStringList files = {root.path() + QStringLiteral("/Фото с отпуска.jpg"),
                                   root.path() + QStringLiteral("/plain.png")};
        for (Manager manager : AllManagers) {
            const QString path = entryPath(manager, folders);
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
            const bool executable = QFileInfo(path).isExecutable();
            QCOMPARE(executable, isScript(manager) || manager == Manager::Dolphin);
            QCOMPARE(sendThrough(manager, path, files, *recorder), files);
        }

        // Any one entry left behind ticks the box; unticking and Yes remove every entry.
        for (Manager manager : AllManagers)
            if (manager != Manager::Caja)
                QVERIFY(QFile::remove(entryPath(manager, folders)));
        settings.show();
        QVERIFY(ui(settings).sendToBox->isChecked());
        QTest::mouseClick(ui(settings).okButton, Qt::LeftButton);
        for (Manager manager : AllManagers)
            QVERIFY(QFileInfo::exists(entryPath(manager, folders)));
        settings.show();
        QTest::mouseClick(ui(settings).sendToBox, Qt::LeftButton);
        te.dialogs.answers = {true};
        QTest::mouseClick(ui(settings).okButton, Qt::LeftButton);
        QCOMPARE(te.dialogs.questions().size(), 1);
        for (Manager manager : AllManagers)
            QVERIFY(!QFileInfo::exists(entryPath(manager, folders)));
    }

    // Quotes, '$', backticks, backslashes, '%' and line breaks in the program's path or in the
    // sent files' names stay inside their argument: no entry runs a word of them as a command.
    void awkwardPaths_data() {
        QTest::addColumn<int>("manager");
        QTest::addColumn<QString>("folder");
        const QList<QPair<const char*, QString>> folders = {
            {"plain", QStringLiteral("/opt/kvorbel")},
            {"space and cyrillic", QStringLiteral("/Мои программы")},
            {"quotes and shell", QStringLiteral("/a\"b'c`touch PWNED`$(touch PWNED)$HOME\\d;e&f|g*?h")},
            {"percent", QStringLiteral("/100%/%F %U")},
            {"line break", QStringLiteral("/x\nExec=touch PWNED\r\ty")},
        };
        const QList<QPair<const char*, Manager>> managers = {{"Thunar", Manager::Thunar},
                                                             {"Nautilus", Manager::Nautilus},
                                                             {"Nemo", Manager::Nemo},
                                                             {"Dolphin", Manager::Dolphin},
                                                             {"Caja", Manager::Caja}};
        for (const auto& [managerName, manager] : managers)
            for (const auto& [folderName, folder] : folders)
                QTest::addRow("%s, %s", managerName, folderName) << int(manager) << folder;
    }
    void awkwardPaths() {
        QFETCH(int, manager);
        QFETCH(QString, folder);
        const auto m = Manager(manager);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const auto recorder = makeRecorder(root.path() + folder, root.path());
        QVERIFY(recorder);
        const UserFolders folders{root.path() + QStringLiteral("/data"),
                                  root.path() + QStringLiteral("/config")};
        QVERIFY(writeSendToEntries(sendToEntries(recorder->program, folders)));

        QStringList files = {
            root.path() + QStringLiteral("/Фото с отпуска.jpg"),
            root.path() + QStringLiteral("/it's \"q\" $HOME `touch PWNED` $(touch PWNED) \\ 100%.png")};
        // The scripts' file managers give one path a line, so a name with a line break cannot
        // reach them whole; the others carry it.
        if (!isScript(m))
            files << root.path() + QStringLiteral("/two\nlines.gif");
        const QString marker = QDir::currentPath() + QStringLiteral("/PWNED");
        QFile::remove(marker);

        const auto arrived = sendThrough(m, entryPath(m, folders), files, *recorder);
        QCOMPARE(arrived, std::optional<QStringList>(files));
        QVERIFY(!QFile::exists(marker));
        QVERIFY(!QFile::exists(root.path() + QStringLiteral("/PWNED")));
    }

    // The Exec reader the Thunar and Dolphin rows start their entries with takes what a launcher
    // takes and refuses what it refuses, so an entry that a file manager would not run as meant
    // fails those rows instead of passing through a lenient reading.
    void execReader_data() {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("expected");
        const QStringList two = {QStringLiteral("/p/a b.jpg"), QStringLiteral("/p/c.png")};
        const QStringList one = {QStringLiteral("/p/one.jpg")};
        const auto row = [](const char* name, const char* exec, const QStringList& files, bool valid,
                            const QStringList& expected = {}) {
            QTest::newRow(name) << QString::fromUtf8(exec) << files << valid << expected;
        };
        row("quoted program, each file an argument", "\"/opt/a \\\\\"q\\\\\" \\\\$x `y`/k\" %F", two, true,
            {QStringLiteral("/opt/a \"q\" $x `y`/k"), two[0], two[1]});
        row("string escapes before the quoting", "\"/opt/a\\sb\\tc\\\\\\\\d\" %F", two, true,
            {QStringLiteral("/opt/a b\tc\\d"), two[0], two[1]});
        row("doubled percent, addresses", "\"/opt/100%%/%%F\" %U", two, true,
            {QStringLiteral("/opt/100%/%F"), QStringLiteral("file:///p/a%20b.jpg"),
             QStringLiteral("file:///p/c.png")});
        row("icon, name, location, deprecated and one file", "kvorbel %i %c %k %d --file=%f", one, true,
            {QStringLiteral("kvorbel"), QStringLiteral("--icon"), QStringLiteral("pic"),
             QStringLiteral("Send"), QStringLiteral("--file=/p/one.jpg")});
        row("lone percent inside quotes", "\"/opt/100%/x\" %F", two, false);
        row("percent ending an argument", "\"/opt/100%\" %F", two, false);
        row("unknown field code", "kvorbel %Z %F", two, false);
        row("field code inside quotes", "\"/opt/%F\" %F", two, false);
        row("two file codes", "kvorbel %F %U", two, false);
        row("list code inside an argument", "kvorbel --files=%F", two, false);
        row("one-file code, two files", "kvorbel %f", two, false);
        row("reserved character unquoted", "/opt/a$b %F", two, false);
        row("quotes around a part of an argument", "\"/opt/a\"b %F", two, false);
        row("unclosed quote", "\"/opt/a %F", two, false);
        row("unknown string escape", "kvorbel\\x %F", two, false);
        row("escape at the end", "kvorbel %F \\", two, false);
    }
    void execReader() {
        QFETCH(QString, exec);
        QFETCH(QStringList, files);
        QFETCH(bool, valid);
        QFETCH(QStringList, expected);
        const QString entry = QStringLiteral("[Desktop Entry]\nName=Send\nIcon=pic\nExec=") + exec +
                              QStringLiteral("\n\n[Other]\nExec=other %F\n");
        QCOMPARE(test::expandDesktopExec(entry, files),
                 valid ? std::optional<QStringList>(expected) : std::optional<QStringList>());
    }

    // A line break in a name given to a script's file manager splits that name, and runs nothing.
    void scriptLineBreakRunsNothing() {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const auto recorder = makeRecorder(root.path() + QStringLiteral("/bin"), root.path());
        QVERIFY(recorder);
        const UserFolders folders{root.path() + QStringLiteral("/data"),
                                  root.path() + QStringLiteral("/config")};
        QVERIFY(writeSendToEntries(sendToEntries(recorder->program, folders)));
        const QString marker = root.path() + QStringLiteral("/PWNED");
        const QStringList files = {root.path() + QStringLiteral("/a\n$(touch ") + marker +
                                   QStringLiteral(")")};
        for (Manager m : {Manager::Nautilus, Manager::Caja}) {
            const auto arrived = sendThrough(m, entryPath(m, folders), files, *recorder);
            QCOMPARE(arrived, std::optional<QStringList>(files.first().split(QLatin1Char('\n'))));
            QVERIFY(!QFile::exists(marker));
        }
    }

    // Each entry against its file manager's format: desktop-file-validate for the desktop entries,
    // the shell's syntax check for the scripts, GLib's key file with the keys Nemo requires.
    void formats() {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const UserFolders folders{root.path() + QStringLiteral("/data"),
                                  root.path() + QStringLiteral("/config")};
        QVERIFY(writeSendToEntries(sendToEntries(QStringLiteral("/opt/a\"b $c/kvorbel"), folders)));

        const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        QVERIFY2(!validator.isEmpty(),
                 "desktop-file-validate is missing (Debian package desktop-file-utils)");
        for (Manager m : {Manager::Thunar, Manager::Dolphin}) {
            QProcess validate;
            validate.setProcessChannelMode(QProcess::MergedChannels);
            validate.start(validator, {entryPath(m, folders)});
            QVERIFY(validate.waitForFinished(30000));
            // A service menu is a desktop entry of KDE's own type "Service", which the
            // freedesktop validator knows but for which it allows only a few keys: those
            // complaints are the type's, any other finding counts.
            QStringList findings;
            for (const QString& line :
                 QString::fromUtf8(validate.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                if (!(m == Manager::Dolphin && line.contains(QLatin1String("but the type is \"Service\""))))
                    findings << line;
            QVERIFY2(findings.isEmpty(), qPrintable(findings.join(QLatin1Char('\n'))));
        }
        // What Dolphin needs of a service menu: the type, the file types and an action with a
        // name and a command.
        GKeyFile* menu = g_key_file_new();
        QVERIFY(g_key_file_load_from_file(menu,
                                          QFile::encodeName(entryPath(Manager::Dolphin, folders)).constData(),
                                          G_KEY_FILE_NONE, nullptr));
        QCOMPARE(gString(g_key_file_get_string(menu, "Desktop Entry", "Type", nullptr)),
                 QStringLiteral("Service"));
        QCOMPARE(gString(g_key_file_get_string(menu, "Desktop Entry", "MimeType", nullptr)),
                 QStringLiteral("image/jpeg;image/png;image/gif;image/bmp;"));
        QCOMPARE(gString(g_key_file_get_string(menu, "Desktop Entry", "Actions", nullptr)),
                 QStringLiteral("sendToRivazuVeror;"));
        QCOMPARE(gString(g_key_file_get_string(menu, "Desktop Action sendToRivazuVeror", "Name", nullptr)),
                 QStringLiteral("Rivazu.Veror"));
        QVERIFY(g_key_file_has_key(menu, "Desktop Action sendToRivazuVeror", "Exec", nullptr));
        g_key_file_free(menu);

        for (Manager m : {Manager::Nautilus, Manager::Caja}) {
            QProcess check;
            check.setProcessChannelMode(QProcess::MergedChannels);
            check.start(QStringLiteral("/bin/sh"), {QStringLiteral("-n"), entryPath(m, folders)});
            QVERIFY(check.waitForFinished(30000));
            QVERIFY2(check.exitCode() == 0, check.readAll().constData());
        }

        GKeyFile* keys = g_key_file_new();
        const bool loaded = g_key_file_load_from_file(
            keys, QFile::encodeName(entryPath(Manager::Nemo, folders)).constData(), G_KEY_FILE_NONE, nullptr);
        QStringList missing;
        for (const char* key : {"Name", "Exec", "Selection", "Mimetypes", "Quote"})
            if (!loaded || !g_key_file_has_key(keys, "Nemo Action", key, nullptr))
                missing << QString::fromLatin1(key);
        g_key_file_free(keys);
        QVERIFY(loaded);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char(' '))));
    }
};

KVORBEL_TEST_MAIN(TestSendTo)
#include "test_send_to.moc"
