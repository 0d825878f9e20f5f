#include "uploads.h"

#include "atom_api.h"
#include "media_type.h"
#include "multipart_stream.h"
#include "renditions.h"
#include "web_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

namespace photoservice {

namespace fs = std::filesystem;

namespace {

// Receives the bytes of an uploaded image: counts them, keeps them in memory when asked, and writes them to
// a temporary file when the service keeps its data on disk. keep() makes the file durable and moves it to
// its final name; a sink destroyed before commit() removes its file, so a failed upload leaves nothing.
//
// From its creation until the record is committed (or the file removed) the sink holds an exclusive flock
// on the file, under its temporary and then its final name: the start-up sweep of another process sharing
// the folder sees the lock and leaves the file alone. The kernel drops the lock when the process dies, so
// what a killed process left behind is swept.
class ImageSink {
public:
    ImageSink(bool keepBytes, std::string filePath) : keep_(keepBytes), path_(std::move(filePath)) {}
    ~ImageSink() {
        // Removed while still locked, so no sweep can take the name for a leftover in between.
        if (!kept_ && !path_.empty() && fd_ >= 0)
            ::unlink(path_.c_str());
        if (fd_ >= 0)
            ::close(fd_);
    }
    ImageSink(const ImageSink&) = delete;
    ImageSink& operator=(const ImageSink&) = delete;

