#pragma once

#include <QString>
#include <QtGlobal>

namespace kvorbel {

// "1 файл", "3 файла", "12 файлов": the count with the Russian plural form it takes.
QString fileCountText(qsizetype count);

// A size in bytes in КБ, МБ or ГБ (units of 1024) with one decimal and a decimal comma:
// "0,5 КБ", "12,4 МБ", "1,0 ГБ".
QString fileSizeText(qint64 bytes);

// What the file list says about itself: "3 файла, 12,4 МБ"; empty for an empty list.
QString fileListSummary(qsizetype count, qint64 bytes);

} // namespace kvorbel
