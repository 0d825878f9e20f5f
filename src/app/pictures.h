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

} // namespace kvorbel