    bool write(const char* data, std::size_t size) {
        if (head_.size() < kSniffBytes)
            head_.append(data, std::min(size, kSniffBytes - head_.size()));
        size_ += size;
        if (keep_)
            bytes_.append(data, size);
        if (path_.empty())
            return true;
        if (!open())
            return false;
        while (size > 0) {
            const auto n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Flushes the file to the disk (creating it for an empty image); false when it could not be written.
    // The file stays open, and locked, until commit().
    bool finish() {
        if (path_.empty())
            return true;
        return open() && ::fsync(fd_) == 0;
    }

    // Renames the finished file to its final name and makes the rename durable.
    bool keep(const std::string& finalPath) {
        if (path_.empty())
            return true;
        if (::rename(path_.c_str(), finalPath.c_str()) != 0)
            return false;
        path_ = finalPath;
        const int dir = ::open(fs::path(finalPath).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0)
            ::close(dir);
        return synced;
    }
    // The record is stored: the file stays, and its lock goes. Without this the destructor removes it.
    void commit() {
        kept_ = true;
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

    std::size_t size() const { return size_; }
    const std::string& head() const { return head_; }
    std::string& bytes() { return bytes_; }
    const std::string& path() const { return path_; } // "" when the bytes are not written to a file

private:
    bool open() {
        if (fd_ >= 0)
            return true;
        if (lost_)
            return false;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        // A sweep that locked the file in the instant before this lock may have removed it: the upload
        // then fails rather than write into a file nobody can reach.
        struct stat st {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            lost_ = true;
            return false;
        }
        fd_ = fd;
        return true;
    }

    bool keep_;
    std::string path_;
    int fd_ = -1;
    bool lost_ = false; // the file could not be created and locked
    std::string bytes_;
    std::string head_; // the first kSniffBytes bytes, which tell the image format
    std::size_t size_ = 0;
    bool kept_ = false;
};

// Whether libvips can read the image's header, when the service kept the bytes to read.
bool readableImage(const ServiceState& service, ImageSink& sink) {
    if (!sink.path().empty())
        return isReadableImage(ImageSource{sink.path(), {}});
    return !service.options.keepPhotoBytes || isReadableImage(ImageSource{{}, sink.bytes()});
}

// The picture's size from its header; nullopt when the service kept no bytes to read it from.
std::optional<ImageHeader> pictureSize(const ServiceState& service, ImageSink& sink) {
    if (!sink.path().empty())
        return readImageHeader(ImageSource{sink.path(), {}});
    if (!service.options.keepPhotoBytes)
        return std::nullopt;
    return readImageHeader(ImageSource{{}, sink.bytes()});
}

// The requests whose body the service reads, with the login they belong to and the most they may carry.
struct BodyRoute {
    std::string login;
    std::size_t limit = 0;
    bool photo = false; // a photo upload, which counts against the account's quota
};
std::optional<BodyRoute> bodyRoute(const ServiceState& service, const Request& r) {
    if (r.method != "POST")
        return std::nullopt;
    auto seg = split(r.path, '/');
    if (!seg.empty() && seg.back().empty())
        seg.pop_back();
    if (seg.size() == 5 && seg[1] == "api" && seg[2] == "users" && seg[4] == "albums")
        return BodyRoute{seg[3], kMaxEntryBody, false};
    if (seg.size() == 7 && seg[1] == "api" && seg[2] == "users" && seg[4] == "album" && seg[6] == "photos")
        return BodyRoute{seg[3], service.options.maxPhotoSize, true};
    return std::nullopt;
}

// What the account may still store, and the refusal of an upload that would need more.
std::uint64_t quotaLeft(const ServiceState& service, const std::string& login) {
    const std::uint64_t stored = service.store->storedBytes(login);
    return stored >= service.options.quotaBytes ? 0 : service.options.quotaBytes - stored;
}
Reply overQuota(const ServiceState& service, const std::string& login) {
    return Reply::text(413, "the upload would take the account \"" + login + "\" over its storage quota of " +
                                std::to_string(service.options.quotaBytes) + " bytes; " +
                                std::to_string(quotaLeft(service, login)) + " bytes are left");
}

} // namespace

Reply Uploads::upload(const Request& r, Body& body, const std::string& login, const std::string& number,
                      const std::string& base) {
    if (auto refused = service_.checkOwner(r, login))
        return *refused;
    if (!service_.store->album(login, number))
        return Reply::text(404, "no such album");
    // Random, so that processes sharing the directory never pick the same name.
    const std::string temporary =
        service_.options.dataDir.empty()
            ? std::string()
            : (service_.photoDir() / ("upload-" + randomToken() + ".part")).string();
    ImageSink sink(service_.options.keepPhotoBytes, temporary);
    Photo photo;
    // A body without a declared length is held to the same limits while it arrives: the largest photo and
    // what the account's quota leaves.
    std::uint64_t arrived = 0;
    const std::uint64_t quotaLeftAtStart = quotaLeft(service_, login);
    bool overQuotaWhileArriving = false;
    const auto tooLarge = [&](std::size_t size) {
        arrived += size;
        overQuotaWhileArriving = overQuotaWhileArriving || arrived > quotaLeftAtStart;
        return arrived > service_.options.maxPhotoSize || overQuotaWhileArriving;
    };
    // Why reading the body ended without a photo to keep, in the order a client most needs to hear it.
    const auto readFailure = [&](bool received, bool storageFailed) -> std::optional<Reply> {
        if (arrived > service_.options.maxPhotoSize)
            return Reply::text(413, "the photo is larger than " +
                                        std::to_string(service_.options.maxPhotoSize) + " bytes");
        if (overQuotaWhileArriving)
            return overQuota(service_, login);
        if (!received)
            return Reply::text(400, "the upload was cut short");
        if (storageFailed)
            return Reply::text(500, "the photo could not be stored");
        return std::nullopt;
    };
    const std::string contentType = r.header("Content-Type");
    if (startsWithNoCase(contentType, "multipart/form-data")) {
        const std::string boundary = MultipartStream::boundaryOf(contentType);
        if (boundary.empty())
            return Reply::text(400, "multipart body without a boundary");
        enum { Before, Inside, After } image = Before;
        MultipartStream parts(
            boundary,
            [&](const MultipartStream::Part& part) {
                if (image == Inside)
                    image = After;
                if (image == Before && part.name == "image") {
                    image = Inside;
                    photo.filename = part.filename;
                    photo.contentType = part.contentType;
                    photo.partHeaders = part.rawHeaders;
                }
                return true;
            },
            [&](const char* data, std::size_t size) { return image != Inside || sink.write(data, size); });
        bool storageFailed = false;
        const bool received = body.read([&](const char* data, std::size_t size) {
            if (tooLarge(size))
                return false;
            if (!parts.feed(data, size))
                storageFailed = parts.error() == "part refused";
            return true; // keep reading so the connection stays in step; the result is checked below
        });
        if (auto failed = readFailure(received, storageFailed))
            return *failed;
        if (!parts.complete())
            return Reply::text(400, "malformed multipart body" +
                                        (parts.error().empty() ? std::string() : ": " + parts.error()));
        if (image == Before)
            return Reply::text(400, "the form has no \"image\" field");
    } else if (startsWithNoCase(contentType, "image/")) {
        photo.contentType = contentType;
        photo.filename = r.hasHeader("Slug") ? percentDecode(r.header("Slug"), false) : "image";
        bool storageFailed = false;
        const bool received = body.read([&](const char* data, std::size_t size) {
            if (tooLarge(size))
                return false;
            if (!storageFailed && !sink.write(data, size))
                storageFailed = true;
            return true;
        });
        if (auto failed = readFailure(received, storageFailed))
            return *failed;
    } else {
        return Reply::text(415, "a multipart/form-data form or an image is expected");
    }
    if (!sink.finish())
        return Reply::text(500, "the photo could not be stored");
    if (sniffImage(sink.head()) == ImageFormat::Unknown || !readableImage(service_, sink))
        return Reply::text(415, "the file is not a JPEG, PNG, GIF or BMP image");
    // Decoding costs time and memory in proportion to the pixels, which a small file can claim by the
    // billion; the header tells them before anything is decoded.
    if (const auto picture = pictureSize(service_, sink);
        picture && picture->pixels() > service_.options.maxPixels)
        return Reply::text(422, "the picture is " + std::to_string(picture->width) + " x " +
                                    std::to_string(picture->height) + " pixels; this service takes at most " +
                                    std::to_string(service_.options.maxPixels) + " pixels");

    // The file is durable under its final name before the record is committed, and the 201 goes out
    // only after both. A crash in between leaves a file without a record, which the next start removes.
    PhotoRecord stored;
    stored.photo = std::move(photo);
    stored.photo.id = service_.store->reservePhotoId();
    stored.photo.size = sink.size();
    stored.photo.bytes = std::move(sink.bytes());
    stored.login = login;
    stored.albumNumber = number;
    stored.created = nowSeconds();
    if (!temporary.empty() && !sink.keep(service_.photoFile(stored.photo.id)))
        return Reply::text(500, "the photo could not be stored");
    if (!service_.store->addPhoto(stored))
        return Reply::text(404, "no such album");
    sink.commit();
    Reply reply;
    reply.status = 201;
    reply.contentType = "application/atom+xml; charset=utf-8; type=entry";
    reply.headers.emplace_back("Location", base + "/api/users/" + login + "/photo/" + stored.photo.id + "/");
    reply.body = photoEntry(base, login, stored);
    return reply;
}

std::optional<Reply> Uploads::refuseFromHeaders(const Request& r) const {
    const auto route = bodyRoute(service_, r);
    if (!route)
        return std::nullopt;
    if (auto refused = service_.checkOwner(r, route->login))
        return refused;
    const std::string length = r.header("Content-Length");
    if (!length.empty()) {
        const bool digits =
            length.size() <= 19 && length.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoull(length) > route->limit)
            return Reply::text(413, "the body is larger than the " + std::to_string(route->limit) +
                                        " bytes this address takes");
        if (route->photo && std::stoull(length) > quotaLeft(service_, route->login))
            return overQuota(service_, route->login);
    }
    return std::nullopt;
}

} // namespace photoservice
