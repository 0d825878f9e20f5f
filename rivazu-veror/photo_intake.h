#pragma once

// What every way of uploading a photo shares: the sink its bytes arrive in, the account's quota, and the
// last step that checks the received file is an image the service takes and records it.

#include "http_exchange.h"
#include "service_state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace photoservice {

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
    ~ImageSink();
    ImageSink(const ImageSink&) = delete;
    ImageSink& operator=(const ImageSink&) = delete;

    bool write(const char* data, std::size_t size);
    // Flushes the file to the disk (creating it for an empty image); false when it could not be written.
    // The file stays open, and locked, until commit().
    bool finish();
    // Renames the finished file to its final name and makes the rename durable.
    bool keep(const std::string& finalPath);
    // The record is stored: the file stays, and its lock goes. Without this the destructor removes it.
    void commit();

    std::size_t size() const { return size_; }
    const std::string& head() const { return head_; }
    std::string& bytes() { return bytes_; }
    const std::string& path() const { return path_; } // "" when the bytes are not written to a file

private:
    bool open();

    bool keep_;
    std::string path_;
    int fd_ = -1;
    bool lost_ = false; // the file could not be created and locked
    std::string bytes_;
    std::string head_; // the first kSniffBytes bytes, which tell the image format
    std::size_t size_ = 0;
    bool kept_ = false;
};

// A sink for one upload: in memory, or a temporary file under a random name in the photo directory, so
// that processes sharing the directory never pick the same name.
std::unique_ptr<ImageSink> newImageSink(const ServiceState& service);

// What the account may still store.
std::uint64_t quotaLeft(const ServiceState& service, const std::string& login);
// The refusal of an upload that would take the account over its quota (413).
Reply overQuota(const ServiceState& service, const std::string& login);

// Checks a finished upload and, when it is an image the service takes, makes its file durable and records
// it in the login's album. The record, or the refusal to answer with: 415 (not an image it takes), 422 (too
// many pixels), 404 (the album is gone), 500 (the file could not be stored). The file is durable under its
// final name before the record is committed; a crash in between leaves a file without a record, which the
// next start removes.
std::variant<PhotoRecord, Reply> keepPhoto(ServiceState& service, ImageSink& sink, Photo photo,
                                           const std::string& login, const std::string& number);

} // namespace photoservice
