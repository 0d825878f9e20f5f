#pragma once

// Small helpers shared by the benchmark executables: medians, the FIGURE line that bench/run-all
// reads (see bench/README.md), and memory figures of the running process.

#include "placeholder_jpeg.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace bench {

// A file of `size` bytes that the photo service takes for a picture: a small JPEG, then a hole of
// zeros that costs no disk and reads fast, so the figures measure the transfer alone.
inline bool writeSparsePicture(const QString& path, qint64 size) {
    QFile f(path);
    const auto head = reinterpret_cast<const char*>(photoservice::kPlaceholderJpeg);
    const qint64 headSize = qint64(sizeof photoservice::kPlaceholderJpeg);
    return f.open(QIODevice::WriteOnly) && f.write(head, headSize) == headSize &&
           f.resize(std::max(size, headSize));
}

// CPU time of the calling thread: tells the work from waiting on a loaded machine.
inline double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The number after a named argument ("--runs 5"), or the fallback when it is absent.
inline int intArgument(const QStringList& args, const QString& name, int fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

inline double doubleArgument(const QStringList& args, const QString& name, double fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toDouble() : fallback;
}

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// One result line: FIGURE <tab> name <tab> value <tab> unit <tab> reference <tab> target.
// A negative reference means "none" and is printed as "-".
inline void figure(const char* name, double value, const char* unit, double reference, const char* target) {
    if (reference < 0)
        std::printf("FIGURE\t%s\t%.3f\t%s\t-\t%s\n", name, value, unit, target);
    else
        std::printf("FIGURE\t%s\t%.3f\t%s\t%.3f\t%s\n", name, value, unit, reference, target);
    std::fflush(stdout);
}

// Any other line is a note that run-all shows below the table.
template <typename... Args> void note(const char* format, Args... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

// A "Name: value kB" field of a /proc file in KiB; -1 when unreadable.
inline long procFieldKiB(const char* path, const char* field) {
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// A field of /proc/self/smaps_rollup in KiB ("Rss", "Pss"); -1 when unreadable.
inline long smapsRollupKiB(const char* field) {
    return procFieldKiB("/proc/self/smaps_rollup", field);
}

} // namespace bench
