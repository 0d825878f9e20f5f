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

} // namespace

// The images behind the links of a photo's entry, also with ".jpg" added: "orig" is the uploaded file
// as it came, with its real media type; every other size is a JPEG rendition, made on first request.
Reply PhotoFiles::image(const std::string& login, const std::string& id, std::string size) {
    if (size.size() > 4 && size.compare(size.size() - 4, 4, ".jpg") == 0)
        size.resize(size.size() - 4);
    if (!isKnownSize(size) || !isPhotoId(id))
        return Reply::text(404, "no such image");
    const auto p = service_.store->photo(login, id);
    if (!p)
        return Reply::text(404, "no such image");
    if (!service_.options.keepPhotoBytes && service_.options.dataDir.empty()) {
        // Nothing of the upload was kept; every link still gives a small valid JPEG.
        Reply reply;
        reply.contentType = "image/jpeg";
        reply.body.assign(reinterpret_cast<const char*>(kPlaceholderJpeg), sizeof kPlaceholderJpeg);
        return reply;
    }
    const int index = renditionIndex(size);
    if (index < 0)
        return original(*p, id);
    const auto source = [&] {
        if (!service_.options.keepPhotoBytes)
            return ImageSource{service_.photoFile(id), {}};
        return ImageSource{{}, p->photo.bytes};
    };
    Reply reply;
    reply.contentType = "image/jpeg";
    try {
        RenditionStore::Image rendition = service_.renditions.get(id, index, source);
        if (rendition.path.empty()) {
            reply.body = std::move(rendition.bytes);
            return reply;
        }
        std::error_code ec;
        reply.fileSize = static_cast<std::size_t>(fs::file_size(rendition.path, ec));
        if (ec)
            return Reply::text(500, "the rendition could not be read");
        reply.filePath = rendition.path;
        return reply;
    } catch (const std::exception&) {
        return Reply::text(500, "the image could not be decoded");
    }
}

Reply PhotoFiles::original(const PhotoRecord& p, const std::string& id) const {
    Reply reply;
    if (service_.options.keepPhotoBytes) {
        reply.body = p.photo.bytes;
    } else {
        reply.filePath = service_.photoFile(id);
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
