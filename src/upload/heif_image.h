#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace kvorbel {

// Whether the file is a HEIF picture libheif can decode (HEIC from a phone, or AVIF), judged by
// its first bytes, whatever its name.
bool isHeifFile(const QString& path);

// The picture's size as it is shown, turned by the file's rotation; throws std::runtime_error
// when the file is no HEIF picture.
QSize heifPictureSize(const QString& path);

// Decodes the file's primary picture upright (the file's rotation and mirroring applied) in
// 8-bit RGB, converted to sRGB when the file names another colour space. Throws
// std::runtime_error, in the user's words, when it cannot.
QImage readHeifPicture(const QString& path);

// Writes the picture as a JPEG for sending: upright, sRGB, without the file's metadata.
// Errors are swallowed: false, and no new target file is left behind.
bool convertHeifToJpeg(const QString& source, const QString& target);

} // namespace kvorbel
