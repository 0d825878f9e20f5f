// The reference for start-up time and memory: a minimal Qt Widgets program that shows an empty
// window and quits as soon as the event loop turns.
//
//   bench_minimal [--rest-ms MS]
//
// With --rest-ms it keeps running for MS milliseconds and then prints its memory like
// bench_startup does.

#include "bench_support.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const qsizetype restAt = args.indexOf(QStringLiteral("--rest-ms"));
    const int restMs = restAt >= 0 && restAt + 1 < args.size() ? args.at(restAt + 1).toInt() : -1;

    QWidget window;
    window.resize(694, 178);
    window.show();
    QTimer::singleShot(0, [&] {
        if (restMs < 0) {
            QCoreApplication::quit();
            return;
        }
        QTimer::singleShot(restMs, [] {
            std::printf("MEMORY\t%ld\t%ld\t0\n", bench::smapsRollupKiB("Rss"), bench::smapsRollupKiB("Pss"));
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    });
    return app.exec();
}
