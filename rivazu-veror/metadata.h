#pragma once

// What a photo tells about where it was taken and who took it, and the copy of it that anyone may fetch.
//
// A phone or camera writes the position (Exif GPS, XMP exif:GPS*, city and country in XMP and IPTC), the
// owner's and the author's names, the body's and lens's serial numbers and a maker note into every photo.
// The served original leaves all of these out; everything else stays: the image data byte for byte (a
// JPEG is not encoded again), the orientation, the colour profile and the other tags. exiv2 reads and
// rewrites the metadata of JPEG, PNG and WebP; other formats (GIF, BMP) are served as they came. A HEIC
// or AVIF photo is served as a JPEG made from it, which keeps only its colour profile.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace photoservice {

// exiv2 could not read or rewrite the image's metadata.
class MetadataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts exiv2 for this process; later calls do nothing. The functions below call it; code that uses exiv2
// directly calls it first, so that exiv2's XMP toolkit starts with the lock that makes it thread-safe.
// Throws MetadataError when the XMP toolkit cannot start.
void startMetadataLibrary();

// The image without its private metadata; nullopt when it carries none or its format is one whose
// metadata is not rewritten. Throws MetadataError when exiv2 cannot read or rewrite it.
std::optional<std::string> withoutPrivateMetadata(std::string_view image);

// The same for a file: writes the copy without private metadata to target (replacing any file there) and
// returns true; returns false, writing nothing, when the file carries none. Throws MetadataError.
bool copyWithoutPrivateMetadata(const std::string& source, const std::string& target);

// A copy of a JPEG with its colour profile and nothing else: no Exif, IPTC, XMP or comment. Throws
// MetadataError when exiv2 cannot rewrite it or the copy still carries any of them.
std::string withOnlyColourProfile(std::string_view jpeg);

// How the public copy of an original is made.
struct PublicCopyRules {
    // The upload is served byte for byte, but for a HEIC or AVIF, whose JPEG then keeps its Exif.
    bool keepMetadata = false;
    // Of a HEIC or AVIF of more pixels, no JPEG is made (TooManyPixels); 0 = no limit.
    std::uint64_t maxPixels = 0;
};

// The public copies of the originals, each made once, on its first request: in memory for photos kept in
// memory, or as files in a directory beside the photo files. A copy is written under a name of its own
// (process and thread) and renamed into place, so processes sharing the directory never see a part of
// one; requests for the same photo in one process wait for the one that makes it.
//
// The copy of a JPEG, PNG or WebP is the upload less its private metadata (see above), under "<id>". That
// of a HEIC or AVIF is a full-size JPEG made from it (fullSizeJpeg), upright, with its colour profile and
// no other metadata, under "<id>"; with keepMetadata it keeps the Exif and goes under
// "<id>-with-metadata", so that a service started later without keepMetadata never serves it.
class PublicOriginals {
public:
    // The copy of a photo kept in memory; nullptr when the upload itself may be served.
    std::shared_ptr<const std::string> inMemory(const std::string& photoId, std::string_view upload,
                                                PublicCopyRules rules = {});
    // The path of the copy of a photo file, made in directory; "" when the file itself may be served.
    std::string onDisk(const std::string& photoId, const std::string& upload, const std::string& directory,
                       PublicCopyRules rules = {});
    // Deletes the copies of a photo whose record and file are gone, once a copy under way has finished.
    void remove(const std::string& photoId, const std::string& directory);

private:
    struct Entry {
        std::mutex mutex;
        bool known = false; // whether the photo was looked at already
        std::shared_ptr<const std::string> bytes;
        std::string path;
    };
    std::shared_ptr<Entry> entryFor(const std::string& name);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

} // namespace photoservice
