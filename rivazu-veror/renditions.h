#pragma once

// Downscaled copies of an uploaded photo, made with libvips: one JPEG per size that a photo's entry lists,
// upright (the EXIF orientation applied) and without metadata. A photo smaller than a size is kept at its
// own size, never enlarged.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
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

// Whether libvips recognises the image and can read its header (its size and format); cheap, since
// nothing is decoded.
bool isReadableImage(const ImageSource& source);

// Decodes the image once at the largest size (shrinking while it loads) and makes the smaller sizes from
// that. Throws std::runtime_error when libvips cannot read the image.
RenditionSet makeRenditions(const ImageSource& source);

// Keeps the renditions once made: as files in a directory, or in memory when the directory is empty.
// Every size of a photo is made together, on the first request for any of them; requests that arrive
// meanwhile wait for that one piece of work instead of repeating it.
class RenditionStore {
public:
    explicit RenditionStore(std::string directory);

    struct Image {
        std::string path;  // set when the rendition is a file
        std::string bytes; // set when it is kept in memory
    };

    // The rendition at sizeIndex (into kRenditionSizes) of that photo; source is read only when the
    // photo's renditions are not made yet. Throws std::runtime_error when they cannot be made or kept.
    template <typename SourceFn> Image get(const std::string& photoId, int sizeIndex, SourceFn source) {
        const std::shared_ptr<Entry> entry = entryFor(photoId);
        std::lock_guard lock(entry->mutex);
        if (!ready(photoId, *entry))
            keep(photoId, *entry, makeRenditions(source()));
        return imageOf(photoId, *entry, sizeIndex);
    }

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
};

} // namespace photoservice
