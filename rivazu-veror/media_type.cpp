#include "media_type.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace photoservice {

namespace {

struct FormatNames {
    const char* mediaType;
    const char* extension;
};

// Indexed by ImageFormat.
constexpr std::array<FormatNames, 8> kNames = {{{"application/octet-stream", "bin"},
                                                {"image/jpeg", "jpg"},
                                                {"image/png", "png"},
                                                {"image/gif", "gif"},
                                                {"image/bmp", "bmp"},
                                                {"image/webp", "webp"},
                                                {"image/heic", "heic"},
                                                {"image/avif", "avif"}}};

// The brands of HEIF files (ISO/IEC 23008-12 and the AV1 image format). mif1 and msf1 say only that the
// file holds HEIF images or an image sequence, of whatever coding.
constexpr std::array<std::string_view, 8> kHeicBrands = {"heic", "heix", "hevc", "hevx",
                                                         "heim", "heis", "hevm", "hevs"};
constexpr std::array<std::string_view, 2> kAvifBrands = {"avif", "avis"};
constexpr std::array<std::string_view, 2> kGenericHeifBrands = {"mif1", "msf1"};

template <std::size_t N> bool oneOf(const std::array<std::string_view, N>& brands, std::string_view brand) {
    return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

// The HEIC or AVIF brand itself; Unknown for a generic or foreign one.
ImageFormat formatOfBrand(std::string_view brand) {
    if (oneOf(kHeicBrands, brand))
        return ImageFormat::Heic;
    if (oneOf(kAvifBrands, brand))
        return ImageFormat::Avif;
    return ImageFormat::Unknown;
}

// An ISO base media file starts with its "ftyp" box: its size (4 bytes, big-endian), "ftyp", the major
// brand, a minor version (4 bytes) and the compatible brands up to the box's end. The major brand tells
// the format; when it is a generic HEIF one (mif1, msf1), or one this service does not know, the first
// HEIC or AVIF brand among the compatible brands within the sniffed bytes does. A generic HEIF file
// without either is taken for HEIC, the coding phones write.
ImageFormat heifFormat(std::string_view b) {
    if (b.size() < 16 || b.substr(4, 4) != "ftyp")
        return ImageFormat::Unknown;
    const std::uint32_t boxSize = (std::uint32_t(static_cast<unsigned char>(b[0])) << 24) |
                                  (std::uint32_t(static_cast<unsigned char>(b[1])) << 16) |
                                  (std::uint32_t(static_cast<unsigned char>(b[2])) << 8) |
                                  std::uint32_t(static_cast<unsigned char>(b[3]));
    const std::string_view major = b.substr(8, 4);
    if (const ImageFormat format = formatOfBrand(major); format != ImageFormat::Unknown)
        return format;
    // A size of 0 means the box runs to the end of the file; 1, that a 64-bit size follows, which no
    // image's brand list needs.
    const std::size_t end = boxSize == 0 ? b.size() : std::min<std::size_t>(boxSize, b.size());
    for (std::size_t at = 16; boxSize != 1 && at + 4 <= end; at += 4) {
        if (const ImageFormat format = formatOfBrand(b.substr(at, 4)); format != ImageFormat::Unknown)
            return format;
    }
    return oneOf(kGenericHeifBrands, major) ? ImageFormat::Heic : ImageFormat::Unknown;
}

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
    // A RIFF container (its size at 4..7) of the form "WEBP".
    if (startsWith("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP")
        return ImageFormat::Webp;
    return heifFormat(b);
}

ImageFormat sniffImageFile(const std::string& path) {
    char head[kSniffBytes] = {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return ImageFormat::Unknown;
    const std::size_t n = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return sniffImage(std::string_view(head, n));
}

const char* mediaType(ImageFormat format) {
    return kNames[static_cast<std::size_t>(format)].mediaType;
}

const char* fileExtension(ImageFormat format) {
    return kNames[static_cast<std::size_t>(format)].extension;
}

bool isHeif(ImageFormat format) {
    return format == ImageFormat::Heic || format == ImageFormat::Avif;
}

} // namespace photoservice
