#include "app/environment.h"
#include "app/forms.h"
#include "app/main_window.h"
#include "app/program_state.h"
#include "app/qt_dialogs.h"
#include "app/qt_shell.h"
#include "auth/auth_window.h"
#include "auth/web_engine_browser.h"
#include "links/links_window.h"
#include "settings/settings_window.h"

#include <QApplication>
#include <QByteArray>

#include <memory>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace kvorbel;

    // The embedded browser's sandbox cannot run as root.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    QtDialogs dialogs;
    QtShell shell;
    Environment env;
    env.settings = BuildSettings::compiledIn();
    env.executablePath = QCoreApplication::applicationFilePath();
    env.arguments = QCoreApplication::arguments().mid(1);
    env.dialogs = &dialogs;
    env.shell = &shell;
    env.browserFactory = [](QWidget* parent) -> std::unique_ptr<Browser> {
        return std::make_unique<WebEngineBrowser>(parent);
    };
    QApplication::setApplicationName(env.applicationTitle());

    auto state = std::make_unique<ProgramState>();
    Forms forms;
    TForm1 form1(env, *state, forms);
    TForm2 form2(env, *state, forms);
    TForm3 form3(env, *state, forms);
    TForm4 form4(env, *state, forms);

    form1.show();
    return app.exec();
}
