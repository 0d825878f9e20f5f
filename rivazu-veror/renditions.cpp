#include "renditions.h"

#include "media_type.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace photoservice {

namespace fs = std::filesystem;

namespace {

constexpr int kJpegQuality = 85;
// The full-size JPEG of a HEIC or AVIF stands in for the original, so it loses less than a rendition.
constexpr int kFullSizeJpegQuality = 92;

struct ImageUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

[[noreturn]] void fail(const std::string& what) {
    const std::string message = what + ": " + vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error(message);
}

// The format the image's first bytes show; libvips is never asked to guess it.
ImageFormat formatOf(const ImageSource& source) {
    if (source.path.empty())
        return sniffImage(source.bytes.substr(0, kSniffBytes));
    return sniffImageFile(source.path);
}

// Opens the image with the loader of its format, streaming from top to bottom; a JPEG is decoded at
// 1/jpegShrink of its size. nullptr (with libvips' error set) when it cannot be read.
VipsImage* openAs(ImageFormat format, const ImageSource& source, int jpegShrink) {
    VipsImage* out = nullptr;
    void* bytes = const_cast<char*>(source.bytes.data());
    const std::size_t size = source.bytes.size();
    const char* path = source.path.c_str();
    const bool file = !source.path.empty();
    int failed = -1;
    switch (format) {
    case ImageFormat::Jpeg:
        failed =
            file ? vips_jpegload(path, &out, "access", VIPS_ACCESS_SEQUENTIAL, "shrink", jpegShrink, nullptr)
                 : vips_jpegload_buffer(bytes, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, "shrink",
                                        jpegShrink, nullptr);
        break;
    case ImageFormat::Png:
        failed = file ? vips_pngload(path, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr)
                      : vips_pngload_buffer(bytes, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        break;
    case ImageFormat::Gif:
        failed = file ? vips_gifload(path, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr)
                      : vips_gifload_buffer(bytes, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        break;
    case ImageFormat::Bmp:
        // libvips has no BMP loader of its own; ImageMagick reads it, and only files that start as a
        // BMP ever reach it.
        failed = file ? vips_magickload(path, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr)
                      : vips_magickload_buffer(bytes, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        break;
    case ImageFormat::Webp:
        // The first frame of an animation, as for a GIF.
        failed = file ? vips_webpload(path, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr)
                      : vips_webpload_buffer(bytes, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        break;
    case ImageFormat::Heic:
    case ImageFormat::Avif:
        // libheif gives the primary image, already turned by the file's rotation and mirroring (see
        // upright); its size is the turned one, so the pixel limit sees what is decoded.
        failed = file ? vips_heifload(path, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr)
                      : vips_heifload_buffer(bytes, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        break;
    case ImageFormat::Unknown:
        vips_error("rivazu-veror", "%s", "not a JPEG, PNG, GIF, BMP, WebP, HEIC or AVIF image");
        break;
    }
    return failed ? nullptr : out;
}

ImagePtr open(ImageFormat format, const ImageSource& source, int jpegShrink) {
    VipsImage* out = openAs(format, source, jpegShrink);
    if (!out)
        fail("cannot read the image");
    return ImagePtr(out);
}

// A picture of more than maxPixels (0 = no limit) is refused from its header, before any decoding.
void refuseTooManyPixels(const ImagePtr& opened, std::uint64_t maxPixels) {
    const ImageHeader header{opened->Xsize, opened->Ysize};
    if (maxPixels != 0 && header.pixels() > maxPixels)
        throw TooManyPixels("the picture has " + std::to_string(header.pixels()) + " pixels, more than " +
                            std::to_string(maxPixels));
}

// The image at most longEdge pixels on its long side, as a pipeline that streams: a JPEG is decoded at
// the smallest scale (1/2, 1/4, 1/8) that still leaves it at least longEdge pixels, so a camera photo
// is never decoded whole.
ImagePtr loadShrunk(ImageFormat format, const ImageSource& source, int longEdge, std::uint64_t maxPixels) {
    ImagePtr image = open(format, source, 1);
    refuseTooManyPixels(image, maxPixels);
    const int sourceEdge = std::max(image->Xsize, image->Ysize);
    int shrink = 1;
    if (format == ImageFormat::Jpeg) {
        while (shrink < 8 && sourceEdge / (shrink * 2) >= longEdge)
            shrink *= 2;
    }
    if (shrink > 1)
        image = open(format, source, shrink);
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

// Forum pages show sRGB. A picture with a colour profile (a camera's Adobe RGB, a phone's Display P3, a
// CMYK print file) is converted from it, since its numbers mean other colours than sRGB's and the
// renditions carry no profile; CMYK, 16-bit and other pictures without one are converted as libvips
// takes them to be, and greyscale stays grey.
ImagePtr inSrgb(ImagePtr image) {
    const VipsInterpretation type = vips_image_guess_interpretation(image.get());
    const bool grey = type == VIPS_INTERPRETATION_B_W || type == VIPS_INTERPRETATION_GREY16;
    if (!grey && vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0) {
        VipsImage* out = nullptr;
        if (vips_icc_transform(image.get(), &out, "srgb", "embedded", TRUE, "intent", VIPS_INTENT_RELATIVE,
                               "depth", 8, nullptr) == 0)
            return ImagePtr(out);
        // A profile lcms cannot use (damaged, or for another number of bands): converted as without one.
        vips_error_clear();
    }
    if (type == VIPS_INTERPRETATION_sRGB || type == VIPS_INTERPRETATION_B_W)
        return image;
    VipsImage* out = nullptr;
    if (vips_colourspace(
            image.get(), &out,
            type == VIPS_INTERPRETATION_GREY16 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr))
        fail("cannot convert the image to sRGB");
    return ImagePtr(out);
}

// Turns the picture as its EXIF orientation says; done on the small copy in memory, where it is cheap.
//
// A HEIF is turned by its own rotation and mirroring properties (irot, imir), which libheif has applied
// while decoding. A phone also writes the same turn into the HEIF's Exif orientation; applying that as
// well would turn the picture twice, so a HEIF's orientation tag is dropped instead. (libvips 8.14's
// heifload drops it too, and ignores its "autorotate" option: libheif always turns the picture.)
ImagePtr upright(const ImagePtr& image, ImageFormat format) {
    VipsImage* out = nullptr;
    if (isHeif(format)) {
        if (vips_copy(image.get(), &out, nullptr))
            fail("cannot turn the image");
        vips_autorot_remove_angle(out);
        return ImagePtr(out);
    }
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

// Writes the file under a name no other write uses, makes it durable and renames it into place, so that
// readers, also in other processes, see either no file or the whole of one. Only this write's own
// temporary file is ever removed.
void writeFileAtomically(const fs::path& path, const std::string& bytes) {
    // Built by appending: GCC 12's -O3 sees a false overlap in "." + a temporary string.
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string temporary = (path.parent_path() / name).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path.string());
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    // A rendition found under its final name is served from then on, so it must not turn out empty
    // after a crash.
    const bool complete = written == bytes.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !complete || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Decoding is bounded to one photo per core: more at once would only share the cores and multiply the
// memory the pictures take, and a burst of first views of large photos would starve every other request.
class DecodeSlots {
public:
    DecodeSlots() : slots_(std::max(1u, std::thread::hardware_concurrency())), free_(slots_) {}

    DecodeLoad load() {
        std::lock_guard lock(mutex_);
        return {slots_, peak_};
    }

    class Held {
    public:
        explicit Held(DecodeSlots& slots) : slots_(slots) {
            std::unique_lock lock(slots_.mutex_);
            slots_.freed_.wait(lock, [&] { return slots_.free_ > 0; });
            --slots_.free_;
            slots_.peak_ = std::max(slots_.peak_, slots_.slots_ - slots_.free_);
        }
        ~Held() {
            {
                std::lock_guard lock(slots_.mutex_);
                ++slots_.free_;
            }
            slots_.freed_.notify_one();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        DecodeSlots& slots_;
    };

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    const unsigned slots_;
    unsigned free_;
    unsigned peak_ = 0;
};

DecodeSlots& decodeSlots() {
    static DecodeSlots slots;
    return slots;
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
        // Photos are decoded one per core (DecodeSlots), so each one needs no more than one worker
        // thread; more would only add their buffers to the memory each photo takes.
        vips_concurrency_set(1);
        // Uploads come from strangers: the loaders libvips marks as not written for hostile input stay
        // blocked, except ImageMagick's, the only one that reads BMP; openAs hands it nothing else.
        // The WebP and HEIF loaders (libwebp, libheif) are not among the blocked ones.
        vips_block_untrusted_set(TRUE);
        vips_operation_block_set("VipsForeignLoadMagick", FALSE);
    });
}

std::optional<ImageHeader> readImageHeader(const ImageSource& source) {
    startImageLibrary();
    VipsImage* image = openAs(formatOf(source), source, 1);
    if (!image) {
        vips_error_clear();
        return std::nullopt;
    }
    const ImageHeader header{image->Xsize, image->Ysize};
    g_object_unref(image);
    return header;
}

DecodeLoad decodeLoad() {
    return decodeSlots().load();
}

bool isReadableImage(const ImageSource& source) {
    return readImageHeader(source).has_value();
}

RenditionSet makeRenditions(const ImageSource& source, std::uint64_t maxPixels) {
    startImageLibrary();
    const DecodeSlots::Held slot(decodeSlots());
    const ImageFormat format = formatOf(source);
    const ImagePtr largest =
        upright(inMemory(inSrgb(
                    withoutAlpha(loadShrunk(format, source, kRenditionSizes.back().longEdge, maxPixels)))),
                format);
    RenditionSet jpegs;
    jpegs.back() = jpegOf(largest);
    for (std::size_t i = 0; i + 1 < kRenditionSizes.size(); ++i)
        jpegs[i] = jpegOf(shrunkFrom(largest, kRenditionSizes[i].longEdge));
    return jpegs;
}

std::string fullSizeJpeg(const ImageSource& source, bool keepMetadata, std::uint64_t maxPixels) {
    startImageLibrary();
    const DecodeSlots::Held slot(decodeSlots());
    const ImageFormat format = formatOf(source);
    if (!isHeif(format))
        throw std::invalid_argument("a full-size JPEG is made only of a HEIC or AVIF image");
    ImagePtr opened = open(format, source, 1);
    refuseTooManyPixels(opened, maxPixels);
    // Upright already (see upright), so the picture streams from the decoded HEIF to the JPEG.
    const ImagePtr image = upright(withoutAlpha(std::move(opened)), format);
    if (keepMetadata) {
        // The Exif libvips writes says how to turn the picture, and it needs no turning any more.
        vips_image_set_int(image.get(), VIPS_META_ORIENTATION, 1);
    } else {
        // Everything but the colour profile goes: Exif (with any GPS, names and maker note), XMP, IPTC
        // and whatever else the loader attached. libvips still writes a small Exif block of its own,
        // which PublicOriginals removes with exiv2.
        gchar** fields = vips_image_get_fields(image.get());
        for (gchar** field = fields; *field; ++field) {
            if (std::string_view(*field) != VIPS_META_ICC_NAME)
                vips_image_remove(image.get(), *field);
        }
        g_strfreev(fields);
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    // 16-bit pictures (10- and 12-bit HEIF) are brought to 8 bits by the saver.
    if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", kFullSizeJpegQuality, "optimize_coding",
                             TRUE, nullptr))
        fail("cannot encode the JPEG");
    std::string jpeg(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return jpeg;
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

void RenditionStore::remove(const std::string& photoId) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = entries_.find(photoId); it != entries_.end()) {
            entry = it->second;
            entries_.erase(it);
        }
    }
    std::unique_lock<std::mutex> rendering;
    if (entry)
        rendering = std::unique_lock(entry->mutex);
    if (!directory_.empty()) {
        for (std::size_t i = 0; i < kRenditionSizes.size(); ++i)
            ::unlink(filePath(photoId, static_cast<int>(i)).c_str());
    }
    if (entry) {
        entry->made = false;
        entry->jpegs = {};
    }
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
