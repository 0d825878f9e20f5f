#pragma once

#include <QString>

namespace kvorbel {

// Decodes the picture at `source` (a BMP, or any other format Qt reads) and writes it to
// `target` as a baseline colour JPEG with the encoder's defaults at quality 90, replacing an
// existing target. Errors are swallowed: false, and no new target file is left behind.
bool convertBmpToJpeg(const QString& source, const QString& target);

} // namespace kvorbel
