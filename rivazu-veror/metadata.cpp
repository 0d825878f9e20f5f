#include "metadata.h"

#include "media_type.h"
#include "renditions.h"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

namespace photoservice {

namespace fs = std::filesystem;

namespace {

// The XMP toolkit registers the namespaces it meets in a packet in a table of its own; this lock, handed
// to it once, serialises that between the request threads.
std::recursive_mutex xmpRegistry;

void lockXmpRegistry(void*, bool lock) {
    if (lock)
        xmpRegistry.lock();
    else
        xmpRegistry.unlock();
}

bool isRewritable(int type) {
    return type == Exiv2::ImageType::jpeg || type == Exiv2::ImageType::png || type == Exiv2::ImageType::webp;
}

// The file's type as exiv2 sees it; exiv2 throws for a file shorter than any signature, which is simply
// no type it can rewrite.
template <typename... Source> int typeOf(const Source&... source) {
    try {
        return Exiv2::ImageFactory::getType(source...);
    } catch (const Exiv2::AnyError&) {
        return Exiv2::ImageType::none;
    }
}

// Exif tags that name a person or identify the camera, in whichever IFD they stand. 0xa437 and 0xa438 are
// the photographer and the image editor, which exiv2 0.27 does not name yet.
bool isPrivateExif(const Exiv2::Exifdatum& d) {
    static const std::set<std::string> names = {"Artist",           "Copyright",
                                                "CameraOwnerName",  "BodySerialNumber",
                                                "LensSerialNumber", "CameraSerialNumber",
                                                "XPAuthor",         "HostComputer",
                                                "MakerNote",        "GPSTag"};
    const std::string group = d.groupName();
    if (group == "GPSInfo" || group == "MakerNote" || Exiv2::ExifTags::isMakerGroup(group))
        return true;
    if (group == "Photo" && (d.tag() == 0xa437 || d.tag() == 0xa438))
        return true;
    return names.count(d.tagName()) != 0;
}

// IPTC: where (location code and name, city, sub-location, province or state, country) and who (by-line
// and its title, credit, source, copyright notice, contact, caption writer).
bool isPrivateIptc(const Exiv2::Iptcdatum& d) {
    static const std::set<std::string> names = {"LocationCode",  "LocationName", "City",        "SubLocation",
                                                "ProvinceState", "CountryCode",  "CountryName", "Byline",
                                                "BylineTitle",   "Credit",       "Source",      "Copyright",
                                                "Contact",       "Writer"};
    return d.groupName() == "Application2" && names.count(d.tagName()) != 0;
}

// XMP properties by namespace; a structure or an array goes as a whole (its fields' keys continue with
// "/" or "[").
bool isPrivateXmp(const Exiv2::Xmpdatum& d) {
    static const std::set<std::pair<std::string, std::string>> properties = {
        {"http://ns.adobe.com/tiff/1.0/", "Artist"},
        {"http://ns.adobe.com/tiff/1.0/", "Copyright"},
        {"http://ns.adobe.com/exif/1.0/aux/", "SerialNumber"},
        {"http://ns.adobe.com/exif/1.0/aux/", "LensSerialNumber"},
        {"http://ns.adobe.com/exif/1.0/aux/", "OwnerName"},
        {"http://cipa.jp/exif/1.0/", "CameraOwnerName"},
        {"http://cipa.jp/exif/1.0/", "BodySerialNumber"},
        {"http://cipa.jp/exif/1.0/", "LensSerialNumber"},
        {"http://cipa.jp/exif/1.0/", "Photographer"},
        {"http://cipa.jp/exif/1.0/", "ImageEditor"},
        {"http://ns.adobe.com/photoshop/1.0/", "City"},
        {"http://ns.adobe.com/photoshop/1.0/", "State"},
        {"http://ns.adobe.com/photoshop/1.0/", "Country"},
        {"http://ns.adobe.com/photoshop/1.0/", "AuthorsPosition"},
        {"http://ns.adobe.com/photoshop/1.0/", "CaptionWriter"},
        {"http://ns.adobe.com/photoshop/1.0/", "Credit"},
        {"http://ns.adobe.com/photoshop/1.0/", "Source"},
        {"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", "Location"},
        {"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", "CountryCode"},
        {"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", "CreatorContactInfo"},
        {"http://iptc.org/std/Iptc4xmpExt/2008-02-29/", "LocationCreated"},
        {"http://iptc.org/std/Iptc4xmpExt/2008-02-29/", "LocationShown"},
        {"http://iptc.org/std/Iptc4xmpExt/2008-02-29/", "PersonInImage"},
        {"http://iptc.org/std/Iptc4xmpExt/2008-02-29/", "PersonInImageWDetails"},
        {"http://iptc.org/std/Iptc4xmpExt/2008-02-29/", "Contributor"},
        {"http://purl.org/dc/elements/1.1/", "creator"},
        {"http://purl.org/dc/elements/1.1/", "contributor"},
        {"http://purl.org/dc/elements/1.1/", "rights"},
        {"http://ns.adobe.com/xap/1.0/", "Author"},
        {"http://ns.adobe.com/xap/1.0/rights/", "Owner"},
        {"http://ns.useplus.org/ldf/xmp/1.0/", "CopyrightOwner"},
        {"http://ns.useplus.org/ldf/xmp/1.0/", "ImageCreator"},
        {"http://ns.useplus.org/ldf/xmp/1.0/", "ImageSupplier"},
        {"http://ns.useplus.org/ldf/xmp/1.0/", "Licensee"},
        {"http://ns.useplus.org/ldf/xmp/1.0/", "Licensor"},
        {"http://ns.useplus.org/ldf/xmp/1.0/", "EndUser"},
        // Named faces.
        {"http://www.metadataworkinggroup.com/schemas/regions/", "Regions"},
        {"http://ns.microsoft.com/photo/1.2/", "RegionInfo"},
    };
    const std::string path = d.tagName();
    const std::string property = path.substr(0, path.find_first_of("/["));
    const std::string ns = Exiv2::XmpProperties::ns(d.groupName());
    // Every GPS property of the Exif schemas: position, altitude, direction, time, the processing method.
    if ((ns == "http://ns.adobe.com/exif/1.0/" || ns == "http://cipa.jp/exif/1.0/") &&
        property.compare(0, 3, "GPS") == 0)
        return true;
    return properties.count({ns, property}) != 0;
}

template <typename Data, typename Predicate> std::size_t eraseIf(Data& data, Predicate isPrivate) {
    std::size_t erased = 0;
    for (auto it = data.begin(); it != data.end();) {
        if (isPrivate(*it)) {
            it = data.erase(it);
            ++erased;
        } else {
            ++it;
        }
    }
    return erased;
}

template <typename Data, typename Predicate> bool anyOf(const Data& data, Predicate isPrivate) {
    return std::any_of(data.begin(), data.end(), isPrivate);
}

bool carriesPrivate(Exiv2::Image& image) {
    return anyOf(image.exifData(), isPrivateExif) || anyOf(image.iptcData(), isPrivateIptc) ||
           anyOf(image.xmpData(), isPrivateXmp);
}

void erasePrivate(Exiv2::Image& image) {
    eraseIf(image.exifData(), isPrivateExif);
    eraseIf(image.iptcData(), isPrivateIptc);
    eraseIf(image.xmpData(), isPrivateXmp);
    // exiv2's WebP writer encodes the XMP properties into a new packet only when some are left, and
    // otherwise writes the packet it read: with every property gone, the packet goes too.
    if (image.xmpData().empty())
        image.clearXmpPacket();
}

// Runs work with exiv2 started, turning whatever exiv2 throws into MetadataError.
template <typename Work> auto guarded(Work work) -> decltype(work()) {
    try {
        startMetadataLibrary();
        return work();
    } catch (const MetadataError&) {
        throw;
    } catch (const Exiv2::AnyError& e) {
        throw MetadataError(std::string("exiv2: ") + e.what());
    } catch (const std::exception& e) {
        throw MetadataError(e.what());
    }
}

// exiv2 0.27 hands its images over in the deprecated std::auto_ptr; they move into a unique_ptr at once.
using ImagePtr = std::unique_ptr<Exiv2::Image>;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
ImagePtr openBytes(std::string_view bytes) {
    return ImagePtr(Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                              static_cast<long>(bytes.size()))
                        .release());
}

ImagePtr openFile(const std::string& path) {
    return ImagePtr(Exiv2::ImageFactory::open(path, false).release());
}
#pragma GCC diagnostic pop

// A rewritten image is read once more: exiv2 leaves blocks it cannot rewrite in place, and the copy is
// served only when none of them turned out to hold what was removed.
void checkClean(Exiv2::Image& rewritten) {
    rewritten.readMetadata();
    if (carriesPrivate(rewritten))
        throw MetadataError("the private metadata could not be removed from the image");
}

// The bytes of an image that exiv2 has rewritten in memory.
std::string bytesOf(Exiv2::Image& image) {
    Exiv2::BasicIo& io = image.io();
    if (io.open() != 0)
        throw MetadataError("cannot read the rewritten image");
    const Exiv2::DataBuf written = io.read(io.size());
    io.close();
    return std::string(reinterpret_cast<const char*>(written.pData_),
                       static_cast<std::size_t>(written.size_));
}

// The name of a photo's copy, in memory and on disk: one with metadata is never taken for a clean one.
std::string copyName(const std::string& photoId, bool withMetadata) {
    return withMetadata ? photoId + "-with-metadata" : photoId;
}

// The public copy of a HEIC or AVIF: a JPEG made from it, cleaned unless the metadata is to be kept.
std::string jpegCopy(const ImageSource& source, PublicCopyRules rules) {
    const std::string jpeg = fullSizeJpeg(source, rules.keepMetadata, rules.maxPixels);
    return rules.keepMetadata ? jpeg : withOnlyColourProfile(jpeg);
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw MetadataError("cannot write " + path.string());
}

} // namespace

