#pragma once

// The Atom protocol the uploader speaks: the service document, an account's album feed, one album's
// entry, album creation, a photo's entry, deleting photos and albums through their edit links, and the
// entries that describe albums and photos.

#include "http_exchange.h"
#include "service_state.h"

#include <array>
#include <string>

namespace photoservice {

// The rendition names of a photo's links, smallest first; "orig" is the file as uploaded.
inline constexpr std::array<const char*, 10> kSizes = {"XXXS", "XXS", "XS",  "S",    "M",
                                                       "L",    "XL",  "XXL", "XXXL", "orig"};
// The largest Atom entry a client may send.
inline constexpr std::size_t kMaxEntryBody = 64 * 1024;

// "urn:rivazu:veror:<login>:album:<number>"
std::string albumId(const std::string& login, const std::string& number);
// The entry a photo's upload answers with; base is the start of every absolute link.
std::string photoEntry(const std::string& base, const std::string& login, const PhotoRecord& p);

class AtomApi {
public:
    explicit AtomApi(ServiceState& service) : service_(service) {}

    Reply serviceDocument(const Request& r, const std::string& base) const; // GET /api/me
    // Every album's title and number, for anyone: the uploader reads the feed without a token to find its
    // album by title. An unlisted album's page link and photo count are only in its owner's view.
    Reply albumFeed(const Request& r, const std::string& login, const std::string& base) const; // GET albums/
    Reply album(const Request& r, const std::string& login, const std::string& number,
                const std::string& base) const;
    Reply createAlbum(const Request& r, Body& body, const std::string& login, const std::string& base);
    Reply photo(const std::string& login, const std::string& id, const std::string& base) const;
    // DELETE on an entry's edit link, by its owner only: 204, or 401/403 for anyone else, 404 for what is
    // not there. The record goes first and then every file; deleting an album deletes its photos.
    Reply deletePhoto(const Request& r, const std::string& login, const std::string& id);
    Reply deleteAlbum(const Request& r, const std::string& login, const std::string& number);

private:
    ServiceState& service_;
};

} // namespace photoservice
