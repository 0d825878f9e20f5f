#include "app/main_window.h"
#include "app/program_windows.h"
#include "app/qt_shell.h"
#include "core/program_state.h"
#include "desktop_exec.h"
#include "settings/settings_window.h"
#include "test_environment.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <memory>

using kvorbel::test::ui;

using namespace kvorbel;

// The settings window's OK writes the Send To entry into the file manager's folder; starting
// what that entry names with two sent files hands the program exactly those two paths.
class TestSendTo : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sentFilesArriveAsArguments() {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        qputenv("XDG_DATA_HOME", (root.path() + QStringLiteral("/data")).toUtf8());
        QtShell shell;
        const QString sendTo = shell.sendToFolder();
        QCOMPARE(sendTo, root.path() + QStringLiteral("/data/Thunar/sendto"));
        QVERIFY(QFileInfo(sendTo).isDir());

        // Stands in for the program: it records its arguments, NUL-separated.
        const QString programDir = root.path() + QStringLiteral("/my programs $HOME/");
        QVERIFY(QDir().mkpath(programDir));
        const QString received = root.path() + QStringLiteral("/received.bin");
        const QString program = programDir + QStringLiteral("kvorbel");
        {
            QFile script(program);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + received.toUtf8() + "'\n");
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }

        test::TestEnvironment te;
        te.env.shell = &shell;
        te.env.executablePath = program;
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

        QFile entryFile(sendTo + QStringLiteral("/Rivazu.Veror.desktop"));
        QVERIFY(entryFile.open(QIODevice::ReadOnly));
        const QString entry = QString::fromUtf8(entryFile.readAll());

        const QStringList files = {root.path() + QStringLiteral("/Фото с отпуска.jpg"),
                                   root.path() + QStringLiteral("/plain.png")};
        const auto command = test::expandDesktopExec(entry, files);
        QVERIFY2(command && command->size() == 3, qPrintable(entry));
        QProcess process;
        process.start(command->first(), command->mid(1));
        QVERIFY2(process.waitForFinished(30000), qPrintable(process.errorString()));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);

        QFile out(received);
        QVERIFY(out.open(QIODevice::ReadOnly));
        QByteArray bytes = out.readAll();
        QVERIFY(bytes.endsWith('\0'));
        bytes.chop(1);
        QStringList arrived;
        for (const QByteArray& arg : bytes.split('\0'))
            arrived << QString::fromUtf8(arg);
        QCOMPARE(arrived, files);

        // Showing the window again finds the entry; OK with the box unticked removes it on Yes.
        settings.show();
        QVERIFY(ui(settings).sendToBox->isChecked());
        QTest::mouseClick(ui(settings).sendToBox, Qt::LeftButton);
        te.dialogs.answers = {true};
        QTest::mouseClick(ui(settings).okButton, Qt::LeftButton);
        QCOMPARE(te.dialogs.questions().size(), 1);
        QVERIFY(!QFile::exists(entryFile.fileName()));
    }
};

QTEST_MAIN(TestSendTo)
#include "test_send_to.moc"
