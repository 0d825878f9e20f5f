#pragma once

#include <QImage>
#include <QString>

namespace kvorbel {

// Decodes the picture at `source` (a BMP, or any other format Qt reads) and writes it to
// `target` as a baseline colour JPEG with the encoder's defaults at quality 90, replacing an
// existing target. Errors are swallowed: false, and no new target file is left behind.
bool convertBmpToJpeg(const QString& source, const QString& target);

// Writes `image` to `target` the same way: colour JPEG at quality 90, alpha dropped, the target
// replaced only once the new file is complete. False when it cannot.
bool writeJpegImage(QImage image, const QString& target);

} // namespace kvorbel