// exiv2 is used from many request threads; only its XMP toolkit needs starting, and that start itself is
// not thread-safe. A failed start is tried again on the next call.
void startMetadataLibrary() {
    static std::once_flag started;
    std::call_once(started, [] {
        // Damaged metadata is common in uploads; what matters is whether reading and writing succeed,
        // which the exceptions tell, not exiv2's warnings on standard error.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        if (!Exiv2::XmpParser::initialize(lockXmpRegistry, nullptr))
            throw MetadataError("cannot start the XMP toolkit");
    });
}

std::optional<std::string> withoutPrivateMetadata(std::string_view bytes) {
    return guarded([&]() -> std::optional<std::string> {
        const auto* data = reinterpret_cast<const Exiv2::byte*>(bytes.data());
        if (!isRewritable(typeOf(data, static_cast<long>(bytes.size()))))
            return std::nullopt;
        ImagePtr image = openBytes(bytes);
        image->readMetadata();
        if (!carriesPrivate(*image))
            return std::nullopt;
        erasePrivate(*image);
        image->writeMetadata();
        std::string clean = bytesOf(*image);
        checkClean(*openBytes(clean));
        return clean;
    });
}

std::string withOnlyColourProfile(std::string_view jpeg) {
    return guarded([&] {
        if (typeOf(reinterpret_cast<const Exiv2::byte*>(jpeg.data()), static_cast<long>(jpeg.size())) !=
            Exiv2::ImageType::jpeg)
            throw MetadataError("not a JPEG");
        ImagePtr image = openBytes(jpeg);
        image->readMetadata(); // the colour profile, which writeMetadata writes back
        image->clearExifData();
        image->clearIptcData();
        image->clearXmpData();
        image->clearComment();
        image->writeMetadata();
        std::string clean = bytesOf(*image);
        const ImagePtr reread = openBytes(clean);
        reread->readMetadata();
        if (!reread->exifData().empty() || !reread->iptcData().empty() || !reread->xmpData().empty() ||
            !reread->comment().empty())
            throw MetadataError("the metadata could not be removed from the JPEG");
        return clean;
    });
}

