#include "photo_files.h"

#include "atom_api.h"
#include "media_type.h"
#include "placeholder_jpeg.h"

#include <algorithm>
#include <filesystem>

namespace photoservice {

namespace fs = std::filesystem;

namespace {

bool isKnownSize(const std::string& size) {
    return std::find(kSizes.begin(), kSizes.end(), size) != kSizes.end();
}

// The small JPEG given for a photo whose bytes are gone: it carries no validators, so nothing caches it in
// place of the photo once the file is back.
Reply placeholder() {
    Reply reply;
    reply.contentType = "image/jpeg";
    reply.body.assign(reinterpret_cast<const char*>(kPlaceholderJpeg), sizeof kPlaceholderJpeg);
    return reply;
}

// Thrown by a rendition's source when the photo's file is missing.
struct MissingFile {};

// The media type of a served original, and the name a browser saves it under, with the nosniff that
// keeps a browser to that type.
void describeOriginal(Reply& reply, const std::string& id, ImageFormat format) {
    reply.contentType = mediaType(format);
    reply.headers.emplace_back("Content-Disposition",
                               "inline; filename=\"" + id + "." + fileExtension(format) + "\"");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

Reply tooManyPixels(std::uint64_t maxPixels) {
    return Reply::text(422, "the picture has more than " + std::to_string(maxPixels) +
                                " pixels, the most this service decodes");
}

} // namespace

// The images behind the links of a photo's entry, also with ".jpg" added: "orig" is the uploaded file
// with its real media type (a HEIC or AVIF as a JPEG made from it); every other size is a JPEG
// rendition, made on first request.
// Both never change under their address, so they are marked immutable, with a validator made of the
// photo's id, its upload time, the size and the bytes served.
Reply PhotoFiles::image(const std::string& login, const std::string& requestedId, std::string size) {
    if (size.size() > 4 && size.compare(size.size() - 4, 4, ".jpg") == 0)
        size.resize(size.size() - 4);
    if (!isKnownSize(size) || !isPhotoId(requestedId))
        return Reply::text(404, "no such image");
    const auto p = service_.store->photo(login, requestedId);
    if (!p)
        return Reply::text(404, "no such image");
    const std::string& id = p->photo.id;
    const bool onDisk = !service_.options.keepPhotoBytes;
    // Nothing of the upload was kept, or its file is gone (a backup restored without it): every link
    // still gives a small valid JPEG.
    if (onDisk && service_.options.dataDir.empty())
        return placeholder();
    const auto validated = [&](Reply reply) {
        if (reply.status != 200)
            return reply;
        reply.etag = id + "-" + std::to_string(p->created) + "-" + size + "-" + std::to_string(reply.size()) +
                     (size == "orig" && service_.options.keepMetadata ? "-k" : "");
        reply.lastModified = p->created;
        reply.immutable = true;
        return reply;
    };
    const int index = renditionIndex(size);
    if (index < 0) {
        std::error_code ec;
        if (onDisk && !fs::exists(service_.photoFile(id), ec))
            return placeholder();
        return validated(original(*p, id));
    }
    const auto source = [&] {
        if (!onDisk)
            return ImageSource{{}, p->photo.bytes};
        ImageSource file{service_.photoFile(id), {}};
        std::error_code ec;
        if (!fs::exists(file.path, ec))
            throw MissingFile{};
        return file;
    };
    Reply reply;
    reply.contentType = "image/jpeg";
    try {
        RenditionStore::Image rendition =
            service_.renditions.get(id, index, source, service_.options.maxPixels);
        if (rendition.path.empty()) {
            reply.body = std::move(rendition.bytes);
            return validated(std::move(reply));
        }
        std::error_code ec;
        reply.fileSize = static_cast<std::size_t>(fs::file_size(rendition.path, ec));
        if (ec)
            return Reply::text(500, "the rendition could not be read");
        reply.filePath = rendition.path;
        return validated(std::move(reply));
    } catch (const MissingFile&) {
        return placeholder();
    } catch (const TooManyPixels&) {
        return tooManyPixels(service_.options.maxPixels);
    } catch (const std::exception&) {
        return Reply::text(500, "the image could not be decoded");
    }
}

// The original as uploaded, less its location, its owner's and author's names, the camera's serial numbers
// and the maker note (see metadata.h); with keepMetadata, byte for byte. A HEIC or AVIF, which many
// browsers cannot show and whose metadata exiv2 cannot rewrite, is served as a full-size JPEG made from
// it, with only its colour profile; keepMetadata keeps its Exif in that JPEG. The record's own file or
// bytes stay as they came.
Reply PhotoFiles::original(const PhotoRecord& p, const std::string& id) const {
    Reply reply;
    const PublicCopyRules rules{service_.options.keepMetadata, service_.options.maxPixels};
    const bool inMemory = service_.options.keepPhotoBytes;
    const std::string upload = inMemory ? std::string() : service_.photoFile(id);
    const ImageFormat uploaded = inMemory ? sniffImage(std::string_view(p.photo.bytes).substr(0, kSniffBytes))
                                          : sniffImageFile(upload);
    try {
        if (inMemory) {
            const auto copy = service_.publicOriginals.inMemory(id, p.photo.bytes, rules);
            reply.body = copy ? *copy : p.photo.bytes;
        } else {
            const std::string copy =
                service_.publicOriginals.onDisk(id, upload, service_.publicOriginalsDir(), rules);
            reply.filePath = copy.empty() ? upload : copy;
        }
    } catch (const TooManyPixels&) {
        return tooManyPixels(rules.maxPixels);
    } catch (const std::exception&) {
        return Reply::text(500, isHeif(uploaded) ? "the photo could not be made into a JPEG"
                                                 : "the photo's location and owner could not be removed");
    }
    if (!inMemory) {
        std::error_code ec;
        reply.fileSize = static_cast<std::size_t>(fs::file_size(reply.filePath, ec));
        if (ec)
            return Reply::text(500, "the photo could not be read");
    }
    describeOriginal(reply, id, isHeif(uploaded) ? ImageFormat::Jpeg : uploaded);
    return reply;
}

// The file exactly as its owner uploaded it, also a HEIC or AVIF, with its real media type. It is for the
// owner alone, so nothing on the way keeps it.
Reply PhotoFiles::ownersOriginal(const PhotoRecord& p) const {
    const std::string& id = p.photo.id;
    Reply reply;
    ImageFormat format = ImageFormat::Unknown;
    if (service_.options.keepPhotoBytes) {
        reply.body = p.photo.bytes;
        format = sniffImage(std::string_view(reply.body).substr(0, kSniffBytes));
    } else {
        if (service_.options.dataDir.empty())
            return Reply::text(404, "the photo's file is not kept");
        reply.filePath = service_.photoFile(id);
        std::error_code ec;
        reply.fileSize = static_cast<std::size_t>(fs::file_size(reply.filePath, ec));
        if (ec)
            return Reply::text(404, "the photo's file is gone");
        format = sniffImageFile(reply.filePath);
    }
    describeOriginal(reply, id, format);
    reply.headers.emplace_back("Cache-Control", "private, no-store");
    return reply;
}

Reply PhotoFiles::ownersFile(const Request& r, const std::string& id) const {
    const auto owner = service_.accounts->signedIn(pageRequestOf(r, {}));
    if (!owner) {
        Reply reply = Reply::text(303, "sign in first");
        reply.headers.emplace_back("Location", "/signin?next=%2Fmy");
        return reply;
    }
    const auto p = isPhotoId(id) ? service_.store->photo(owner->login, id) : std::nullopt;
    if (!p)
        return Reply::text(404, "no such photo");
    return ownersOriginal(*p);
}

} // namespace photoservice
