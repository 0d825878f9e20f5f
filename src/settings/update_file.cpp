/*
 * Splits an update file into its version line and notes, compares two dotted versions number by
 * number, and builds the question from the parsed file. The functions keep no state. Empty input
 * gives an UpdateFile with an empty versionLine, which parseVersion() turns into nullopt, so
 * isNewerVersion() can answer yes, no or unknown.
 */
#include "settings/update_file.h"

namespace kvorbel {

namespace {

const QString kLineBreak = QStringLiteral("\n\r");

QList<QByteArray> splitLines(const QByteArray& bytes) {
    QList<QByteArray> lines;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            lines << bytes.mid(start, i - start);
            // CR LF is one break: without this skip "a\r\nb" would give an empty line between "a"
            // and "b".
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        ++i;
    }
    // Only text after the last break is added here; for "a\n" start equals the size and nothing
    // follows.
    if (start < bytes.size())
        lines << bytes.mid(start);
    return lines;
}

} // namespace

UpdateFile parseUpdateFile(const QByteArray& raw) {
    QByteArray bytes = raw;
    // A UTF-8 byte-order mark is not part of the version.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    UpdateFile file;
    QList<QByteArray> lines = splitLines(bytes);
    if (!lines.isEmpty()) {
        // Latin-1 maps each byte to one character and cannot fail, so stray bytes survive until
        // parseVersion() rejects them.
        file.versionLine = QString::fromLatin1(lines.takeFirst());
        file.noteLines = lines;
    }
    return file;
}

std::optional<std::vector<quint64>> parseVersion(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    std::vector<quint64> numbers;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        // Nine digits keep a number at 999999999 or less, far from overflow. The empty part
        // rejects "1..2" and "1.".
        if (part.isEmpty() || part.size() > 9)
            return std::nullopt;
        quint64 value = 0;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
            value = value * 10 + static_cast<quint64>(c.unicode() - '0');
        }
        numbers.push_back(value);
    }
    return numbers;
}

std::optional<bool> isNewerVersion(const QString& published, const QString& own) {
    const auto p = parseVersion(published);
    const auto o = parseVersion(own);
    if (!p || !o)
        return std::nullopt;
    const size_t n = std::max(p->size(), o->size());
    for (size_t i = 0; i < n; ++i) {
        // The shorter version is padded with zeros: "1.2" equals "1.2.0", while "1.10" beats "1.9"
        // because 10 > 9.
        const quint64 a = i < p->size() ? (*p)[i] : 0;
        const quint64 b = i < o->size() ? (*o)[i] : 0;
        if (a != b)
            return a > b;
    }
    return false;
}

QString updateQuestionText(const UpdateFile& file) {
    QString notes;
    for (const QByteArray& line : file.noteLines)
        notes += QString::fromUtf8(line) + kLineBreak;
    return QStringLiteral("Найдена новая версия ") + file.versionLine + kLineBreak + kLineBreak +
           QStringLiteral("В новой версии:") + kLineBreak + notes + kLineBreak +
           QStringLiteral("Перейти на сайт приложения для загрузки новой версии?");
}

} // namespace kvorbel
