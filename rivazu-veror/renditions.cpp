#include "renditions.h"

#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace photoservice {

namespace fs = std::filesystem;

namespace {

constexpr int kJpegQuality = 85;

struct ImageUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

[[noreturn]] void fail(const std::string& what) {
    const std::string message = what + ": " + vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error(message);
}

ImagePtr open(const ImageSource& source, int jpegShrink) {
    VipsImage* out = source.path.empty()
                         ? vips_image_new_from_buffer(
                               source.bytes.data(), source.bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                               jpegShrink > 1 ? "shrink" : nullptr, jpegShrink, nullptr)
                         : vips_image_new_from_file(source.path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL,
                                                    jpegShrink > 1 ? "shrink" : nullptr, jpegShrink, nullptr);
    if (!out)
        fail("cannot read the image");
    return ImagePtr(out);
}

bool isJpeg(const ImageSource& source) {
    const char* loader = source.path.empty()
                             ? vips_foreign_find_load_buffer(source.bytes.data(), source.bytes.size())
                             : vips_foreign_find_load(source.path.c_str());
    if (!loader)
        vips_error_clear();
    return loader && std::string_view(loader).find("jpeg") != std::string_view::npos;
}

// The image at most longEdge pixels on its long side, as a pipeline that streams: a JPEG is decoded at
// the smallest scale (1/2, 1/4, 1/8) that still leaves it at least longEdge pixels, so a camera photo
// is never decoded whole.
ImagePtr loadShrunk(const ImageSource& source, int longEdge) {
    ImagePtr image = open(source, 1);
    const int sourceEdge = std::max(image->Xsize, image->Ysize);
    int shrink = 1;
    if (isJpeg(source)) {
        while (shrink < 8 && sourceEdge / (shrink * 2) >= longEdge)
            shrink *= 2;
    }
    if (shrink > 1)
        image = open(source, shrink);
    const int loadedEdge = std::max(image->Xsize, image->Ysize);
    if (loadedEdge <= longEdge)
        return image;
    // Narrowing first means the lines that the vertical pass buffers are already at the output width, so
    // the pipeline holds less than vips_resize, which buffers the decoded width.
    const double factor = double(loadedEdge) / longEdge;
    VipsImage* narrow = nullptr;
    if (vips_reduceh(image.get(), &narrow, factor, nullptr))
        fail("cannot shrink the image");
    const ImagePtr narrowed(narrow);
    VipsImage* out = nullptr;
    if (vips_reducev(narrowed.get(), &out, factor, nullptr))
        fail("cannot shrink the image");
    return ImagePtr(out);
}

// JPEG has no transparency: transparent parts become white, as they look on a forum page.
ImagePtr withoutAlpha(ImagePtr image) {
    if (!vips_image_hasalpha(image.get()))
        return image;
    double white = image->BandFmt == VIPS_FORMAT_USHORT ? 65535 : 255;
    VipsArrayDouble* background = vips_array_double_new(&white, 1);
    VipsImage* out = nullptr;
    const int failed = vips_flatten(image.get(), &out, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (failed)
        fail("cannot flatten the image");
    return ImagePtr(out);
}

// Forum pages show sRGB; CMYK, 16-bit and other pictures are converted, greyscale stays grey.
ImagePtr inSrgb(ImagePtr image) {
    const VipsInterpretation type = vips_image_guess_interpretation(image.get());
    if (type == VIPS_INTERPRETATION_sRGB || type == VIPS_INTERPRETATION_B_W)
        return image;
    const bool grey = type == VIPS_INTERPRETATION_GREY16;
    VipsImage* out = nullptr;
    if (vips_colourspace(image.get(), &out, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB,
                         nullptr))
        fail("cannot convert the image to sRGB");
    return ImagePtr(out);
}

// Turns the picture as its EXIF orientation says; done on the small copy in memory, where it is cheap.
ImagePtr upright(const ImagePtr& image) {
    VipsImage* out = nullptr;
    if (vips_autorot(image.get(), &out, nullptr))
        fail("cannot turn the image");
    return ImagePtr(out);
}

ImagePtr inMemory(const ImagePtr& image) {
    VipsImage* out = vips_image_copy_memory(image.get());
    if (!out)
        fail("cannot render the image");
    return ImagePtr(out);
}

ImagePtr shrunkFrom(const ImagePtr& image, int longEdge) {
    VipsImage* out = nullptr;
    // The source is already upright; its orientation tag, if any, must not turn it again.
    if (vips_thumbnail_image(image.get(), &out, longEdge, "height", longEdge, "size", VIPS_SIZE_DOWN,
                             "no_rotate", TRUE, nullptr))
        fail("cannot shrink the image");
    return ImagePtr(out);
}

std::string jpegOf(const ImagePtr& image) {
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", kJpegQuality, "strip", TRUE,
                             "optimize_coding", TRUE, nullptr))
        fail("cannot encode the rendition");
    std::string jpeg(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return jpeg;
}

void writeFileAtomically(const fs::path& path, const std::string& bytes) {
    const fs::path temporary = path.string() + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot write " + temporary.string());
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace

int renditionIndex(std::string_view name) {
    for (std::size_t i = 0; i < kRenditionSizes.size(); ++i) {
        if (name == kRenditionSizes[i].name)
            return static_cast<int>(i);
    }
    return -1;
}

void startImageLibrary() {
    static std::once_flag started;
    std::call_once(started, [] {
        if (VIPS_INIT("rivazu-veror"))
            fail("cannot start libvips");
        // Each request makes its renditions once and keeps them; the library's own cache of recent
        // operations would only hold decoded images in memory.
        vips_cache_set_max(0);
    });
}

bool isReadableImage(const ImageSource& source) {
    startImageLibrary();
    VipsImage* image =
        source.path.empty()
            ? vips_image_new_from_buffer(source.bytes.data(), source.bytes.size(), "", "access",
                                         VIPS_ACCESS_SEQUENTIAL, nullptr)
            : vips_image_new_from_file(source.path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!image) {
        vips_error_clear();
        return false;
    }
    g_object_unref(image);
    return true;
}

RenditionSet makeRenditions(const ImageSource& source) {
    startImageLibrary();
    const ImagePtr largest =
        upright(inMemory(inSrgb(withoutAlpha(loadShrunk(source, kRenditionSizes.back().longEdge)))));
    RenditionSet jpegs;
    jpegs.back() = jpegOf(largest);
    for (std::size_t i = 0; i + 1 < kRenditionSizes.size(); ++i)
        jpegs[i] = jpegOf(shrunkFrom(largest, kRenditionSizes[i].longEdge));
    return jpegs;
}

RenditionStore::RenditionStore(std::string directory) : directory_(std::move(directory)) {}

std::shared_ptr<RenditionStore::Entry> RenditionStore::entryFor(const std::string& photoId) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[photoId];
    if (!entry)
        entry = std::make_shared<Entry>();
    return entry;
}

std::string RenditionStore::filePath(const std::string& photoId, int sizeIndex) const {
    return (fs::path(directory_) /
            (photoId + "-" + kRenditionSizes[static_cast<std::size_t>(sizeIndex)].name + ".jpg"))
        .string();
}

bool RenditionStore::ready(const std::string& photoId, Entry& entry) const {
    if (entry.made || directory_.empty())
        return entry.made;
    // Made by an earlier run of the service: the largest size is written last.
    std::error_code ec;
    entry.made = fs::exists(filePath(photoId, static_cast<int>(kRenditionSizes.size()) - 1), ec);
    return entry.made;
}

void RenditionStore::keep(const std::string& photoId, Entry& entry, RenditionSet jpegs) {
    if (directory_.empty()) {
        entry.jpegs = std::move(jpegs);
    } else {
        std::error_code ec;
        fs::create_directories(directory_, ec);
        for (std::size_t i = 0; i < jpegs.size(); ++i)
            writeFileAtomically(filePath(photoId, static_cast<int>(i)), jpegs[i]);
    }
    entry.made = true;
}

RenditionStore::Image RenditionStore::imageOf(const std::string& photoId, const Entry& entry,
                                              int sizeIndex) const {
    Image image;
    if (directory_.empty())
        image.bytes = entry.jpegs[static_cast<std::size_t>(sizeIndex)];
    else
        image.path = filePath(photoId, sizeIndex);
    return image;
}

} // namespace photoservice
