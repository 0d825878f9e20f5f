/*
 * Keeps the token in a file of its own and turns its bytes into text and back. Reading picks the
 * encoding from the leading bytes, decodes what follows them and then evens out the line breaks.
 * Writing uses Windows-1251 alone, so a file read as UTF-8 or UTF-16 is single-byte text once
 * rewritten. To reading and removing, a missing file is an ordinary outcome.
 */
#include "core/token_file.h"

#include "core/file_replace.h"
#include "core/ini_file.h"

#include <QFile>
#include <QStringDecoder>

#include <stdexcept>

namespace kvorbel {

namespace {

QString tokenPath(const QString& programDir) {
    return programDir + QStringLiteral("token");
}

// Every line break comes back as CR LF, as a text box holding the file would show it.
QString withCrLfBreaks(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            result += QLatin1String("\r\n");
            // A CR takes the LF after it along; otherwise "a\r\nb" would come out with two breaks
            // instead of one.
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
                ++i;
        } else {
            result += c;
        }
    }
    return result;
}

QString decodeByMark(const QByteArray& bytes) {
    auto decodeAfter = [&](qsizetype mark, QStringConverter::Encoding encoding) {
        QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
        return QString(decoder.decode(bytes.mid(mark)));
    };
    // The mark is cut off before decoding, 3 bytes here and 2 for either UTF-16 order, so it does
    // not end up in the token.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return decodeAfter(3, QStringConverter::Utf8);
    if (bytes.startsWith("\xFF\xFE"))
        return decodeAfter(2, QStringConverter::Utf16LE);
    if (bytes.startsWith("\xFE\xFF"))
        return decodeAfter(2, QStringConverter::Utf16BE);
    return decodeWindows1251(bytes);
}

} // namespace

std::optional<QString> readTokenFile(const QString& programDir) {
    const QString path = tokenPath(programDir);
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QString(QStringLiteral("Не удалось прочитать файл ") + path).toStdString());
    const QByteArray bytes = file.readAll();
    // readAll() has no failure result of its own; without this check a read that broke off would
    // pass for a short or empty token.
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(QString(QStringLiteral("Не удалось прочитать файл ") + path).toStdString());
    return withCrLfBreaks(decodeByMark(bytes));
}

void writeTokenFile(const QString& programDir, const QString& token) {
    const QString path = tokenPath(programDir);
    // Private whatever an earlier file's permissions were: the token is never readable by others.
    if (!replaceFile(path, encodeWindows1251(token), FileAccess::OwnerOnly))
        throw writeFailure(path);
}

void removeTokenFile(const QString& programDir) {
    const QString path = tokenPath(programDir);
    QFile file(path);
    // remove() also fails for a file that is not there, hence the test for existence first.
    if (file.exists() && !file.remove())
        throw std::runtime_error(QString(QStringLiteral("Не удалось удалить файл ") + path +
                                         QStringLiteral(": ") + file.errorString())
                                     .toStdString());
}

} // namespace kvorbel
