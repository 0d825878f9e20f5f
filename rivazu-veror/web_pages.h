#pragma once

// The pages people open in a browser: the home and download pages, the sign-in and account pages, an
// owner's pages of their albums, and the pages of a photo and of an album.

#include "http_exchange.h"
#include "owner_pages.h"
#include "service_state.h"

#include <optional>
#include <string>

namespace photoservice {

class WebPages {
public:
    explicit WebPages(ServiceState& service) : service_(service), owner_(service) {}

    static Reply home();
    static Reply download();
    static Reply accessGranted(); // where the sign-in sends the browser with its token
    Reply lastVersion() const;    // the update file the program reads
    // The pages of accounts and sign-in ("signin", "my/tokens/revoke", …); nullopt when the path is
    // none of theirs.
    std::optional<Reply> accountPage(const Request& r, Body& body, const std::string& path,
                                     const std::string& base);
    Reply photoPage(const std::string& login, const std::string& id, const std::string& base) const;
    Reply albumPage(const std::string& login, const std::string& pageId, const std::string& base) const;
    // The account's public albums: those its owner made public, and no other.
    Reply publicAlbums(const std::string& login, const std::string& base) const;

private:
    ServiceState& service_;
    OwnerPages owner_;
};

} // namespace photoservice
