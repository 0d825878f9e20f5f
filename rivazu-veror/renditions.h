#pragma once

// Downscaled copies of an uploaded photo, made with libvips: one JPEG per size that a photo's entry lists,
// upright (the EXIF orientation applied), in sRGB (converted from the photo's own colour profile) and
// without metadata. A photo smaller than a size is kept at its own size, never enlarged.
//
// Only JPEG, PNG, GIF, BMP, WebP, HEIC and AVIF are ever decoded, each by its own loader chosen from the
// file's first bytes. libvips' loaders that are not meant for hostile files are blocked, except
// ImageMagick's, which reads BMP and is handed nothing else. At most one photo per core is decoded at a
// time, whatever the number of requests.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace photoservice {

struct RenditionSize {
    const char* name;
    int longEdge; // pixels
};

inline constexpr std::array<RenditionSize, 9> kRenditionSizes = {{{"XXXS", 50},
                                                                  {"XXS", 75},
                                                                  {"XS", 100},
                                                                  {"S", 150},
                                                                  {"M", 300},
                                                                  {"L", 500},
                                                                  {"XL", 800},
                                                                  {"XXL", 1024},
                                                                  {"XXXL", 1280}}};

using RenditionSet = std::array<std::string, kRenditionSizes.size()>; // JPEG bytes, in kRenditionSizes order

// The index of that size name in kRenditionSizes; -1 for "orig" and anything else.
int renditionIndex(std::string_view name);

// Starts libvips for this process; later calls do nothing. Call it before any thread uses libvips.
void startImageLibrary();

// An image to make renditions of: a file, or bytes in memory when path is empty.
struct ImageSource {
    std::string path;
    std::string_view bytes;
};

struct ImageHeader {
    int width = 0;
    int height = 0;
    std::uint64_t pixels() const { return std::uint64_t(width) * std::uint64_t(height); }
};

// The image's size as its header gives it, when it is a JPEG, PNG, GIF, BMP, WebP, HEIC or AVIF that
// libvips can read; cheap, since nothing is decoded. A HEIF's size is that of the turned picture.
std::optional<ImageHeader> readImageHeader(const ImageSource& source);
bool isReadableImage(const ImageSource& source);

// Thrown instead of decoding a picture of more pixels than allowed.
class TooManyPixels : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the image once at the largest size (shrinking while it loads) and makes the smaller sizes from
// that. Throws TooManyPixels when maxPixels is not 0 and the picture has more, and std::runtime_error
// when libvips cannot read the image.
RenditionSet makeRenditions(const ImageSource& source, std::uint64_t maxPixels = 0);

// A HEIC or AVIF image as a JPEG of its full size, upright, with its colour profile. With keepMetadata the
// JPEG also carries the Exif libvips read from it; without, no metadata but the colour profile reaches
// the encoder (libvips then still adds a small Exif block of its own making: orientation, resolution,
// size). Decodes within the same one-per-core bound as makeRenditions. Throws TooManyPixels when
// maxPixels is not 0 and the picture has more, std::invalid_argument for another format and
// std::runtime_error when libvips cannot read or encode the image.
std::string fullSizeJpeg(const ImageSource& source, bool keepMetadata, std::uint64_t maxPixels = 0);

// How many photos this process may decode at once (one per core), and the most it has decoded at once so
// far; for tests and diagnostics.
struct DecodeLoad {
    unsigned slotCount = 0;
    unsigned peak = 0;
};
DecodeLoad decodeLoad();

// Keeps the renditions once made: as files in a directory, or in memory when the directory is empty.
// Every size of a photo is made together, on the first request for any of them; requests that arrive
// meanwhile wait for that one piece of work instead of repeating it.
//
// Several processes may share the directory. Each file is written under a name of its own (made by
// mkstemp, so no two writes ever share one) and renamed to its final name when complete, so a reader
// sees either no file or a whole one. Two processes that make one photo's renditions at once both write
// the same bytes; the later rename replaces the earlier file with an equal one.
class RenditionStore {
public:
    explicit RenditionStore(std::string directory);

    struct Image {
        std::string path;  // set when the rendition is a file
        std::string bytes; // set when it is kept in memory
    };

    // The rendition at sizeIndex (into kRenditionSizes) of that photo; source is read only when the
    // photo's renditions are not made yet. Throws std::runtime_error when they cannot be made or kept.
    // A picture of more than maxPixels (0 = no limit) throws TooManyPixels.
    template <typename SourceFn>
    Image get(const std::string& photoId, int sizeIndex, SourceFn source, std::uint64_t maxPixels = 0) {
        const std::shared_ptr<Entry> entry = entryFor(photoId);
        std::lock_guard lock(entry->mutex);
        if (!ready(photoId, *entry)) {
            keep(photoId, *entry, makeRenditions(source(), maxPixels));
            ++setsMade_;
        }
        return imageOf(photoId, *entry, sizeIndex);
    }

    // Deletes the photo's renditions, once a rendering of them that is under way has finished. Call after
    // the photo's record and file are gone, so that nothing renders them again.
    void remove(const std::string& photoId);

    // How many photos' renditions this store has made (not found already made); for tests.
    std::size_t setsMade() const { return setsMade_.load(); }

private:
    struct Entry {
        std::mutex mutex;
        bool made = false;
        RenditionSet jpegs; // in memory only when the store has no directory
    };

    std::shared_ptr<Entry> entryFor(const std::string& photoId);
    bool ready(const std::string& photoId, Entry& entry) const;
    void keep(const std::string& photoId, Entry& entry, RenditionSet jpegs);
    Image imageOf(const std::string& photoId, const Entry& entry, int sizeIndex) const;
    std::string filePath(const std::string& photoId, int sizeIndex) const;

    std::string directory_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
    std::atomic<std::size_t> setsMade_{0};
};

} // namespace photoservice
