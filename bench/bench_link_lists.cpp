// Time of one BBCode and direct-link build over full link tables (9999 photos).
#include "links/link_lists.h"

#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>
#include <vector>

using namespace kvorbel;

// Fills both link tables once, outside the timed part, then times makeLinkLists alone over
// repeated builds and prints the median and the slowest.
int main() {
    LinkTable sizes;
    LinkTable pages;
    for (int k = 1; k <= LinkTable::kCapacity; ++k) {
        pages.set(k, QStringLiteral("http://127.0.0.1:8765/users/alice/view/%1/").arg(k));
        // The number is zero-padded to six digits here but not in the page link: photo 7 gives
        // 000007.
        sizes.set(k,
                  QStringLiteral("http://127.0.0.1:8765/get/alice/%1/M.jpg").arg(k, 6, 10, QLatin1Char('0')));
    }
    const QString album = QStringLiteral("С компа");

    constexpr int kRuns = 200;
    std::vector<qint64> times;
    qsizetype total = 0;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        // The last argument alternates, so the median covers both of its settings in equal number.
        const LinkLists lists = makeLinkLists(sizes, pages, LinkTable::kCapacity, album, i % 2 == 0);
        times.push_back(timer.nsecsElapsed());
        total += lists.bbcode.size() + lists.direct.size() + lists.count;
    }
    // Ascending order puts the slowest build last; index 100 of 200 is the upper of the two middle
    // values.
    std::sort(times.begin(), times.end());
    QTextStream out(stdout);
    out << "makeLinkLists, 9999 photos, " << kRuns << " runs: median " << times[kRuns / 2] / 1000.0
        << " us, max " << times.back() / 1000.0 << " us (" << total / kRuns << " chars per build)\n";
    return 0;
}
