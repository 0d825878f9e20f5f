// Makes the full set of renditions (nine JPEG sizes, 50 to 1280 px) of one large JPEG with the photo
// service's libvips code, and prints the wall time and the peak memory it took.
//
//   bench_renditions [--megapixels N] [--runs R]
//
// The measuring runs in a fresh child process (this executable again, with --child). The child makes one
// set first, as a running service already has, then for each measured set resets its peak resident set
// and reports how far the peak rose above the resident set before that photo; the first set's one-time
// cost is a note. It runs twice: with the malloc setting of the rivazu-veror executable (one arena) and
// with the C library's defaults. The picture is camera-like:
// 4:3, smooth noise, saved at quality 90.

#include "bench_support.h"
#include "renditions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <malloc.h>
#include <vector>

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long statusKiB(const char* field) {
    return bench::procFieldKiB("/proc/self/status", field);
}

// Resets the peak resident set to the present one (Linux 4.0 and later).
bool resetPeak() {
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

bool writePicture(const QString& path, int width, int height) {
    photoservice::startImageLibrary();
    VipsImage* noise = nullptr;
    VipsImage* smooth = nullptr;
    VipsImage* picture = nullptr;
    VipsImage* bands[3] = {};
    bool ok = true;
    for (VipsImage*& band : bands)
        ok = ok && vips_gaussnoise(&band, width, height, "mean", 128.0, "sigma", 60.0, nullptr) == 0;
    ok = ok && vips_bandjoin(bands, &noise, 3, nullptr) == 0;
    ok = ok && vips_gaussblur(noise, &smooth, 1.5, nullptr) == 0;
    ok = ok && vips_cast_uchar(smooth, &picture, nullptr) == 0;
    ok = ok && vips_jpegsave(picture, path.toUtf8().constData(), "Q", 90, nullptr) == 0;
    for (VipsImage* image : {bands[0], bands[1], bands[2], noise, smooth, picture}) {
        if (image)
            g_object_unref(image);
    }
    return ok;
}

int child(const QString& path, int runs, double megapixels, bool defaultArenas) {
    if (!defaultArenas)
        mallopt(M_ARENA_MAX, 1); // as the rivazu-veror executable sets it
    photoservice::startImageLibrary();
    const photoservice::ImageSource source{path.toStdString(), {}};
    const long idle = statusKiB("VmRSS");
    if (idle < 0 || !resetPeak())
        return 2;

    // The service's first rendition also starts libvips' worker threads and pages in its code; that is
    // paid once per process and reported apart from what each photo costs.
    QElapsedTimer clock;
    clock.start();
    if (photoservice::makeRenditions(source).back().empty())
        return 2;
    const double firstMs = double(clock.nsecsElapsed()) / 1e6;
    const long firstPeak = statusKiB("VmHWM") - idle;
    const long settled = statusKiB("VmRSS") - idle;

    std::vector<double> milliseconds;
    long peakGrowth = 0;
    for (int i = 0; i < runs; ++i) {
        const long before = statusKiB("VmRSS");
        if (!resetPeak())
            return 2;
        clock.restart();
        const photoservice::RenditionSet set = photoservice::makeRenditions(source);
        milliseconds.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (set.back().empty())
            return 2;
        peakGrowth = std::max(peakGrowth, statusKiB("VmHWM") - before);
    }
    const double decodedMiB = megapixels * 1e6 * 3 / (1 << 20);
    char name[200];
    std::snprintf(name, sizeof name, "renditions: all 9 sizes of a %.0f-megapixel JPEG (median of %d)",
                  megapixels, runs);
    bench::figure(name, bench::median(milliseconds), "ms", -1, "< 1000");
    std::snprintf(name, sizeof name,
                  "renditions: peak memory of one photo's set, %.0f-megapixel JPEG, vs the decoded picture%s",
                  megapixels, defaultArenas ? " (malloc defaults)" : "");
    bench::figure(name, double(peakGrowth) / 1024, "MiB", decodedMiB, "< 0.5x");
    bench::note(
        "renditions%s: the first set in a fresh process took %.0f ms and peaked %.1f MiB above the idle "
        "service, %.1f MiB of which (libvips' threads, buffers and code) stays for later photos",
        defaultArenas ? " (malloc defaults)" : "", firstMs, double(firstPeak) / 1024, double(settled) / 1024);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const double megapixels = bench::doubleArgument(args, QStringLiteral("--megapixels"), 12);
    const int runs = bench::intArgument(args, QStringLiteral("--runs"), 5);
    if (args.value(1) == QLatin1String("--child"))
        return child(args.value(2), runs, megapixels, args.contains(QStringLiteral("--default-arenas")));

    const int width = int(std::lround(std::sqrt(megapixels * 1e6 * 4 / 3)));
    const int height = width * 3 / 4;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("camera.jpg"));
    if (!dir.isValid() || !writePicture(path, width, height)) {
        std::fprintf(stderr, "bench_renditions: cannot write the test picture\n");
        return 2;
    }
    bench::note("renditions: test picture %d x %d, %.1f MiB on disk", width, height,
                double(QFile(path).size()) / (1 << 20));
    // Once as the service runs, with its malloc setting, and once with the C library's defaults.
    for (const bool defaultArenas : {false, true}) {
        QStringList childArgs = {QStringLiteral("--child"),      path,
                                 QStringLiteral("--runs"),       QString::number(runs),
                                 QStringLiteral("--megapixels"), QString::number(megapixels)};
        if (defaultArenas)
            childArgs << QStringLiteral("--default-arenas");
        QProcess measure;
        measure.setProcessChannelMode(QProcess::ForwardedChannels);
        measure.start(app.applicationFilePath(), childArgs);
        if (!measure.waitForFinished(600000) || measure.exitStatus() != QProcess::NormalExit ||
            measure.exitCode() != 0)
            return 2;
    }
    return 0;
}
