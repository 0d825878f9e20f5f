// Builds the links window's lists for 9,999 photos through the size labels' click handler,
// with the window shown, and reports the time from the click until the window has painted.
//
//   bench_links_window [--photos N] [--runs R]

#include "app/main_window.h"
#include "app/qt_dialogs.h"
#include "app/qt_shell.h"
#include "bench_support.h"
#include "core/environment.h"
#include "core/program_state.h"
#include "links/links_window.h"
#include "window_controls.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <ctime>
#include <memory>
#include <vector>

using kvorbel::test::ui;

using namespace kvorbel;

namespace {

// A rendition's href as the entry gives it; the window adds ".jpg".
RenditionLink rendition(int k, const char* name, const char* size) {
    return {QLatin1String(name), QStringLiteral("http://127.0.0.1:8765/get/bench/%1/%2")
                                     .arg(k, 6, 10, QLatin1Char('0'))
                                     .arg(QLatin1String(size))};
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int photos = bench::intArgument(args, QStringLiteral("--photos"), LinkTable::kCapacity);
    const int runs = bench::intArgument(args, QStringLiteral("--runs"), 15);

    QTemporaryDir programDir;
    QtDialogs dialogs;
    QtShell shell;
    Environment env;
    env.settings = BuildSettings::compiledIn();
    env.executablePath = programDir.filePath(QStringLiteral("kvorbel"));
    env.dialogs = &dialogs;
    env.shell = &shell;

    auto state = std::make_unique<ProgramState>();
    MainWindow main(env, *state);
    LinksWindow links(env, *state, main);
    links.startRun();
    for (int k = 1; k <= photos; ++k)
        links.addPhoto(QStringLiteral("%1.jpg").arg(k),
                       {QStringLiteral("http://127.0.0.1:8765/users/bench/view/%1/").arg(k),
                        {},
                        {rendition(k, "XXS", "S"), rendition(k, "M", "M"), rendition(k, "XL", "L"),
                         rendition(k, "orig", "orig")}});
    QStringList files;
    for (int k = 1; k <= photos; ++k)
        files.append(QStringLiteral("/photos/%1.jpg").arg(k));
    main.setSelection(files);
    ui(main).albumBox->setEditText(QStringLiteral("С компа"));

    // As at the end of an upload run: the lists are built, then the window is shown.
    QElapsedTimer clock;
    clock.start();
    links.buildMediumLists();
    links.show();
    QCoreApplication::processEvents();
    const double firstMs = double(clock.nsecsElapsed()) / 1e6;

    // The user switches sizes in the shown window; alternate, so every build changes the text.
    std::vector<double> builds;
    std::vector<double> cpu;
    for (int run = 0; run < runs; ++run) {
        const double cpuStart = bench::threadCpuMs();
        clock.restart();
        if (run % 2 == 0)
            links.buildLinkLists(LinkSize::Small);
        else
            links.buildMediumLists();
        QCoreApplication::processEvents();
        builds.push_back(double(clock.nsecsElapsed()) / 1e6);
        cpu.push_back(bench::threadCpuMs() - cpuStart);
    }
    const int lines = int(ui(links).directArea->toPlainText().count(QLatin1Char('\n')));
    if (state->linkCount != photos || lines < photos) {
        bench::note("links window: expected %d entries, got %d (%d lines)", photos, state->linkCount, lines);
        return 1;
    }
    bench::note("links window: %d photos, %d runs; first build + show %.2f ms; per click median %.2f ms, max "
                "%.2f ms; "
                "CPU time per click median %.2f ms",
                photos, runs, firstMs, bench::median(builds), bench::maximum(builds), bench::median(cpu));
    const QByteArray name = QStringLiteral("Links window build of %1 photos for one size (click to painted)")
                                .arg(photos)
                                .toUtf8();
    bench::figure(name.constData(), bench::median(builds), "ms", -1, "< 50");
    return 0;
}
