#include "photo_intake.h"

#include "media_type.h"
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

} // namespace

ImageSink::~ImageSink() {
    // Removed while still locked, so no sweep can take the name for a leftover in between.
    if (!kept_ && !path_.empty() && fd_ >= 0)
        ::unlink(path_.c_str());
    if (fd_ >= 0)
        ::close(fd_);
}

bool ImageSink::write(const char* data, std::size_t size) {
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

bool ImageSink::finish() {
    if (path_.empty())
        return true;
    return open() && ::fsync(fd_) == 0;
}

bool ImageSink::keep(const std::string& finalPath) {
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

void ImageSink::commit() {
    kept_ = true;
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

bool ImageSink::open() {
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

std::unique_ptr<ImageSink> newImageSink(const ServiceState& service) {
    const std::string temporary = service.options.dataDir.empty()
                                      ? std::string()
                                      : (service.photoDir() / ("upload-" + randomToken() + ".part")).string();
    return std::make_unique<ImageSink>(service.options.keepPhotoBytes, temporary);
}

std::uint64_t quotaLeft(const ServiceState& service, const std::string& login) {
    const std::uint64_t stored = service.store->storedBytes(login);
    return stored >= service.options.quotaBytes ? 0 : service.options.quotaBytes - stored;
}

Reply overQuota(const ServiceState& service, const std::string& login) {
    return Reply::text(413, "the upload would take the account \"" + login + "\" over its storage quota of " +
                                std::to_string(service.options.quotaBytes) + " bytes; " +
                                std::to_string(quotaLeft(service, login)) + " bytes are left");
}

std::variant<PhotoRecord, Reply> keepPhoto(ServiceState& service, ImageSink& sink, Photo photo,
                                           const std::string& login, const std::string& number) {
    if (!sink.finish())
        return Reply::text(500, "the photo could not be stored");
    if (sniffImage(sink.head()) == ImageFormat::Unknown || !readableImage(service, sink))
        return Reply::text(415, "the file is not a JPEG, PNG, GIF, BMP, WebP, HEIC or AVIF image");
    // Decoding costs time and memory in proportion to the pixels, which a small file can claim by the
    // billion; the header tells them before anything is decoded.
    if (const auto picture = pictureSize(service, sink);
        picture && picture->pixels() > service.options.maxPixels)
        return Reply::text(422, "the picture is " + std::to_string(picture->width) + " x " +
                                    std::to_string(picture->height) + " pixels; this service takes at most " +
                                    std::to_string(service.options.maxPixels) + " pixels");
    PhotoRecord stored;
    stored.photo = std::move(photo);
    stored.photo.id = service.store->reservePhotoId();
    stored.photo.size = sink.size();
    stored.photo.bytes = std::move(sink.bytes());
    stored.login = login;
    stored.albumNumber = number;
    stored.created = nowSeconds();
    if (!sink.path().empty() && !sink.keep(service.photoFile(stored.photo.id)))
        return Reply::text(500, "the photo could not be stored");
    if (!service.store->addPhoto(stored))
        return Reply::text(404, "no such album");
    sink.commit();
    return stored;
}

} // namespace photoservice
