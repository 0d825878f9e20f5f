#include "app/browser_loader.h"
#include "app/file_drop.h"
#include "app/instance_channel.h"
#include "app/qt_dialogs.h"
#include "app/qt_shell.h"
#include "app/quiet_logging.h"
#include "app/run_program.h"
#include "core/environment.h"
#include "core/settings_store.h"

#include <QApplication>
#include <QByteArray>
#include <QFileInfo>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace kvorbel;

    // The embedded browser's sandbox cannot run as root. Its engine shares GL
    // contexts with the application, which has to be said before the application
    // object exists.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    quietenLibraryLogging();
    QApplication app(argc, argv);

    QtDialogs dialogs;
    QtShell shell;
    Environment env;
    env.settings = BuildSettings::compiledIn();
    env.executablePath = QCoreApplication::applicationFilePath();
    // A copy of the program can be pointed at another photo service without rebuilding it.
    env.settings =
        withServer(env.settings, readSetting(env.programDir(), QStringLiteral("Server"), QString()));
    env.arguments = filesFromArguments(QCoreApplication::arguments().mid(1));
    env.dialogs = &dialogs;
    env.shell = &shell;
    // The browser engine is loaded when the sign-in window first needs it, so a
    // signed-in start does not pay for it.
    env.browserFactory = browserModuleFactory(browserModulePath(QCoreApplication::applicationDirPath()));
    QApplication::setApplicationName(env.applicationTitle());

    installQtTranslations();

    // One program per user: a later start hands its files to the one running and ends. The
    // running program may work in another folder, so the paths go over whole.
    QStringList absoluteFiles;
    for (const QString& file : env.arguments)
        absoluteFiles << QFileInfo(file).absoluteFilePath();
    InstanceServer instanceServer;
    if (handOverOrListen(instanceServer, instanceSocketPath(), absoluteFiles))
        return 0;

    return runProgram(env, true, &instanceServer);
}
