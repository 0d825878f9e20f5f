#include "core/ini_file.h"

#include "core/file_replace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <iconv.h>
#include <stdexcept>
#include <vector>

namespace kvorbel {

namespace {

// The one owner of an iconv conversion descriptor.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {
        if (cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("No text conversion from ") + from + " to " + to);
    }
    ~Iconv() { iconv_close(cd); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // Converts `in`; at a sequence the target cannot take, `onInvalid` is told how many input
    // bytes are left and returns how many of them to skip after writing its own replacement.
    template <typename OnInvalid> QByteArray convert(const QByteArray& in, OnInvalid onInvalid) {
        QByteArray out;
        out.reserve(in.size() * 2 + 16);
        char* inPtr = const_cast<char*>(in.constData());
        size_t inLeft = size_t(in.size());
        char buffer[4096];
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        while (inLeft > 0) {
            char* outPtr = buffer;
            size_t outLeft = sizeof buffer;
            const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
            const int error = errno;
            out.append(buffer, qsizetype(outPtr - buffer));
            if (rc != size_t(-1) || error == E2BIG)
                continue;
            // EILSEQ, or EINVAL for a sequence cut off at the end
            const size_t skip = std::min(inLeft, onInvalid(inPtr, inLeft, out));
            inPtr += skip;
            inLeft -= skip;
        }
        return out;
    }

private:
    iconv_t cd;
};

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t utf8SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

bool isBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\r' || u == u'\n' || u == u'\v' || u == u'\f' || u == 0x1A;
}

QStringView trimmed(QStringView s) {
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// One line of the text: where its content is and how long its line break is.
struct Line {
    qsizetype start;
    qsizetype length;
    qsizetype breakLength;
};

std::vector<Line> splitLines(const QString& text) {
    std::vector<Line> lines;
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype lf = text.indexOf(QLatin1Char('\n'), start);
        if (lf < 0) {
            lines.push_back({start, text.size() - start, 0});
            break;
        }
        const bool cr = lf > start && text[lf - 1] == QLatin1Char('\r');
        lines.push_back({start, lf - start - (cr ? 1 : 0), cr ? 2 : 1});
        start = lf + 1;
    }
    return lines;
}

enum class Kind { Other, Section, Key };

struct ParsedLine {
    Kind kind = Kind::Other;
    QStringView name;  // section or key name, trimmed
    QStringView value; // raw text after '='
};

ParsedLine parseLine(QStringView line) {
    ParsedLine parsed;
    const QStringView content = trimmed(line);
    if (content.startsWith(QLatin1Char('['))) {
        const qsizetype close = content.lastIndexOf(QLatin1Char(']'));
        if (close > 0) {
            parsed.kind = Kind::Section;
            parsed.name = trimmed(content.mid(1, close - 1));
            return parsed;
        }
    }
    const qsizetype eq = content.indexOf(QLatin1Char('='));
    if (eq >= 0) {
        parsed.kind = Kind::Key;
        parsed.name = trimmed(content.left(eq));
        parsed.value = content.mid(eq + 1);
    }
    return parsed;
}

bool sameName(QStringView a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Where a section's header and its key lines are, as indices into the line list.
struct SectionPlace {
    qsizetype header = -1;
    qsizetype key = -1;
    qsizetype lastFilled = -1; // last line of the section that is not blank
};

SectionPlace locate(const QString& text, const std::vector<Line>& lines, const QString& section,
                    const QString& key) {
    SectionPlace place;
    for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
        const QStringView line = QStringView(text).mid(lines[i].start, lines[i].length);
        const ParsedLine parsed = parseLine(line);
        if (parsed.kind == Kind::Section) {
            if (place.header >= 0)
                break; // the first matching section is the one that counts
            if (sameName(parsed.name, section))
                place.header = place.lastFilled = i;
            continue;
        }
        if (place.header < 0)
            continue;
        if (!trimmed(line).isEmpty())
            place.lastFilled = i;
        if (parsed.kind == Kind::Key && place.key < 0 && sameName(parsed.name, key))
            place.key = i;
    }
    return place;
}

