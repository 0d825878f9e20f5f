#pragma once

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace kvorbel {

// The main window's own pictures, drawn in code so the program ships no image files.
QPixmap drawServiceWordmark(); // 171 x 47, the photo service's wordmark
QPixmap drawServiceLogo();     // 128 x 128, the preview's picture until a file is chosen
QPixmap drawSignInArrow();     // 9 x 6, a small red downward triangle

// Decodes a picture file with the decoder its extension names (jpg/jpeg, png, gif, bmp).
// A picture larger than `fitInto` is decoded already scaled down to fit, proportions kept.
// Throws std::runtime_error for an unknown extension, a file that cannot be opened, or data
// the decoder rejects.
QImage loadPictureFile(const QString& path, const QSize& fitInto);

} // namespace kvorbel
