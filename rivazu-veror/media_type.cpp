#include "media_type.h"

#include <array>

namespace photoservice {

namespace {

struct FormatNames {
    const char* mediaType;
    const char* extension;
};

// Indexed by ImageFormat.
constexpr std::array<FormatNames, 5> kNames = {{{"application/octet-stream", "bin"},
                                                {"image/jpeg", "jpg"},
                                                {"image/png", "png"},
                                                {"image/gif", "gif"},
                                                {"image/bmp", "bmp"}}};

} // namespace

ImageFormat sniffImage(std::string_view b) {
    const auto startsWith = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
    if (startsWith("\xFF\xD8\xFF"))
        return ImageFormat::Jpeg;
    if (startsWith("\x89PNG\r\n\x1A\n"))
        return ImageFormat::Png;
    if (startsWith("GIF87a") || startsWith("GIF89a"))
        return ImageFormat::Gif;
    // "BM" alone is too weak a mark for any file; a BMP header also has zero reserved bytes at 6..9.
    if (startsWith("BM") && b.size() >= 10 && b.substr(6, 4) == std::string_view("\0\0\0\0", 4))
        return ImageFormat::Bmp;
    return ImageFormat::Unknown;
}

const char* mediaType(ImageFormat format) {
    return kNames[static_cast<std::size_t>(format)].mediaType;
}

const char* fileExtension(ImageFormat format) {
    return kNames[static_cast<std::size_t>(format)].extension;
}

} // namespace photoservice
