#pragma once

#include <QString>

namespace kvorbel {

// Whether the picture tells where it was taken: an Exif GPS block, or location fields in its
// XMP or IPTC. False for a file exiv2 cannot read (a BMP or GIF has no such blocks).
bool carriesLocation(const QString& path);

// Writes a copy of `source` at `target` without where it was taken. Only those fields go:
// the image data, the orientation, the colour profile and every other field stay byte for byte.
// False, and no target left, when the copy cannot be made or still tells the place.
bool copyWithoutLocation(const QString& source, const QString& target);

} // namespace kvorbel
