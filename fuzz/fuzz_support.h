#pragma once

// Helpers shared by the fuzz targets.

#include <QByteArray>
#include <QGuiApplication>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kvorbel::fuzz {

inline QByteArray bytesOf(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// Splits the input at its first LF: the line before it (without a trailing CR) is a header-like
// value such as a Content-Type or an address, the rest is the body. Without an LF the whole
// input is the body.
struct LineAndBody {
    QByteArray line;
    QByteArray body;
};

inline LineAndBody splitFirstLine(const QByteArray& input) {
    const qsizetype lf = input.indexOf('\n');
    if (lf < 0)
        return {QByteArray(), input};
    QByteArray line = input.left(lf);
    if (line.endsWith('\r'))
        line.chop(1);
    return {line, input.mid(lf + 1)};
}

// A property that must hold for every input; a violation is a finding, so it aborts and
// libFuzzer keeps the input.
[[noreturn]] inline void violated(const char* what, const char* file, int line) {
    std::fprintf(stderr, "property violated: %s (%s:%d)\n", what, file, line);
    std::abort();
}

// A QGuiApplication on the offscreen platform, made once: a QPixmap (ProgramState has one) may
// not be made without it. It gets arguments of its own so it never eats libFuzzer's flags.
inline void startGuiApplication() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "kvorbel-fuzz";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
}

} // namespace kvorbel::fuzz

#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::kvorbel::fuzz::violated(#condition, __FILE__, __LINE__);                                       \
    } while (false)