bool copyWithoutPrivateMetadata(const std::string& source, const std::string& target) {
    return guarded([&] {
        if (!isRewritable(typeOf(source)))
            return false;
        {
            ImagePtr image = openFile(source);
            image->readMetadata();
            if (!carriesPrivate(*image))
                return false;
        }
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        {
            ImagePtr image = openFile(target);
            image->readMetadata();
            erasePrivate(*image);
            image->writeMetadata();
        }
        checkClean(*openFile(target));
        return true;
    });
}

std::shared_ptr<PublicOriginals::Entry> PublicOriginals::entryFor(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[name];
    if (!entry)
        entry = std::make_shared<Entry>();
    return entry;
}

void PublicOriginals::remove(const std::string& photoId, const std::string& directory) {
    for (const bool withMetadata : {false, true}) {
        const std::string name = copyName(photoId, withMetadata);
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            if (const auto it = entries_.find(name); it != entries_.end()) {
                entry = it->second;
                entries_.erase(it);
            }
        }
        std::unique_lock<std::mutex> copying;
        if (entry)
            copying = std::unique_lock(entry->mutex);
        if (!directory.empty()) {
            std::error_code ec;
            fs::remove(fs::path(directory) / name, ec);
        }
        if (entry) {
            entry->known = false;
            entry->bytes.reset();
            entry->path.clear();
        }
    }
}

