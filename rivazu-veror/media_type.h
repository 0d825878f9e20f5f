#pragma once

// Recognises the image formats the service accepts by their first bytes, whatever name or content type
// the upload gave them.

#include <cstddef>
#include <string>
#include <string_view>

namespace photoservice {

enum class ImageFormat { Unknown, Jpeg, Png, Gif, Bmp, Webp, Heic, Avif };

// How many leading bytes sniffImage needs at most: a HEIF's "ftyp" box lists its brands there.
inline constexpr std::size_t kSniffBytes = 64;

ImageFormat sniffImage(std::string_view firstBytes);
// The same for the first bytes of a file; Unknown when it cannot be read.
ImageFormat sniffImageFile(const std::string& path);

const char* mediaType(ImageFormat format);     // "image/png"; "application/octet-stream" when unknown
const char* fileExtension(ImageFormat format); // "png"; "bin" when unknown

// HEIC and AVIF, the HEIF family: libheif decodes them and turns them upright by their own rotation and
// mirroring properties while it does. Many browsers show neither, and exiv2 cannot rewrite their
// metadata, so the original anyone may fetch of such a photo is a JPEG made from it.
bool isHeif(ImageFormat format);

} // namespace photoservice
