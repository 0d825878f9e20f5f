#pragma once

// A photo-hosting service that speaks the Atom protocol the uploader uses: an OAuth implicit-grant
// sign-in page, the service document, album feeds, album creation, photo upload, the images behind every
// rendition link (downscaled copies made with libvips), the photo and album pages, the update file and a
// few plain pages. It listens on loopback unless told otherwise, and can sit behind a reverse proxy that
// gives it a public address (Options::publicUrl).
//
// A test build adds a log of every request and faults on demand (testing/test_service.h).
//
// Memory: uploads are streamed. Photo bytes are kept in memory only when Options::keepPhotoBytes is set;
// with a data directory they are also written to disk as they arrive. A test build's request log keeps at
// most the first 1 MiB (kLoggedBodyLimit) of each request body, so a 1 GiB upload costs little memory.
//
// Records live in a store (store.h): SQLite in memory or under the data directory, or PostgreSQL. Tokens and
// sign-in sessions are kept only as their SHA-256, passwords only as Argon2id hashes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace photoservice {

class ExchangeHook;
class Store;

// The part of each request body that a test build's request log keeps.
inline constexpr std::size_t kLoggedBodyLimit = 1024 * 1024;

struct Request {
    std::string method;
    std::string path;  // percent-decoded, without the query
    std::string query; // as received, without the '?'
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;         // at most kLoggedBodyLimit bytes
    std::size_t bodySize = 0; // the whole body's length, also when body was cut
    std::string remoteAddr;

    std::string header(const std::string& name) const; // case-insensitive, "" if absent
    bool hasHeader(const std::string& name) const;
};

struct Photo {
    std::string id;
    std::string filename;
    std::string contentType;
    std::string partHeaders; // the raw header block of the multipart part, "" for a raw upload
    std::string bytes;       // only when keepPhotoBytes
    std::size_t size = 0;
};

class PhotoService {
public:
    struct Options {
        std::string host = "127.0.0.1"; // a numeric IPv4 address; 0.0.0.0 listens on every interface
        int port = 0;                   // 0 = a free port
        std::string dataDir;  // photo files and, without database, the SQLite database; empty = in memory
        std::string clientId; // accepted OAuth client id; empty = accept any
        std::string clientName = "Kvorbel"; // the registered client's name, shown on the consent page
        bool keepPhotoBytes = true;
        // The address every link and page carries, e.g. "https://photos.example.org" behind a proxy that
        // terminates TLS; empty = the listening address, or a loopback Host line that names the listening
        // port (so "localhost:8765" stays "localhost:8765"). Any other Host line changes no link.
        std::string publicUrl;
        std::size_t maxPhotoSize = std::size_t(2) << 30; // the largest photo upload body accepted
        // Receives one line per request answered: method, path, status, bytes, milliseconds. Neither the
        // query nor any header is in it, so no token ever reaches the log.
        std::function<void(const std::string&)> accessLog;
        std::string database = {}; // "postgresql://…" to keep the records in PostgreSQL; empty = SQLite
        bool signUpOpen = true;    // whether anyone may make an account on the sign-up page
        // The address of a reverse proxy whose X-Forwarded-For and X-Forwarded-Proto are believed; empty =
        // none (the peer's own address and the listening scheme are used).
        std::string trustedProxy = {};
        // Serve originals byte for byte, location and owner tags included; by default they are removed. A
        // HEIC or AVIF original is a JPEG made from it either way (with its tags when this is set), since
        // browsers show neither; the untouched file goes to its owner only.
        bool keepMetadata = false;
        std::uint64_t maxPixels = 100'000'000;              // the largest picture accepted, in pixels
        std::uint64_t quotaBytes = std::uint64_t(10) << 30; // the most one account may store
        int hashSlots = 0; // password hashes computed at once; 0 = the number of cores
        // A request's head must have arrived this long after it began, and an idle keep-alive connection
        // is closed when its next head has not come within it.
        int headDeadlineSeconds = 10;
    };

    PhotoService(); // default Options
    explicit PhotoService(Options options);
    virtual ~PhotoService(); // stops
    PhotoService(const PhotoService&) = delete;
    PhotoService& operator=(const PhotoService&) = delete;

    // Binds, then serves on a background thread. Throws std::invalid_argument for a host that is not a
    // numeric IPv4 address or a public URL that is not an http(s) origin, and std::runtime_error when it
    // cannot bind or the data directory is unusable.
    void start();
    void stop(); // also closes open client connections; start() may be called again afterwards
    int port() const;
    std::string hostPort() const; // e.g. "127.0.0.1:41234"

    // Returns a fresh 32-character token for that login, creating the account (without a password) when
    // needed. Throws std::invalid_argument for a login the service does not accept (see isValidLogin).
    std::string createAccount(const std::string& login);
    // Creates an account that signs in with this password (8 to 1024 bytes). Throws std::invalid_argument
    // for a bad login or password or a login that already has a password.
    void addAccount(const std::string& login, const std::string& password);
    // A fresh token for an existing account; throws std::invalid_argument when there is none.
    std::string issueToken(const std::string& login);
    // Returns the new album's entry id ("urn:rivazu:veror:<login>:album:<six digits>"); creates the account
    // when needed.
    std::string addAlbum(const std::string& login, const std::string& title);
    std::vector<std::string> albumTitles(const std::string& login) const;
    // Photos of the first album of that title, in upload order.
    std::vector<Photo> photos(const std::string& login, const std::string& albumTitle) const;
    // Photos of the album with that entry id (as addAlbum and the album feed give it), in upload order.
    std::vector<Photo> albumPhotos(const std::string& albumId) const;
    // The path of the album's page ("/users/<login>/album/<page id>/"); "" when there is no such album.
    std::string albumPagePath(const std::string& albumId) const;
    // Makes the album public (listed) or unlisted, as its owner's page does; false when there is none.
    bool setAlbumListed(const std::string& albumId, bool listed);

    void setLastVersionFile(std::string bytes); // body of /lastversion.txt

    // 1 to 64 characters of [A-Za-z0-9._-], not starting with a dot.
    static bool isValidLogin(const std::string& login);

protected:
    // Puts a layer between the server and the service's rooms (a test build's faults); set before start().
    void setExchangeHook(std::shared_ptr<ExchangeHook> hook);

private:
    Store& loadedStore() const;

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace photoservice
