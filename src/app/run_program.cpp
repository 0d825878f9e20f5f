#include "app/run_program.h"

#include "app/file_drop.h"
#include "app/instance_channel.h"
#include "app/program_windows.h"
#include "app/termination_signal.h"
#include "core/environment.h"
#include "core/token_file.h"
#include "service/account_prefetch.h"
#include "upload/staging_area.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QScopeGuard>
#include <QTimer>
#include <QTranslator>

#include <exception>
#include <memory>
#include <optional>

namespace kvorbel {

namespace {

// The token for the early account read. A token file that cannot be read starts no read: the
// main window reads it again at its first showing and reports why it failed, with the window
// open.
std::optional<QString> tokenForPrefetch(const QString& programDir) {
    try {
        return readTokenFile(programDir);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

int runProgram(Environment& env, bool closeOnSignals, InstanceServer* sentFiles) {
    // A signed-in account is read while the windows are built; the main window takes it at its
    // first showing. Declared before the windows, so that it outlives them.
    AccountPrefetch prefetch(env.settings.apiHost, tokenForPrefetch(env.programDir()));
    env.accountPrefetch = &prefetch;
    const auto forget = qScopeGuard([&env] { env.accountPrefetch = nullptr; });
    auto windows = std::make_unique<ProgramWindows>();
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        // Copies of photos that a run cut short by a crash left behind go at once, not at the
        // next upload.
        sweepLeftoverStaging(env.cacheDir());
        MainWindow& main = windows->create(env);
        if (closeOnSignals)
            closeOnTerminationSignal(&main);
        if (sentFiles != nullptr)
            QObject::connect(
                sentFiles, &InstanceServer::filesReceived, &main,
                [&main](const QStringList& files) { main.receiveSentFiles(filesFromArguments(files)); });
        main.show();
    });
    return QCoreApplication::exec();
}

bool installQtTranslations() {
    // Lives as long as the application: a translator is used until it is removed.
    static QTranslator qtTranslations;
    if (!qtTranslations.load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    return QCoreApplication::installTranslator(&qtTranslations);
}

} // namespace kvorbel
