/*
 * Declares the SQL-backed store and the small interface a database backend has to fill in. A
 * backend provides an SqlDialect with the few texts that differ and a function that opens an
 * SqlConnection; SqlStore calls that function when its pool needs another connection. Arguments
 * travel to the database as SqlValue and come back as SqlRow text, which the store turns into
 * records. The pool's state is guarded by one mutex, and a connection serves one borrower at a
 * time.
 */
#pragma once

// The store over any SQL database that speaks the common dialect both backends share: $1-style
// parameters, ON CONFLICT, RETURNING. Each backend supplies connections; this class holds a small pool of
// them, runs the schema migrations and carries every query.

#include "store.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace photoservice {

// One bound parameter. kind says which field counts: number for Int, text for the other two. There
// is no way to express NULL, so a statement has to leave such a column out.
struct SqlValue {
    enum class Kind { Text, Int, Blob };
    Kind kind = Kind::Text;
    std::string text; // Text and Blob
    std::int64_t number = 0;

    // The constructors are implicit on purpose of use: a list such as {login, created} turns into
    // parameters without naming the type.
    SqlValue(const std::string& s) : text(s) {}              // NOLINT(google-explicit-constructor)
    SqlValue(const char* s) : text(s) {}                     // NOLINT(google-explicit-constructor)
    SqlValue(std::int64_t n) : kind(Kind::Int), number(n) {} // NOLINT(google-explicit-constructor)
    // Holds the bytes in text like a string; only the kind tells the backend to bind them as
    // binary.
    static SqlValue blob(const std::string& bytes) {
        SqlValue v(bytes);
        v.kind = Kind::Blob;
        return v;
    }
};

using SqlRow = std::vector<std::optional<std::string>>; // nullopt = NULL; numbers come as decimal text

class SqlConnection {
public:
    // Virtual because the pool owns connections through pointers to this base class.
    virtual ~SqlConnection() = default;
    // Runs one statement with parameters $1, $2, … bound to params; throws StoreError.
    virtual std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params = {}) = 0;
    // Runs several statements without parameters.
    virtual void script(const std::string& sql) = 0;
};

// The texts and traits in which the backends differ; the remaining SQL is shared.
struct SqlDialect {
    // Takes the place of BLOB_TYPE in the migration scripts.
    std::string blobType;      // "BLOB" or "BYTEA"
    std::string begin;         // starts a write transaction
    std::string migrationLock; // run first inside the migration transaction; "" when begin suffices
    bool shared = false;       // other processes may use the same records
};

class SqlStore final : public Store {
public:
    using Connect = std::function<std::unique_ptr<SqlConnection>()>;
    // Opens a connection and runs the outstanding migrations before returning, so it throws if the
    // database cannot be reached or its schema is newer than known.
    SqlStore(SqlDialect dialect, Connect connect, std::size_t poolSize);
    ~SqlStore() override;

    bool addAccount(const std::string& login, const std::string& passwordHash, std::int64_t created) override;
    bool accountExists(const std::string& login) override;
    std::optional<std::string> canonicalLogin(const std::string& login) override;
    std::optional<std::string> passwordHash(const std::string& login) override;
    bool setFirstPassword(const std::string& login, const std::string& passwordHash) override;
    bool setPassword(const std::string& login, const std::string& passwordHash) override;
    std::vector<AccountRecord> accounts() override;
    bool setAccountDisabled(const std::string& login, bool disabled) override;
    std::optional<std::vector<std::string>> deleteAccount(const std::string& login) override;
    std::uint64_t storedBytes(const std::string& login) override;
    void addToken(const std::string& login, const std::string& tokenHash, const std::string& clientId,
                  std::int64_t created) override;
    std::optional<std::string> tokenOwner(const std::string& tokenHash) override;
    std::vector<TokenRecord> tokens(const std::string& login) override;
    bool revokeToken(const std::string& login, std::int64_t id) override;
    void addSession(const std::string& sessionHash, const std::string& login, std::int64_t expires) override;
    std::optional<std::string> sessionOwner(const std::string& sessionHash, std::int64_t now) override;
    void removeSession(const std::string& sessionHash) override;
    void endEverySession(const std::string& login) override;
    AlbumRecord addAlbum(const std::string& login, const std::string& title, const std::string& summary,
                         std::int64_t created) override;
    std::vector<AlbumRecord> albums(const std::string& login) override;
    std::optional<AlbumRecord> album(const std::string& login, const std::string& number) override;
    std::optional<AlbumRecord> albumByPage(const std::string& login, const std::string& pageId) override;
    bool setAlbumListed(const std::string& login, const std::string& number, bool listed) override;
    bool renameAlbum(const std::string& login, const std::string& number, const std::string& title) override;
    std::optional<std::vector<std::string>> deleteAlbum(const std::string& login,
                                                        const std::string& number) override;
    std::string reservePhotoId() override;
    bool addPhoto(const PhotoRecord& photo) override;
    std::vector<Photo> albumPhotos(const std::string& login, const std::string& number) override;
    std::optional<PhotoRecord> photo(const std::string& login, const std::string& id) override;
    bool photoExists(const std::string& id) override;
    bool deletePhoto(const std::string& login, const std::string& id) override;
    bool import(const Snapshot& snapshot) override;
    int schemaVersion() override;
    bool shared() const override { return dialect_.shared; }

private:
    // Returns its connection to idle_ when destroyed, so a borrower cannot forget to, even on an
    // exception.
    class Lease;
    // Blocks while the pool is exhausted, so a thread that already holds a lease should not ask
    // for another.
    Lease lease();
    std::vector<SqlRow> run(const std::string& sql, const std::vector<SqlValue>& params = {});
    // lock is an optional statement run right after the transaction begins and before work; only
    // migrate() passes one.
    void transaction(const std::function<void(SqlConnection&)>& work, const std::string& lock = {});
    void migrate();

    SqlDialect dialect_;
    Connect connect_;
    std::size_t poolSize_;
    // Guards idle_ and open_. It is not held while a query runs or a connection is being opened.
    std::mutex mutex_;
    // Signalled when a connection comes back and when opening one fails, as both let a waiting
    // lease() go on.
    std::condition_variable returned_;
    // Connections not lent out at the moment; a borrowed one belongs to its Lease.
    std::vector<std::unique_ptr<SqlConnection>> idle_;
    // Counts connections lent out, idle or just being opened, and stays within poolSize_.
    // Returning one does not lower it; only a failed connect does.
    std::size_t open_ = 0;
};

} // namespace photoservice
