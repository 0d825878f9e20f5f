/*
 * Builds the Russian summary of a file list from a count and a total size, joining the texts of
 * fileCountText() and fileSizeText().
 */
#include "upload/file_summary.h"

#include <QLocale>

#include <algorithm>

namespace kvorbel {

QString fileCountText(qsizetype count) {
    const qsizetype lastTwo = count % 100;
    const qsizetype last = count % 10;
    QString word = QStringLiteral("файлов");
    // The last two digits matter because 11 to 14 break the pattern: 21 gives "файл" and 22
    // "файла", but 11 and 112 give "файлов".
    if (last == 1 && lastTwo != 11)
        word = QStringLiteral("файл");
    else if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
        word = QStringLiteral("файла");
    return QString::number(count) + QLatin1Char(' ') + word;
}

QString fileSizeText(qint64 bytes) {
    constexpr double kUnit = 1024.0;
    double value = double(std::max<qint64>(bytes, 0)) / kUnit;
    QString unit = QStringLiteral("КБ");
    // The unit changes where the rounded figure would reach 1024 of the smaller one.
    if (value >= kUnit - 0.05) {
        // 1048525 bytes are about 1023.9502 КБ, which would round to 1024,0, so they show as "1,0
        // МБ".
        value /= kUnit;
        unit = QStringLiteral("МБ");
    }
    // ГБ is the largest unit, so larger sizes simply grow: 2048 ГБ shows as "2048,0 ГБ".
    if (value >= kUnit - 0.05) {
        value /= kUnit;
        unit = QStringLiteral("ГБ");
    }
    QLocale russian(QLocale::Russian, QLocale::Russia);
    russian.setNumberOptions(QLocale::OmitGroupSeparator);
    return russian.toString(value, 'f', 1) + QLatin1Char(' ') + unit;
}

QString fileListSummary(qsizetype count, qint64 bytes) {
    if (count <= 0)
        return {};
    return fileCountText(count) + QStringLiteral(", ") + fileSizeText(bytes);
}

} // namespace kvorbel
