/*
 * Takes in a photo sent as a multipart form or as bare image bytes and passes it piece by piece to
 * an image sink. upload() checks owner and album, counts the bytes while they arrive, and lets
 * keepPhoto() turn the result into a record, which it answers with 201 and an Atom entry.
 * refuseFromHeaders() applies the owner and size limits from the headers alone, without touching
 * the body. upload() still counts for itself, since a body need not declare its length.
 */
#include "uploads.h"

#include "atom_api.h"
#include "media_type.h"
#include "multipart_stream.h"
#include "photo_intake.h"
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

// The requests whose body the service reads, with the login they belong to and the most they may carry.
struct BodyRoute {
    std::string login;
    std::size_t limit = 0;
    bool photo = false; // a photo upload, which counts against the account's quota
};
std::optional<BodyRoute> bodyRoute(const ServiceState& service, const Request& r) {
    if (r.method != "POST")
        return std::nullopt;
    // The leading slash yields an empty first piece, so "/api/users/ann/albums" has five segments
    // with the login at index 3. A trailing slash adds an empty last piece, which is dropped so
    // that both spellings match.
    auto seg = split(r.path, '/');
    if (!seg.empty() && seg.back().empty())
        seg.pop_back();
    if (seg.size() == 5 && seg[1] == "api" && seg[2] == "users" && seg[4] == "albums")
        return BodyRoute{seg[3], kMaxEntryBody, false};
    if (seg.size() == 7 && seg[1] == "api" && seg[2] == "users" && seg[4] == "album" && seg[6] == "photos")
        return BodyRoute{seg[3], service.options.maxPhotoSize, true};
    return std::nullopt;
}

} // namespace

Reply Uploads::upload(const Request& r, Body& body, const std::string& login, const std::string& number,
                      const std::string& base) {
    // Ownership is checked before the album is looked up, so anyone else gets the same refusal
    // whether or not the album exists.
    if (auto refused = service_.checkOwner(r, login))
        return *refused;
    if (!service_.store->album(login, number))
        return Reply::text(404, "no such album");
    const auto sinkHolder = newImageSink(service_);
    ImageSink& sink = *sinkHolder;
    Photo photo;
    // A body without a declared length is held to the same limits while it arrives: the largest photo and
    // what the account's quota leaves.
    std::uint64_t arrived = 0;
    const std::uint64_t quotaLeftAtStart = quotaLeft(service_, login);
    bool overQuotaWhileArriving = false;
    // Counts the whole body, form framing included. With 600 bytes of quota left and a photo limit
    // of 1000, chunks of 400 pass once; the second makes 800, sets the quota flag and stops the
    // reading.
    const auto tooLarge = [&](std::size_t size) {
        arrived += size;
        overQuotaWhileArriving = overQuotaWhileArriving || arrived > quotaLeftAtStart;
        return arrived > service_.options.maxPhotoSize || overQuotaWhileArriving;
    };
    // Why reading the body ended without a photo to keep, in the order a client most needs to hear it.
    const auto readFailure = [&](bool received, bool storageFailed) -> std::optional<Reply> {
        // The size limits are tested before received, because a reader that stops at a limit has
        // not taken the whole body, and the client would otherwise hear that its upload was cut
        // short.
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
        // Only the first part named "image" is kept. Any later part moves the state from Inside to
        // After, so a second "image" is passed over, and data outside the wanted part is accepted
        // but dropped.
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
            // The part callback accepts every part, so a refusal stems from a failed sink write.
            // Other parser errors are left for the complete() check, which answers 400 instead of
            // 500.
            if (!parts.feed(data, size))
                storageFailed = parts.error() == "part refused";
            return true; // keep reading so the connection stays in step; the result is checked below
        });
        if (auto failed = readFailure(received, storageFailed))
            return *failed;
        // A body can arrive in full and still lack its closing boundary.
        if (!parts.complete())
            return Reply::text(400, "malformed multipart body" +
                                        (parts.error().empty() ? std::string() : ": " + parts.error()));
        if (image == Before)
            return Reply::text(400, "the form has no \"image\" field");
    } else if (startsWithNoCase(contentType, "image/")) {
        photo.contentType = contentType;
        // A bare image has no form field to name it, so the name comes percent-encoded in the Slug
        // header, with "image" as the fallback.
        photo.filename = r.hasHeader("Slug") ? percentDecode(r.header("Slug"), false) : "image";
        bool storageFailed = false;
        const bool received = body.read([&](const char* data, std::size_t size) {
            if (tooLarge(size))
                return false;
            // After one failed write the sink is left alone, but the rest of the body is still
            // read so that the connection stays usable for the error reply.
            if (!storageFailed && !sink.write(data, size))
                storageFailed = true;
            return true;
        });
        if (auto failed = readFailure(received, storageFailed))
            return *failed;
    } else {
        return Reply::text(415, "a multipart/form-data form or an image is expected");
    }
    // The photo is moved away here; from now on its id and details come from the stored record.
    // The result holds either that record or the reply that refuses it.
    auto kept = keepPhoto(service_, sink, std::move(photo), login, number);
    if (auto* refused = std::get_if<Reply>(&kept))
        return std::move(*refused);
    const PhotoRecord& stored = std::get<PhotoRecord>(kept);
    Reply reply;
    reply.status = 201;
    reply.contentType = "application/atom+xml; charset=utf-8; type=entry";
    reply.headers.emplace_back("Location", base + "/api/users/" + login + "/photo/" + stored.photo.id + "/");
    reply.body = photoEntry(base, login, stored);
    return reply;
}

// nullopt means no objection, which is also the answer for addresses that bodyRoute() does not
// know and for a body without a declared length.
std::optional<Reply> Uploads::refuseFromHeaders(const Request& r) const {
    const auto route = bodyRoute(service_, r);
    if (!route)
        return std::nullopt;
    if (auto refused = service_.checkOwner(r, route->login))
        return refused;
    const std::string length = r.header("Content-Length");
    if (!length.empty()) {
        // Nineteen digits always fit an unsigned 64-bit number, so stoull cannot throw. It runs
        // only once the text has passed this test; anything else is answered with 413 like an
        // oversized body.
        const bool digits =
            length.size() <= 19 && length.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoull(length) > route->limit)
            return Reply::text(413, "the body is larger than the " + std::to_string(route->limit) +
                                        " bytes this address takes");
        // Album entries do not count against the quota. A photo that fills it exactly is let
        // through.
        if (route->photo && std::stoull(length) > quotaLeft(service_, route->login))
            return overQuota(service_, route->login);
    }
    return std::nullopt;
}

} // namespace photoservice
