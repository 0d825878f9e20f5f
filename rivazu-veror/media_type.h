#pragma once

// Recognises the image formats the service accepts by their first bytes, whatever name or content type
// the upload gave them.

#include <cstddef>
#include <string_view>

namespace photoservice {

enum class ImageFormat { Unknown, Jpeg, Png, Gif, Bmp };

// How many leading bytes sniffImage needs at most.
inline constexpr std::size_t kSniffBytes = 10;

ImageFormat sniffImage(std::string_view firstBytes);

const char* mediaType(ImageFormat format);     // "image/png"; "application/octet-stream" when unknown
const char* fileExtension(ImageFormat format); // "png"; "bin" when unknown

} // namespace photoservice
