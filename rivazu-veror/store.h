#pragma once

// The photo service's records: accounts, hashed tokens, sign-in sessions, albums and photos. Two backends
// share one schema and one set of queries: SQLite (embedded, the default) and PostgreSQL (several service
// processes on several machines sharing one database).
//
// Every method is safe to call from several threads at once. A method either does all of its change or
// none of it; a failure throws StoreError.

#include "photo_service.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace photoservice {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The database could not be reached (a server restarting, a connection lost): a client may try
// again shortly.
struct StoreUnavailable : StoreError {
    using StoreError::StoreError;
};

struct AlbumRecord {
    std::string login;
    std::string number; // six digits
    std::string title;
    std::string summary;
    std::int64_t created = 0;
    std::int64_t photoCount = 0;
    // The album page's address under /users/<login>/album/: random for a new album, so nobody finds it
    // who was not given it.
    std::string pageId;
    // Whether pages and feeds that anyone can read lead to the album; new albums are unlisted.
    bool listed = false;
};

struct PhotoRecord {
    Photo photo; // photo.id is the public id; photo.bytes is stored only when it is not empty
    std::string login;
    std::string albumNumber;
    std::int64_t created = 0;
};

// An account as the administrator sees it.
struct AccountRecord {
    std::string login;
    std::int64_t created = 0;
    bool disabled = false;
    bool hasPassword = false;
    std::uint64_t storedBytes = 0; // the sizes of its photos, added up
};

struct TokenRecord {
    std::int64_t id = 0;
    std::string clientId;
    std::int64_t created = 0;
};

// What an older service kept in its "state" file, to be taken over in one go.
struct Snapshot {
    std::vector<std::string> logins;
    std::vector<std::pair<std::string, std::string>> tokenHashes; // login, SHA-256 of the token
    std::vector<AlbumRecord> albums;
    std::vector<PhotoRecord> photos;
    std::int64_t nextAlbum = 0; // counters to continue from
    std::int64_t nextPhoto = 0;
    std::string digest; // SHA-256 of the file it came from
};

class Store {
public:
    virtual ~Store() = default;

    // ---- accounts ----
    // Logins are unique regardless of letter case: "Alice" is taken once "alice" exists. Every lookup by
    // login below takes the stored spelling (the one addresses carry); canonicalLogin() finds it for a
    // login as a person typed it.

    // False when the login is taken. An empty hash makes an account that cannot sign in with a password.
    virtual bool addAccount(const std::string& login, const std::string& passwordHash,
                            std::int64_t created) = 0;
    virtual bool accountExists(const std::string& login) = 0;
    // The stored spelling of a login compared without regard to (ASCII) letter case; nullopt when no
    // account has it.
    virtual std::optional<std::string> canonicalLogin(const std::string& login) = 0;
    // nullopt for an unknown or disabled login, "" for an account without a password.
    virtual std::optional<std::string> passwordHash(const std::string& login) = 0;
    // Sets the password of an account that has none; false when there is no such account or it has one.
    virtual bool setFirstPassword(const std::string& login, const std::string& passwordHash) = 0;
    // Sets (or replaces) the password; false when there is no such account.
    virtual bool setPassword(const std::string& login, const std::string& passwordHash) = 0;
    // Every account, by login.
    virtual std::vector<AccountRecord> accounts() = 0;
    // A disabled account keeps its records but its tokens, sessions and password stop working until it is
    // enabled again. False when there is no such account.
    virtual bool setAccountDisabled(const std::string& login, bool disabled) = 0;
    // Removes the account with its tokens, sessions, albums and photo records in one transaction and
    // returns the ids of the removed photos, whose files the caller deletes; nullopt when there is no such
    // account.
    virtual std::optional<std::vector<std::string>> deleteAccount(const std::string& login) = 0;
    // The sizes of the account's photos, added up; 0 for an unknown login.
    virtual std::uint64_t storedBytes(const std::string& login) = 0;

    // ---- tokens (only their SHA-256 is kept) ----
    virtual void addToken(const std::string& login, const std::string& tokenHash, const std::string& clientId,
                          std::int64_t created) = 0;
    // nullopt also when the owner is disabled.
    virtual std::optional<std::string> tokenOwner(const std::string& tokenHash) = 0;
    virtual std::vector<TokenRecord> tokens(const std::string& login) = 0;
    virtual bool revokeToken(const std::string& login, std::int64_t id) = 0;

    // ---- sign-in sessions (only their SHA-256 is kept) ----
    virtual void addSession(const std::string& sessionHash, const std::string& login,
                            std::int64_t expires) = 0;
    // nullopt also when the owner is disabled.
    virtual std::optional<std::string> sessionOwner(const std::string& sessionHash, std::int64_t now) = 0;
    virtual void removeSession(const std::string& sessionHash) = 0;
    // Ends every sign-in session of the account and revokes every token it gave, in one transaction.
    virtual void endEverySession(const std::string& login) = 0;

    // ---- albums ----
    // Each account numbers its albums from 100001 to 999999, never handing a number out twice; throws
    // StoreError when the account has none left.
    virtual AlbumRecord addAlbum(const std::string& login, const std::string& title,
                                 const std::string& summary, std::int64_t created) = 0;
    virtual std::vector<AlbumRecord> albums(const std::string& login) = 0; // in creation order
    virtual std::optional<AlbumRecord> album(const std::string& login, const std::string& number) = 0;
    virtual std::optional<AlbumRecord> albumByPage(const std::string& login, const std::string& pageId) = 0;
    // False when the account has no such album.
    virtual bool setAlbumListed(const std::string& login, const std::string& number, bool listed) = 0;
    // False when the account has no such album.
    virtual bool renameAlbum(const std::string& login, const std::string& number,
                             const std::string& title) = 0;
    // Removes the album with its photo records in one transaction and returns the ids of the removed
    // photos, whose files the caller deletes; nullopt when the account has no such album.
    virtual std::optional<std::vector<std::string>> deleteAlbum(const std::string& login,
                                                                const std::string& number) = 0;

    // ---- photos ----
    // A fresh public id for a photo: 80 random bits, so no photo's address can be guessed from another's.
    // Photos taken over from older services keep their numbers as their ids.
    virtual std::string reservePhotoId() = 0;
    // False when the album is gone.
    virtual bool addPhoto(const PhotoRecord& photo) = 0;
    virtual std::vector<Photo> albumPhotos(const std::string& login, const std::string& number) = 0;
    virtual std::optional<PhotoRecord> photo(const std::string& login, const std::string& id) = 0;
    virtual bool photoExists(const std::string& id) = 0;
    // Removes the photo's record; its files are the caller's to delete. False when the account has no
    // such photo.
    virtual bool deletePhoto(const std::string& login, const std::string& id) = 0;

    // Takes over an older state in one transaction; throws StoreError (and changes nothing) when any of it
    // clashes with what is stored. A snapshot whose digest was imported before is skipped: false.
    virtual bool import(const Snapshot& snapshot) = 0;

    virtual int schemaVersion() = 0;
    // True when other processes may share the records and the photo directory.
    virtual bool shared() const = 0;
};

// path "" = a private in-memory database.
std::unique_ptr<Store> openSqliteStore(const std::string& path);
// conninfo: a "postgresql://…" URI or key=value connection string.
std::unique_ptr<Store> openPostgresStore(const std::string& conninfo);

} // namespace photoservice
