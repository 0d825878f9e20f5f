// The program's start-up, as main() runs it, for a signed-in account: the application, the
// account read on its own thread meanwhile, the four windows, the main window shown (its first-show step
// reads the token, the service document and the album feed and fills the album box). It quits as soon as the
// event loop turns, after checking that the album box holds every album; bench/run-startup-bench times whole
// runs from process start to exit against bench_minimal.
//
//   bench_startup --program-dir DIR --albums N [--rest-ms MS]
//
// DIR holds the token file, as the program's own directory would. With --rest-ms the program
// keeps running for MS milliseconds and then prints its memory (Rss and Pss of
// /proc/self/smaps_rollup, KiB) and the number of browser-engine processes and threads.

#include "app/browser_loader.h"
#include "app/program_windows.h"
#include "app/qt_dialogs.h"
#include "app/qt_shell.h"
#include "bench_support.h"
#include "core/environment.h"
#include "core/token_file.h"
#include "service/account_prefetch.h"
#include "window_controls.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTimer>

#include <memory>

#include <unistd.h>

using kvorbel::test::ui;

using namespace kvorbel;

namespace {

// Child processes of the browser engine, and browser-engine threads inside this process.
int browserEngineCount() {
    int count = 0;
    const QString self = QString::number(getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...; comm may hold spaces, so split after its closing parenthesis.
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == self.toLatin1() && text.contains("QtWebEngine"))
            ++count;
    }
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly)) {
            const QByteArray name = comm.readAll();
            if (name.startsWith("Chrome") || name.startsWith("QtWebEngine"))
                ++count;
        }
    }
    return count;
}

} // namespace

int main(int argc, char** argv) {
    // The same sequence as the program's main().
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    const QStringList args = QCoreApplication::arguments();
    const qsizetype dirAt = args.indexOf(QStringLiteral("--program-dir"));
    const qsizetype albumsAt = args.indexOf(QStringLiteral("--albums"));
    const qsizetype restAt = args.indexOf(QStringLiteral("--rest-ms"));
    if (dirAt < 0 || dirAt + 1 >= args.size() || albumsAt < 0 || albumsAt + 1 >= args.size()) {
        bench::note("usage: bench_startup --program-dir DIR --albums N [--rest-ms MS]");
        return 2;
    }
    const int albums = args.at(albumsAt + 1).toInt();
    const int restMs = restAt >= 0 && restAt + 1 < args.size() ? args.at(restAt + 1).toInt() : -1;

    QtDialogs dialogs;
    QtShell shell;
    Environment env;
    env.settings = BuildSettings::compiledIn();
    env.executablePath = QDir(args.at(dirAt + 1)).absoluteFilePath(QStringLiteral("kvorbel"));
    env.dialogs = &dialogs;
    env.shell = &shell;
    env.browserFactory = browserModuleFactory(QStringLiteral(KVORBEL_BROWSER_MODULE));
    QApplication::setApplicationName(env.applicationTitle());

    // As runProgram does: the account is read while the windows are built.
    AccountPrefetch prefetch(env.settings.apiHost, readTokenFile(env.programDir()));
    env.accountPrefetch = &prefetch;
    auto windows = std::make_unique<ProgramWindows>();
    MainWindow& main = windows->create(env);
    ProgramState* state = &windows->state;

    // The first-show step runs inside show(); the event loop's first turn comes after it.
    main.show();
    int result = 0;
    QTimer::singleShot(0, [&] {
        // Every album plus the default album name.
        if (ui(main).albumBox->count() != albums + 1 || state->accessToken.size() != 32) {
            bench::note("start-up: the album box holds %d items, %d expected", ui(main).albumBox->count(),
                        albums + 1);
            result = 1;
            QCoreApplication::quit();
            return;
        }
        if (restMs < 0) {
            QCoreApplication::quit();
            return;
        }
        QTimer::singleShot(restMs, [&] {
            std::printf("MEMORY\t%ld\t%ld\t%d\n", bench::smapsRollupKiB("Rss"), bench::smapsRollupKiB("Pss"),
                        browserEngineCount());
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    });
    const int code = app.exec();
    return result != 0 ? result : code;
}
