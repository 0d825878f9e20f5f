#pragma once

#include <QString>

namespace kvorbel {

// Whether the file's own name (not its folders) ends in ".bmp", in any letter case.
bool isBmpName(const QString& path);

// The staged name after a BMP-to-JPEG conversion: every ".bmp", in any letter case, becomes
// ".jpg".
QString jpgNameFor(const QString& stagedName);

// The name of a copy converted to JPEG: the name's last suffix, when it has one, becomes
// ".jpg" ("IMG_0001.HEIC" gives "IMG_0001.jpg").
QString withJpgSuffix(const QString& name);

} // namespace kvorbel
