// Opens the "Мои загрузки" window over a history of 10,000 photos and reports the time from the
// window's construction until it is shown with its first rows laid out, and the time a search
// takes to narrow the list.
//
//   bench_history_window [--photos N] [--runs R]

#include "app/qt_dialogs.h"
#include "app/qt_shell.h"
#include "bench_support.h"
#include "core/environment.h"
#include "core/program_state.h"
#include "history/history_window.h"
#include "history/upload_history.h"
#include "window_controls.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeView>

#include <ctime>
#include <memory>
#include <vector>

using namespace kvorbel;

namespace {

// Runs of 25 photos, as a user who uploads a batch at a time would have them.
void fill(const QString& path, int photos) {
    UploadHistory history(path);
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
    for (int k = 0; k < photos; ++k) {
        HistoryEntry entry;
        entry.run = QStringLiteral("run-%1").arg(k / 25);
        entry.time = start.addSecs(qint64(k) * 60);
        entry.fileName = QStringLiteral("IMG_%1.jpg").arg(k, 5, 10, QLatin1Char('0'));
        entry.album = QStringLiteral("Альбом %1").arg(k / 500);
        const QString base = QStringLiteral("http://127.0.0.1:9/get/bench/%1/").arg(k);
        entry.links.page = QStringLiteral("http://127.0.0.1:9/users/bench/view/%1/").arg(k);
        entry.links.edit = QStringLiteral("http://127.0.0.1:9/api/users/bench/photo/%1/").arg(k);
        for (const char* size : {"XXXS", "XXS", "XS", "S", "M", "L", "XL", "XXL", "XXXL", "orig"})
            entry.links.renditions.append({QLatin1String(size), base + QLatin1String(size)});
        history.add(entry);
    }
}

// True once the view has laid out the first run's first photo where it can be seen.
bool firstRowsLaidOut(const QTreeView& view) {
    const QModelIndex run = view.model()->index(0, 0);
    const QModelIndex first = view.model()->index(0, 0, run);
    return view.isVisible() && first.isValid() && view.visualRect(first).isValid() &&
           view.viewport()->rect().intersects(view.visualRect(first));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int photos = bench::intArgument(args, QStringLiteral("--photos"), 10'000);
    const int runs = bench::intArgument(args, QStringLiteral("--runs"), 15);

    QTemporaryDir programDir;
    QtDialogs dialogs;
    QtShell shell;
    Environment env;
    env.settings = BuildSettings::compiledIn();
    env.settings.apiHost = QStringLiteral("127.0.0.1:9"); // previews fail at once: no host is needed
    env.executablePath = programDir.filePath(QStringLiteral("kvorbel"));
    env.dialogs = &dialogs;
    env.shell = &shell;
    ProgramState state;

    QElapsedTimer clock;
    clock.start();
    fill(env.dataDir() + UploadHistory::fileName(), photos);
    bench::note("history window: %d photos written in %.0f ms", photos, double(clock.elapsed()));

    std::vector<double> reads;
    for (int run = 0; run < runs; ++run) {
        const double cpuStart = bench::threadCpuMs();
        const qsizetype read = UploadHistory(env.dataDir() + UploadHistory::fileName()).rows().size();
        reads.push_back(bench::threadCpuMs() - cpuStart);
        if (read != photos)
            return 1;
    }

    std::vector<double> opens;
    std::vector<double> openCpu;
    std::vector<double> searches;
    for (int run = 0; run < runs; ++run) {
        const double cpuStart = bench::threadCpuMs();
        clock.restart();
        auto window = std::make_unique<HistoryWindow>(env, state);
        window->open();
        const QTreeView& view = *kvorbel::test::control<QTreeView>(*window, "historyView");
        while (!firstRowsLaidOut(view))
            QCoreApplication::processEvents();
        opens.push_back(double(clock.nsecsElapsed()) / 1e6);
        openCpu.push_back(bench::threadCpuMs() - cpuStart);
        const int shownRuns = view.model()->rowCount();

        // One key typed into the search field, until the narrowed list is laid out.
        clock.restart();
        kvorbel::test::control<QLineEdit>(*window, "searchField")->setText(QStringLiteral("7"));
        QCoreApplication::processEvents();
        searches.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (shownRuns != (photos + 24) / 25 || view.model()->rowCount() == 0) {
            bench::note("history window: expected %d runs, got %d", (photos + 24) / 25, shownRuns);
            return 1;
        }
    }
    bench::note(
        "history window: %d photos, %d runs; open median %.2f ms, max %.2f ms, CPU time median %.2f ms, "
        "of which reading the history %.2f ms; search median %.2f ms",
        photos, runs, bench::median(opens), bench::maximum(opens), bench::median(openCpu),
        bench::median(reads), bench::median(searches));
    const QByteArray open =
        QStringLiteral("History window of %1 photos, construction to first rows shown").arg(photos).toUtf8();
    bench::figure(open.constData(), bench::median(opens), "ms", -1, "< 300");
    const QByteArray search = QStringLiteral("History window search over %1 photos").arg(photos).toUtf8();
    bench::figure(search.constData(), bench::median(searches), "ms", -1, "< 100");
    return 0;
}
