#pragma once

// Small real images for the photo service's tests, encoded with libvips: a flat grey picture of a given
// size in JPEG, PNG, GIF, BMP, WebP, HEIC or AVIF, and what a served JPEG holds (its size, whether it
// carries metadata).

#include "renditions.h"

#include <vips/vips.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace fixtures {

struct ImageUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

// format: "jpeg", "png", "gif", "bmp", "webp", "heic" or "avif". An orientation other than 0 is written
// into the JPEG's or WebP's EXIF. A HEIF is turned by its own rotation property, which libvips does not
// write, so it takes no orientation.
inline std::string encodedImage(int width, int height, const std::string& format, int orientation = 0) {
    if (orientation != 0 && (format == "heic" || format == "avif"))
        throw std::invalid_argument("libvips writes no rotation into a HEIF");
    photoservice::startImageLibrary();
    VipsImage* black = nullptr;
    VipsImage* grey = nullptr;
    if (vips_black(&black, width, height, "bands", 3, nullptr))
        throw std::runtime_error(vips_error_buffer());
    ImagePtr blackHolder(black);
    if (vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr))
        throw std::runtime_error(vips_error_buffer());
    ImagePtr image(grey);
    if (orientation != 0)
        vips_image_set_int(image.get(), "orientation", orientation);
    void* buffer = nullptr;
    std::size_t length = 0;
    int failed = 0;
    if (format == "jpeg")
        failed = vips_jpegsave_buffer(image.get(), &buffer, &length, nullptr);
    else if (format == "png")
        failed = vips_pngsave_buffer(image.get(), &buffer, &length, nullptr);
    else if (format == "gif")
        failed = vips_gifsave_buffer(image.get(), &buffer, &length, nullptr);
    else if (format == "bmp") {
        // An in-process photo service blocks libvips' operations that are not meant for hostile files,
        // ImageMagick's writers among them; the test's own BMP is written with one.
        vips_operation_block_set("VipsForeignSaveMagick", FALSE);
        failed = vips_magicksave_buffer(image.get(), &buffer, &length, "format", "bmp", nullptr);
    } else if (format == "webp")
        failed = vips_webpsave_buffer(image.get(), &buffer, &length, nullptr);
    else if (format == "heic" || format == "avif")
        failed = vips_heifsave_buffer(image.get(), &buffer, &length, "compression",
                                      format == "heic" ? VIPS_FOREIGN_HEIF_COMPRESSION_HEVC
                                                       : VIPS_FOREIGN_HEIF_COMPRESSION_AV1,
                                      nullptr);
    else
        throw std::invalid_argument("unknown format " + format);
    if (failed)
        throw std::runtime_error(vips_error_buffer());
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

struct Decoded {
    int width = 0;
    int height = 0;
    bool hasExif = false;
    bool hasIcc = false;
    bool hasXmp = false;
};

// Reads the header of an image the service served; width 0 when it is no image.
inline Decoded decodedImage(const std::string& bytes) {
    photoservice::startImageLibrary();
    Decoded d;
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) {
        vips_error_clear();
        return d;
    }
    ImagePtr holder(image);
    d.width = vips_image_get_width(image);
    d.height = vips_image_get_height(image);
    d.hasExif = vips_image_get_typeof(image, VIPS_META_EXIF_NAME) != 0;
    d.hasIcc = vips_image_get_typeof(image, VIPS_META_ICC_NAME) != 0;
    d.hasXmp = vips_image_get_typeof(image, VIPS_META_XMP_NAME) != 0;
    return d;
}

} // namespace fixtures
