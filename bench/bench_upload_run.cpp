// The upload run against plain curl, with one in-process photo service for both:
// - 20 files of 25 MiB (a small picture padded out) go through the real windows' upload
//   command, and the same files are posted by `curl` (one process per file, one after another);
// - with --photos DIR, the camera photos in DIR (12-megapixel JPEGs) the same way, while a 10 ms
//   timer on the window thread records the largest gap between its ticks: previews included;
// - one 1 GiB (sparse) file, its wall time against curl and the growth of the peak resident set.
// Prints FIGURE lines (see bench/README.md); exits non-zero only when it could not measure.
//
//   bench_upload_run [--photos DIR] [files] [MiB per file] [rounds] [MiB of the big file]

#include "app/program_windows.h"
#include "bench_support.h"
#include "core/dialogs.h"
#include "core/environment.h"
#include "photo_service.h"
#include "window_controls.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

using kvorbel::test::ui;

using namespace kvorbel;

namespace {

// Counts the boxes instead of showing them; any box means the run did not go as planned.
class CountingDialogs final : public Dialogs {
public:
    void notice(QWidget*, const QString&, const QString& text) override { complain(text); }
    bool question(QWidget*, const QString&, const QString& text) override {
        complain(text);
        return false;
    }
    void errorReport(QWidget*, const QString&, const QString& text) override { complain(text); }
    std::optional<QStringList> openFiles(QWidget*, const QString&) override { return std::nullopt; }
    int boxes = 0;

private:
    void complain(const QString& text) {
        ++boxes;
        std::fprintf(stderr, "box: %s\n", qPrintable(text));
    }
};

long vmHwmKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// A small JPEG followed by pseudo-random bytes up to `size`; the preview decodes the picture
// and stops at its end.
bool writePaddedJpeg(const QString& path, qint64 size, quint32 seed) {
    QImage image(QSize(64, 48), QImage::Format_RGB32);
    image.fill(QColor::fromRgb(seed * 2654435761u));
    QByteArray head;
    QBuffer buffer(&head);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(head) != head.size())
        return false;
    std::vector<quint32> block(1 << 18);
    quint32 x = seed | 1u;
    qint64 left = size - head.size();
    while (left > 0) {
        for (quint32& word : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            word = x;
        }
        const qint64 n = std::min<qint64>(left, qint64(block.size() * sizeof(quint32)));
        if (f.write(reinterpret_cast<const char*>(block.data()), n) != n)
            return false;
        left -= n;
    }
    return true;
}

struct Program {
    CountingDialogs dialogs;
    Environment env;
    ProgramWindows windows; // after `env`, which must outlive the windows
    ProgramState& state = windows.state;

    Program(const QString& programDir, const QString& apiHost, const QString& token) {
        env.settings = BuildSettings::compiledIn();
        env.settings.apiHost = apiHost;
        env.settings.oauthHost = apiHost;
        env.executablePath = programDir + QStringLiteral("kvorbel");
        env.dialogs = &dialogs;
        state.accessToken = token;
        MainWindow& f = windows.create(env);
        const QSignalBlocker blocker(ui(f).albumBox);
        ui(f).albumBox->setEditText(QStringLiteral("Bench"));
    }

    // Chooses the files as the open dialog does and presses the upload button.
    qint64 upload(const QStringList& paths) {
        MainWindow& f = *windows.main;
        f.setSelection(paths);
        QElapsedTimer clock;
        clock.start();
        f.upload();
        return clock.elapsed();
    }
};

qint64 curlAll(const QStringList& paths, const QString& url, const QString& token) {
    QElapsedTimer clock;
    clock.start();
    for (const QString& path : paths) {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                    QStringLiteral("-H"), QStringLiteral("Authorization: OAuth ") + token,
                    QStringLiteral("-F"),
                    QStringLiteral("image=@") + path + QStringLiteral(";type=image/jpeg"), url});
        if (!curl.waitForFinished(600000) || curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed for %s\n", qPrintable(path));
            std::exit(2);
        }
    }
    return clock.elapsed();
}

// The largest gap between the ticks of a 10 ms timer on the window thread while `work` runs.
template <typename Work> double largestTimerGapMs(Work work) {
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 largest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        largest = std::max(largest, now - last);
        last = now;
    });
    clock.start();
    ticker.start();
    work();
    largest = std::max(largest, clock.nsecsElapsed() - last);
    return double(largest) / 1e6;
}

