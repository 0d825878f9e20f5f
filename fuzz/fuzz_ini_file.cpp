// The config.ini reader and writer: Windows-1251 decoding and encoding, reading a key, and a
// write followed by a read of the same key, all on the text as it would be in the file.
//
// Input (FuzzedDataProvider strings, each ended by a backslash and one more character): the
// section, the key, the value; the rest is the file's bytes.

#include "fuzz_support.h"

#include "core/ini_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

using namespace kvorbel;

namespace {

bool isBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\r' || u == u'\n' || u == u'\v' || u == u'\f' || u == 0x1A;
}

QString trimmedBlanks(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

bool hasLineBreak(const QString& s) {
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
}

// The name comes back from the file as it was written.
bool survivesFile(const QString& s) {
    return decodeWindows1251(encodeWindows1251(s)) == s;
}

// What a read returns after the value was written: line breaks turned into blanks, blanks
// around it dropped, one pair of matching quotes removed, at most 2047 characters.
QString expectedReadBack(const QString& written) {
    QString v = written;
    v.replace(QLatin1Char('\r'), QLatin1Char(' '));
    v.replace(QLatin1Char('\n'), QLatin1Char(' '));
    v = trimmedBlanks(v);
    if (v.size() >= 2 && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) &&
        v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return v.left(2047);
}

qsizetype codePoints(const QString& s) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const QString section = QString::fromStdString(provider.ConsumeRandomLengthString(64));
    const QString key = QString::fromStdString(provider.ConsumeRandomLengthString(64));
    const QString value = QString::fromStdString(provider.ConsumeRandomLengthString(4096));
    const std::string rest = provider.ConsumeRemainingBytesAsString();
    const QByteArray bytes(rest.data(), qsizetype(rest.size()));

    // Every byte has a character, and back.
    const QString text = decodeWindows1251(bytes);
    FUZZ_CHECK(text.size() == bytes.size());
    FUZZ_CHECK(encodeWindows1251(text) == bytes);
    // One byte for every character, '?' for those the code page lacks.
    FUZZ_CHECK(encodeWindows1251(value).size() == codePoints(value));

    const std::optional<QString> before = iniValue(text, section, key);
    if (before)
        FUZZ_CHECK(before->size() <= 2047);

    // Write the key as the settings store does, then read the file back.
    const QByteArray written = encodeWindows1251(iniWithValue(text, section, key, value));
    const QString after = decodeWindows1251(written);

    const bool readable = !hasLineBreak(section) && trimmedBlanks(section) == section && !hasLineBreak(key) &&
                          trimmedBlanks(key) == key && !key.contains(QLatin1Char('=')) &&
                          !key.startsWith(QLatin1Char('[')) && survivesFile(section) && survivesFile(key);
    if (readable) {
        const std::optional<QString> readBack = iniValue(after, section, key);
        FUZZ_CHECK(readBack.has_value());
        FUZZ_CHECK(*readBack == expectedReadBack(decodeWindows1251(encodeWindows1251(value))));

        // The other keys keep their values.
        for (const QString& other : {QStringLiteral("LastAlbum"), QStringLiteral("FastAlbum"),
                                     QStringLiteral("CheckVersion"), QStringLiteral("ConvertToJPG")}) {
            if (other.compare(key, Qt::CaseInsensitive) == 0)
                continue;
            FUZZ_CHECK(iniValue(text, section, other) == iniValue(after, section, other));
        }
        if (section.compare(QStringLiteral("Other"), Qt::CaseInsensitive) != 0)
            FUZZ_CHECK(iniValue(text, QStringLiteral("Other"), key) ==
                       iniValue(after, QStringLiteral("Other"), key));
    }
    return 0;
}
