#include "photo_files.h"

#include "atom_api.h"
#include "media_type.h"
#include "placeholder_jpeg.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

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

} // namespace

// The images behind the links of a photo's entry, also with ".jpg" added: "orig" is the uploaded file
// as it came, with its real media type; every other size is a JPEG rendition, made on first request.
// Both never change under their address, so they are marked immutable, with a validator made of the
// photo's id, its upload time, the size and the bytes served.
Reply PhotoFiles::image(const std::string& login, const std::string& requestedId, std::string size) {
    if (size.size() > 4 && size.compare(size.size() - 4, 4, ".jpg") == 0)
        size.resize(size.size() - 4);
    if (!isKnownSize(size) || !isCanonicalPhotoId(requestedId))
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
        return Reply::text(422, "the picture has more than " + std::to_string(service_.options.maxPixels) +
                                    " pixels, the most this service decodes");
    } catch (const std::exception&) {
        return Reply::text(500, "the image could not be decoded");
    }
}

// The original as uploaded, less its location, its owner's and author's names, the camera's serial numbers
// and the maker note (see metadata.h); with keepMetadata, byte for byte. The record's own file or bytes
// stay as they came.
Reply PhotoFiles::original(const PhotoRecord& p, const std::string& id) const {
    Reply reply;
    const bool keepAll = service_.options.keepMetadata;
    if (service_.options.keepPhotoBytes) {
        try {
            const auto clean = keepAll ? nullptr : service_.publicOriginals.inMemory(id, p.photo.bytes);
            reply.body = clean ? *clean : p.photo.bytes;
        } catch (const std::exception&) {
            return Reply::text(500, "the photo's location and owner could not be removed");
        }
    } else {
        reply.filePath = service_.photoFile(id);
        if (!keepAll) {
            try {
                const std::string clean =
                    service_.publicOriginals.onDisk(id, reply.filePath, service_.publicOriginalsDir());
                if (!clean.empty())
                    reply.filePath = clean;
            } catch (const std::exception&) {
                return Reply::text(500, "the photo's location and owner could not be removed");
            }
        }
        std::error_code ec;
        reply.fileSize = static_cast<std::size_t>(fs::file_size(reply.filePath, ec));
        if (ec)
            return Reply::text(500, "the photo could not be read");
    }
    std::string head = reply.body.substr(0, kSniffBytes);
    if (!reply.filePath.empty()) {
        std::ifstream in(reply.filePath, std::ios::binary);
        head.resize(kSniffBytes);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    }
    const ImageFormat format = sniffImage(head);
    reply.contentType = mediaType(format);
    reply.headers.emplace_back("Content-Disposition",
                               "inline; filename=\"" + id + "." + fileExtension(format) + "\"");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return reply;
}

} // namespace photoservice