std::shared_ptr<const std::string> PublicOriginals::inMemory(const std::string& photoId,
                                                             std::string_view upload, PublicCopyRules rules) {
    const bool heif = isHeif(sniffImage(upload.substr(0, kSniffBytes)));
    if (rules.keepMetadata && !heif)
        return nullptr;
    const std::shared_ptr<Entry> entry = entryFor(copyName(photoId, rules.keepMetadata));
    std::lock_guard lock(entry->mutex);
    if (!entry->known) {
        if (heif)
            entry->bytes = std::make_shared<const std::string>(jpegCopy(ImageSource{{}, upload}, rules));
        else if (auto clean = withoutPrivateMetadata(upload))
            entry->bytes = std::make_shared<const std::string>(std::move(*clean));
        entry->known = true;
    }
    return entry->bytes;
}

std::string PublicOriginals::onDisk(const std::string& photoId, const std::string& upload,
                                    const std::string& directory, PublicCopyRules rules) {
    const bool heif = isHeif(sniffImageFile(upload));
    if (rules.keepMetadata && !heif)
        return std::string();
    const std::string name = copyName(photoId, rules.keepMetadata);
    const std::shared_ptr<Entry> entry = entryFor(name);
    std::lock_guard lock(entry->mutex);
    if (entry->known)
        return entry->path;
    const fs::path finalPath = fs::path(directory) / name;
    std::error_code ec;
    if (fs::exists(finalPath, ec)) { // made by another process or an earlier run
        entry->path = finalPath.string();
        entry->known = true;
        return entry->path;
    }
    fs::create_directories(directory, ec);
    if (ec)
        throw MetadataError("cannot create " + directory + ": " + ec.message());
    static std::atomic<unsigned> serial{0};
    const fs::path temporary = fs::path(directory) / ("." + name + "." + std::to_string(::getpid()) + "-" +
                                                      std::to_string(serial.fetch_add(1)) + ".part");
    try {
        if (heif) {
            writeFile(temporary, jpegCopy(ImageSource{upload, {}}, rules));
        } else if (!copyWithoutPrivateMetadata(upload, temporary.string())) {
            entry->known = true;
            return std::string();
        }
        // Synced before the rename, so that a crash never leaves a name on a file without its bytes.
        const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!synced)
            throw MetadataError("cannot sync " + temporary.string());
        fs::rename(temporary, finalPath);
    } catch (...) {
        fs::remove(temporary, ec);
        throw;
    }
    entry->path = finalPath.string();
    entry->known = true;
    return entry->path;
}

} // namespace photoservice