qint64 median(std::vector<qint64> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString photosDir;
    if (argc > 2 && QByteArray(argv[1]) == "--photos") {
        photosDir = QString::fromLocal8Bit(argv[2]);
        argv += 2;
        argc -= 2;
    }
    const int fileCount = argc > 1 ? std::atoi(argv[1]) : 20;
    const qint64 fileSize = (argc > 2 ? std::atoll(argv[2]) : 25) << 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const qint64 bigSize = (argc > 4 ? std::atoll(argv[4]) : 1024) << 20;

    photoservice::PhotoService::Options options;
    options.keepPhotoBytes = false;
    photoservice::PhotoService service(options);
    service.start();
    const QString token = QString::fromStdString(service.createAccount("bench"));
    const QString apiHost = QString::fromStdString(service.hostPort());

    QTemporaryDir programDir;
    QTemporaryDir filesDir;
    const QString dir = programDir.path() + QLatin1Char('/');
    QStringList paths;
    for (int i = 0; i < fileCount; ++i) {
        const QString path =
            filesDir.path() + QStringLiteral("/фото%1.jpg").arg(i + 1, 2, 10, QLatin1Char('0'));
        if (!writePaddedJpeg(path, fileSize, quint32(i + 1))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 2;
        }
        paths << path;
    }

    Program program(dir, apiHost, token);
    // A small run first, so that what every run allocates once is not counted below.
    const QString small = filesDir.path() + QStringLiteral("/small.jpg");
    if (!writePaddedJpeg(small, 4096, 99)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(small));
        return 2;
    }
    program.upload({small});

    // One 1 GiB sparse file through the single-file run.
    const QString big = filesDir.path() + QStringLiteral("/big.jpg");
    if (!bench::writeSparsePicture(big, bigSize)) {
        std::fprintf(stderr, "cannot make the 1 GiB file\n");
        return 2;
    }
    const long before = vmHwmKiB();
    std::vector<qint64> bigTimes{program.upload({big})};
    const long after = vmHwmKiB();
    const long growth = after - before;
    std::vector<qint64> bigCurlTimes{curlAll({big}, program.state.albumsUrl, token)};
    for (int round = 1; round < rounds; ++round) {
        bigTimes.push_back(program.upload({big}));
        bigCurlTimes.push_back(curlAll({big}, program.state.albumsUrl, token));
    }
    const qint64 bigMs = median(bigTimes);
    const qint64 bigCurlMs = median(bigCurlTimes);
    QFile::remove(big);

    // The service in this process has just written gigabytes. The run saves its settings with
    // fsync on the window thread, and an fsync waits behind whatever the disk still has to write,
    // so the photo rounds start once that is on disk: their timer gap is the program's, not the
    // write-back of the figures before.
    ::sync();

    // The camera photos, the way a user sends a memory card's worth.
    QStringList photos;
    if (!photosDir.isEmpty()) {
        for (const QString& name :
             QDir(photosDir).entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name))
            photos << photosDir + QLatin1Char('/') + name;
        if (photos.isEmpty()) {
            std::fprintf(stderr, "no photos in %s\n", qPrintable(photosDir));
            return 2;
        }
    }
    std::vector<qint64> photoTimes;
    std::vector<qint64> photoCurlTimes;
    double photoGapMs = 0;
    for (int round = 0; round < rounds && !photos.isEmpty(); ++round) {
        qint64 ms = 0;
        photoGapMs = std::max(photoGapMs, largestTimerGapMs([&] { ms = program.upload(photos); }));
        photoTimes.push_back(ms);
        photoCurlTimes.push_back(curlAll(photos, program.state.albumsUrl, token));
    }

    std::vector<qint64> runTimes;
    std::vector<qint64> curlTimes;
    for (int round = 0; round < rounds; ++round) {
        runTimes.push_back(program.upload(paths));
        // The run leaves the photo collection's address behind.
        curlTimes.push_back(curlAll(paths, program.state.albumsUrl, token));
    }
    const std::size_t expected =
        (std::size_t(fileCount) + std::size_t(photos.size())) * std::size_t(rounds) * 2 +
        2 * std::size_t(rounds) + 1;
    const std::size_t arrived = service.photos("bench", "Bench").size();
    if (program.dialogs.boxes != 0 || arrived != expected) {
        std::fprintf(stderr, "expected %zu photos without boxes, got %zu photos and %d boxes\n", expected,
                     arrived, program.dialogs.boxes);
        return 2;
    }
    const qint64 runMs = median(runTimes);
    const qint64 curlMs = median(curlTimes);
    const double ratio = double(runMs) / double(curlMs);
    std::printf("%d files of %lld MiB, median of %d rounds\n", fileCount, fileSize >> 20, rounds);
    std::printf("upload run: %lld ms\ncurl:       %lld ms\nratio:      %.3f\n", runMs, curlMs, ratio);
    std::printf(
        "%lld MiB sparse file: upload run %lld ms, curl %lld ms (medians of %d); peak resident %ld KiB "
        "before, growth %ld KiB (%.1f MiB)\n",
        bigSize >> 20, bigMs, bigCurlMs, rounds, before, growth, growth / 1024.0);
    std::printf("FIGURE\tUpload run of %d files of %lld MiB (wall time)\t%lld\tms\t%lld\t<= 1.10x\n",
                fileCount, fileSize >> 20, runMs, curlMs);
    if (!photos.isEmpty()) {
        const qint64 photoMs = median(photoTimes);
        const qint64 photoCurlMs = median(photoCurlTimes);
        std::printf("%lld camera photos: upload run %lld ms, curl %lld ms (medians of %d rounds)\n",
                    qint64(photos.size()), photoMs, photoCurlMs, rounds);
        std::printf("FIGURE\tUpload run of %lld 12-megapixel photos (wall time)\t%lld\tms\t%lld\t<= 1.10x\n",
                    qint64(photos.size()), photoMs, photoCurlMs);
        std::printf("FIGURE\tLargest gap between 10 ms timer ticks during that run, previews included"
                    "\t%.1f\tms\t-\t< 30\n",
                    photoGapMs);
    }
    std::printf("FIGURE\tUpload run of one %lld MiB file (wall time)\t%lld\tms\t%lld\t<= 1.10x\n",
                bigSize >> 20, bigMs, bigCurlMs);
    std::printf(
        "FIGURE\tUpload run of one %lld MiB file: peak memory above the idle program\t%.1f\tMiB\t-\t< 32\n",
        bigSize >> 20, growth / 1024.0);
    const QStringList left = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (left != QStringList{QStringLiteral("config.ini")}) {
        std::fprintf(stderr, "left in the program folder: %s\n", qPrintable(left.join(QLatin1Char(' '))));
        return 2;
    }
    return 0;
}