// A line break inside a name or value would start a line of its own in the file.
QString singleLine(QString s) {
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s;
}

constexpr qsizetype maxValueLength = 2047;

std::runtime_error writeError(const QString& path) {
    const QString full = QDir::isAbsolutePath(path) ? path : QFileInfo(path).absoluteFilePath();
    return writeFailure(full);
}

} // namespace

QString decodeWindows1251(const QByteArray& bytes) {
    Iconv toUtf8("UTF-8", "CP1251");
    // 0x98 is the one byte iconv leaves unmapped; Windows reads it as U+0098.
    const QByteArray utf8 = toUtf8.convert(bytes, [](const char*, size_t, QByteArray& out) -> size_t {
        out.append("\xC2\x98");
        return 1;
    });
    return QString::fromUtf8(utf8);
}

QByteArray encodeWindows1251(const QString& text) {
    Iconv from("CP1251", "UTF-8");
    return from.convert(text.toUtf8(), [](const char* in, size_t left, QByteArray& out) -> size_t {
        const auto lead = static_cast<unsigned char>(in[0]);
        if (left >= 2 && lead == 0xC2 && static_cast<unsigned char>(in[1]) == 0x98) {
            out.append('\x98');
            return 2;
        }
        out.append('?');
        return utf8SequenceLength(lead);
    });
}

std::optional<QString> iniValue(const QString& text, const QString& section, const QString& key) {
    const std::vector<Line> lines = splitLines(text);
    const SectionPlace place = locate(text, lines, section, key);
    if (place.key < 0)
        return std::nullopt;
    const Line& line = lines[size_t(place.key)];
    QStringView value = trimmed(parseLine(QStringView(text).mid(line.start, line.length)).value);
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
        value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return value.left(maxValueLength).toString();
}

QString iniWithValue(const QString& text, const QString& section, const QString& key, const QString& value) {
    const QString entry = singleLine(key) + QLatin1Char('=') + singleLine(value);
    const QString crlf = QStringLiteral("\r\n");
    const std::vector<Line> lines = splitLines(text);
    const SectionPlace place = locate(text, lines, section, key);

    if (place.key >= 0) {
        const Line& line = lines[size_t(place.key)];
        return text.left(line.start) + entry + text.mid(line.start + line.length);
    }
    if (place.header >= 0) {
        const Line& after = lines[size_t(place.lastFilled)];
        const qsizetype end = after.start + after.length + after.breakLength;
        const QString lineBreak = after.breakLength == 0 ? crlf : QString();
        return text.left(end) + lineBreak + entry + crlf + text.mid(end);
    }
    QString result = text;
    if (!result.isEmpty() && !result.endsWith(QLatin1Char('\n')))
        result += crlf;
    return result + QLatin1Char('[') + singleLine(section) + QLatin1Char(']') + crlf + entry + crlf;
}

IniFile::IniFile(QString path) : filePath(std::move(path)) {}

QString IniFile::readString(const QString& section, const QString& key, const QString& defaultValue) const {
    try {
        QFile file(filePath);
        if (!file.open(QIODevice::ReadOnly))
            return defaultValue;
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return defaultValue;
        return iniValue(decodeWindows1251(bytes), section, key).value_or(defaultValue);
    } catch (const std::exception&) {
        return defaultValue;
    }
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value) const {
    QByteArray old;
    // A link to nothing counts as no file (QFile::exists() of an object would say otherwise);
    // the write then creates the file it names.
    const QFileInfo info(filePath);
    if (info.exists()) {
        // Only a file is replaced, and reading anything else (a pipe) could wait for ever.
        if (!info.isFile())
            throw writeError(filePath);
        // A file we cannot read must not be replaced by one that lost its other keys.
        QFile file(filePath);
        if (!file.open(QIODevice::ReadOnly))
            throw writeError(filePath);
        old = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw writeError(filePath);
        file.close();
    }
    const QByteArray bytes = encodeWindows1251(iniWithValue(decodeWindows1251(old), section, key, value));
    if (!replaceFile(filePath, bytes, FileAccess::KeepExisting))
        throw writeError(filePath);
}

} // namespace kvorbel
