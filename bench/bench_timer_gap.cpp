// Posts a sparse file (1 GiB by default) as a multipart upload to an in-process photo service
// while a 10 ms timer ticks on the window thread, and reports the largest gap between ticks:
// how long the window stops answering while the transfer blocks its caller.
//
//   bench_timer_gap [--mib N]

#include "bench_support.h"
#include "photo_service.h"
#include "service/http_client.h"
#include "service/service_clients.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <vector>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    qint64 mib = 1024;
    const QStringList args = QCoreApplication::arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--mib")); at >= 0 && at + 1 < args.size())
        mib = args.at(at + 1).toLongLong();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.jpg"));
    if (!bench::writeSparsePicture(path, mib << 20)) {
        bench::note("cannot create the sparse file %s", qPrintable(path));
        return 2;
    }

    photoservice::PhotoService::Options options;
    options.keepPhotoBytes = false;
    photoservice::PhotoService service(options);
    service.start();
    const std::string token = service.createAccount("bench");
    const std::string albumId = service.addAlbum("bench", "Bench");
    const QString host = QString::fromStdString(service.hostPort());
    const QString url = QStringLiteral("http://") + host + QStringLiteral("/api/users/bench/album/") +
                        QString::fromStdString(albumId.substr(albumId.size() - 6)) +
                        QStringLiteral("/photos/");

    kvorbel::HttpClient client(host);
    client.setUserAgent(kvorbel::ServiceClients::kLibraryUserAgent);
    client.addExtraHeader(kvorbel::authorizationLine(QString::fromStdString(token)));
    const kvorbel::MultipartFile file{
        "image", path, QStringLiteral("big.jpg"), "image/jpeg", {"Content-Transfer-Encoding: binary"}};

    QElapsedTimer clock;
    std::vector<double> gaps;
    std::vector<double> gapEnds; // when each gap ended, ms after the post started
    qint64 lastTick = -1;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (lastTick >= 0) {
            gaps.push_back(double(now - lastTick) / 1e6);
            gapEnds.push_back(double(now) / 1e6);
        }
        lastTick = now;
    });

    int status = 0;
    double seconds = 0;
    int exitCode = 0;
    // The post runs inside an event handler, as the upload run does.
    QTimer::singleShot(0, [&] {
        clock.start();
        ticker.start();
        try {
            status = client.postMultipart(url, file).status;
        } catch (const std::exception& e) {
            bench::note("the post failed: %s", e.what());
            exitCode = 1;
        }
        seconds = double(clock.nsecsElapsed()) / 1e9;
        ticker.stop();
        QCoreApplication::quit();
    });
    app.exec();
    service.stop();

    bench::note("timer gap: posted %lld MiB in %.2f s, status %d, %zu ticks, median gap %.2f ms", mib,
                seconds, status, gaps.size() + 1, bench::median(gaps));
    // Where the worst gaps fell tells start-up or end of the transfer from scheduling noise.
    std::vector<size_t> order(gaps.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return gaps[a] > gaps[b]; });
    for (size_t i = 0; i < std::min<size_t>(3, order.size()); ++i)
        bench::note("timer gap: %.2f ms ending %.0f ms after the post started", gaps[order[i]],
                    gapEnds[order[i]]);
    if (status != 201 || gaps.empty())
        exitCode = 1;
    const QByteArray name =
        QStringLiteral("Largest gap between 10 ms timer ticks while %1 MiB is posted").arg(mib).toUtf8();
    bench::figure(name.constData(), bench::maximum(gaps), "ms", -1, "< 30");
    return exitCode;
}
