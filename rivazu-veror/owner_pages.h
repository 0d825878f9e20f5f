#pragma once

// The pages where a signed-in person takes their things back: an album of theirs with its photos, each
// with a delete button; renaming the album; making it public or unlisted; deleting it after a confirmation
// page; and their account: a new password, ending every sign-in and token, deleting the account with
// everything in it. Every form carries the session's form token and is taken only from this site's pages (see
// accounts.h).

#include "accounts.h"
#include "service_state.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace photoservice {

class OwnerPages {
public:
    explicit OwnerPages(ServiceState& service) : service_(service) {}

    // The pages under "my/album/<number>/", "my/photo/<id>/" and "my/account/"; path has no leading or
    // trailing slash. nullopt when the path or method is none of theirs.
    std::optional<PageReply> page(const std::string& method, const std::string& path, const PageRequest& r);

private:
    std::optional<PageReply> accountPage(const std::string& method, const std::string& path,
                                         const PageRequest& r);
    // The signed-in person's album of that number; nullopt, with refused set to the page to answer with,
    // when nobody is signed in or they have no such album.
    std::optional<std::pair<Accounts::Owner, AlbumRecord>>
    ownAlbum(const PageRequest& r, const std::string& number, PageReply& refused);
    PageReply album(const PageRequest& r, const std::string& number);
    PageReply rename(const PageRequest& r, const std::string& number);
    // "listed" = "yes" makes the album public, "no" unlisted again.
    PageReply setVisibility(const PageRequest& r, const std::string& number);
    PageReply confirmDelete(const PageRequest& r, const std::string& number);
    PageReply deleteAlbum(const PageRequest& r, const std::string& number);
    PageReply deletePhoto(const PageRequest& r, const std::string& id);
    PageReply account(const PageRequest& r, int status = 200, const std::string& message = {});
    // The account page with the reason, when the form's "password" is not the person's (403, or 429 with
    // Retry-After); nullopt when it is.
    std::optional<PageReply> wrongPassword(const PageRequest& r, const std::string& login);
    PageReply changePassword(const PageRequest& r);
    PageReply endEverySession(const PageRequest& r);
    PageReply deleteAccount(const PageRequest& r);

    ServiceState& service_;
};

} // namespace photoservice
