#pragma once

// What every room of the service shares: its options, its records and accounts, the renditions and the
// public originals, and the address it listens on. One instance lives as long as the PhotoService.

#include "accounts.h"
#include "http_exchange.h"
#include "metadata.h"
#include "photo_service.h"
#include "renditions.h"
#include "store.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace photoservice {

struct ServiceState {
    explicit ServiceState(PhotoService::Options o);

    PhotoService::Options options;
    mutable std::mutex mutex;     // guards lastVersion and the opening of the store
    std::unique_ptr<Store> store; // opened once, before serving; thread-safe on its own
    std::unique_ptr<Accounts> accounts;
    RenditionStore renditions;
    PublicOriginals publicOriginals; // the originals without location and owner
    std::string lastVersion = "1.0.4582\r\n";
    int boundPort = 0;

    std::string hostPort() const { return options.host + ":" + std::to_string(boundPort); }
    std::filesystem::path photoDir() const { return std::filesystem::path(options.dataDir) / "photos"; }
    std::string photoFile(const std::string& id) const { return (photoDir() / (id + ".jpg")).string(); }
    // "" when nothing is kept on disk.
    std::string publicOriginalsDir() const {
        return options.dataDir.empty()
                   ? std::string()
                   : (std::filesystem::path(options.dataDir) / "public-originals").string();
    }

    // Deletes everything kept of photos whose records are gone: the file, its public copy and its
    // renditions. What a crash leaves of it, the next start's sweep takes.
    void removePhotoFiles(const std::vector<std::string>& ids);

    // Opens the store and tidies the data directory on first use; callers hold the mutex.
    void ensureLoaded();

    // The login a valid "Authorization: OAuth <token>" line belongs to.
    std::optional<std::string> tokenOwner(const Request& r) const;
    // nullopt when the request carries a valid token of that login; else 401 or 403 to send.
    std::optional<Reply> checkOwner(const Request& r, const std::string& login) const;
};

std::int64_t nowSeconds();
std::string isoTime(std::int64_t seconds);
// The form of every photo id: up to 32 lowercase letters and digits. New photos get 16 random characters;
// older ones keep their numbers. An address names a photo only under its id's exact spelling.
bool isPhotoId(const std::string& s);
// An album number as the service writes it: six digits, the first not a zero.
bool isCanonicalAlbumNumber(const std::string& s);

} // namespace photoservice
