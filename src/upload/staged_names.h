#pragma once

#include <QString>

namespace kvorbel {

// Whether the file's own name (not its folders) ends in ".bmp", in any letter case.
bool isBmpName(const QString& path);

// The staged name after a BMP-to-JPEG conversion: every ".bmp", in any letter case, becomes
// ".jpg".
QString jpgNameFor(const QString& stagedName);

} // namespace kvorbel
