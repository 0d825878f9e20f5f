/*
 * Keeps accounts, tokens, sessions, albums and photos in an SQL database and turns rows into the
 * store's records. Building a SqlStore first brings the schema up to date, so the other queries
 * can count on the newest tables. From there a method takes one of two paths: run() for a single
 * statement, or transaction() for steps that must take effect together; both borrow a pooled
 * connection through lease(). Writes that report success do so through RETURNING, where an empty
 * result means that no row was changed. Numbers and ids that come from callers are checked for
 * shape before they are parsed or looked up.
 */
#include "sql_store.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>

namespace photoservice {

namespace {

// The highest number addAlbum gives out. Accounts start with last_album at 100000, so their first
// album is 100001 and 899999 numbers are available to each.
constexpr std::int64_t kLastAlbumNumber = 999999;

// Each entry brings the schema from the version before it to its own; entries are never edited once
// released, only added. Written in the dialect both backends accept; BLOB_TYPE is the backend's byte type.
const std::vector<std::string>& migrations() {
    // Built on the first call and shared afterwards. An entry's index plus one is the version
    // recorded in schema_versions, so reordering the entries would break databases that have
    // already applied some of them.
    static const std::vector<std::string> list = {
        R"(CREATE TABLE counters (name TEXT PRIMARY KEY, value BIGINT NOT NULL);
INSERT INTO counters (name, value) VALUES ('album', 100000), ('photo', 1000000), ('token', 0);
CREATE TABLE accounts (login TEXT PRIMARY KEY, password_hash TEXT NOT NULL, created BIGINT NOT NULL);
CREATE TABLE tokens (id BIGINT PRIMARY KEY, hash TEXT NOT NULL UNIQUE,
  login TEXT NOT NULL REFERENCES accounts (login), client_id TEXT NOT NULL, created BIGINT NOT NULL);
CREATE INDEX tokens_login ON tokens (login);
CREATE TABLE sessions (hash TEXT PRIMARY KEY, login TEXT NOT NULL REFERENCES accounts (login),
  expires BIGINT NOT NULL);
CREATE TABLE albums (number BIGINT PRIMARY KEY, login TEXT NOT NULL REFERENCES accounts (login),
  title TEXT NOT NULL, summary TEXT NOT NULL, created BIGINT NOT NULL);
CREATE INDEX albums_login ON albums (login, number);
CREATE TABLE photos (id BIGINT PRIMARY KEY, album BIGINT NOT NULL REFERENCES albums (number),
  filename TEXT NOT NULL, content_type TEXT NOT NULL, part_headers TEXT NOT NULL, size BIGINT NOT NULL,
  created BIGINT NOT NULL, bytes BLOB_TYPE);
CREATE INDEX photos_album ON photos (album, id);
CREATE TABLE imported_files (digest TEXT PRIMARY KEY, imported BIGINT NOT NULL);)",
        // Album numbers count per account (accounts.last_album is the last one handed out); the albums
        // get an internal id, the old global number, which photos refer to. Logins are unique regardless
        // of letter case; accounts can be disabled.
        R"(ALTER TABLE albums RENAME COLUMN number TO id;
ALTER TABLE albums ADD COLUMN number BIGINT NOT NULL DEFAULT 0;
UPDATE albums SET number = id;
DROP INDEX albums_login;
CREATE UNIQUE INDEX albums_login_number ON albums (login, number);
ALTER TABLE accounts ADD COLUMN disabled BIGINT NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN last_album BIGINT NOT NULL DEFAULT 100000;
UPDATE accounts SET last_album = COALESCE((SELECT MAX(a.number) FROM albums a WHERE a.login = accounts.login),
  100000);
CREATE UNIQUE INDEX accounts_login_nocase ON accounts ((LOWER(login)));)",
        // Photos and album pages are found by an address that cannot be guessed: a random public id.
        // The photos and albums already out there keep their numbers as that id, so their links keep
        // working, and their albums stay listed as they were; new albums start unlisted.
        R"(ALTER TABLE photos ADD COLUMN public_id TEXT;
UPDATE photos SET public_id = CAST(id AS TEXT);
CREATE UNIQUE INDEX photos_public_id ON photos (public_id);
ALTER TABLE albums ADD COLUMN page_id TEXT;
UPDATE albums SET page_id = CAST(number AS TEXT);
CREATE UNIQUE INDEX albums_login_page_id ON albums (login, page_id);
ALTER TABLE albums ADD COLUMN listed BIGINT NOT NULL DEFAULT 0;
UPDATE albums SET listed = 1;)",
    };
    return list;
}

// The search resumes after the inserted text, so a replacement that contains the searched word is
// not replaced again. The searched word must not be empty, or the loop would keep matching.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Cells arrive as decimal text. NULL reads as 0, and text that cannot be converted, or is out of
// range, becomes a StoreError, so callers have one kind of exception to handle.
std::int64_t number(const std::optional<std::string>& cell) {
    if (!cell)
        return 0;
    try {
        return std::stoll(*cell);
    } catch (const std::exception&) {
        throw StoreError("the database returned \"" + *cell + "\" where a number belongs");
    }
}

// NULL reads as an empty string; a caller that must tell the two apart has to look at the cell
// itself.
std::string text(const std::optional<std::string>& cell) {
    return cell.value_or(std::string());
}

// Logins that differ only in letter case cannot both stay once logins are unique regardless of case.
// Merging them would hand one person's albums to another, so the service refuses to start and names them.
void refuseLoginsDifferingInCase(SqlConnection& c) {
    // The inner query finds the lowercased logins held more than once, the outer one lists them as
    // they are spelled. With Sky, sky and Bob it returns Sky and sky, side by side because of the
    // ordering.
    const auto rows =
        c.query("SELECT login FROM accounts WHERE LOWER(login) IN (SELECT LOWER(login) FROM "
                "accounts GROUP BY LOWER(login) HAVING COUNT(*) > 1) ORDER BY LOWER(login), login");
    if (rows.empty())
        return;
    std::string names;
    for (const auto& row : rows)
        names += (names.empty() ? "\"" : ", \"") + text(row[0]) + "\"";
    throw StoreError("the accounts " + names +
                     " have logins that differ only in letter case, which this version does not allow; "
                     "remove or rename all but one of each such group with the older version, then start "
                     "again");
}

// A counter's next value. Run inside a transaction, so a rollback gives the value back.
std::int64_t nextValue(SqlConnection& c, const std::string& counter) {
    // Increment and read are one statement, so two callers cannot get the same value. The stored
    // value is the last one handed out: the album counter is seeded with 100000 and first yields
    // 100001.
    const auto rows =
        c.query("UPDATE counters SET value = value + 1 WHERE name = $1 RETURNING value", {counter});
    if (rows.size() != 1)
        throw StoreError("the counter " + counter + " is missing");
    return number(rows[0][0]);
}

// Creates the account with a blank password hash unless it is there already. The conflict clause
// names no column, so a login that differs only in letter case from an existing one also inserts
// nothing; a caller that needs the exact login must check for it afterwards.
void ensureAccount(SqlConnection& c, const std::string& login, std::int64_t created) {
    c.query("INSERT INTO accounts (login, password_hash, created) VALUES ($1, '', $2) ON CONFLICT DO NOTHING",
            {login, created});
}

// albumOf reads these columns by position, so the two must change together. The query using them
// has to call the albums table a. The photo count is computed on each read and stored nowhere.
const char* const kAlbumColumns = "a.login, a.number, a.title, a.summary, a.created, "
                                  "(SELECT COUNT(*) FROM photos p WHERE p.album = a.id), a.page_id, a.listed";

AlbumRecord albumOf(const SqlRow& row) {
    return AlbumRecord{text(row[0]),   text(row[1]),   text(row[2]), text(row[3]),
                       number(row[4]), number(row[5]), text(row[6]), number(row[7]) != 0};
}

// photoOf relies on this order. The query must name photos p and albums a, since login and album
// number come from the album and not from the photo's own row.
const char* const kPhotoColumns =
    "p.public_id, p.filename, p.content_type, p.part_headers, p.bytes, p.size, a.login, a.number, p.created";

PhotoRecord photoOf(const SqlRow& row) {
    PhotoRecord p;
    p.photo.id = text(row[0]);
    p.photo.filename = text(row[1]);
    p.photo.contentType = text(row[2]);
    p.photo.partHeaders = text(row[3]);
    // Bytes that were not stored are NULL and come back as an empty string. The size is read from
    // its own column and so stays right for such a photo.
    p.photo.bytes = text(row[4]);
    p.photo.size = static_cast<std::size_t>(number(row[5]));
    p.login = text(row[6]);
    p.albumNumber = text(row[7]);
    p.created = number(row[8]);
    return p;
}

// SqlValue has no kind for NULL, so a photo without bytes gives nullopt here and insertPhoto
// leaves the column out of its statement.
std::optional<SqlValue> bytesValue(const Photo& photo) {
    if (photo.bytes.empty())
        return std::nullopt;
    return SqlValue::blob(photo.bytes);
}

// Inserts the photo under its public id, with rowId as the internal id that orders an album's photos.
// False when the album is not there (for that login).
bool insertPhoto(SqlConnection& c, const PhotoRecord& p, std::int64_t rowId) {
    // The row is selected from the album found by number and login. If there is none, the SELECT
    // yields nothing, so nothing is inserted and RETURNING comes back empty.
    const auto bytes = bytesValue(p.photo);
    const std::string sql = std::string("INSERT INTO photos (id, public_id, album, filename, content_type, "
                                        "part_headers, size, created") +
                            (bytes ? ", bytes" : "") + ") SELECT $1, $9, a.id, $2, $3, $4, $5, $6" +
                            (bytes ? ", $10" : "") +
                            " FROM albums a WHERE a.number = $7 AND a.login = $8 RETURNING id";
    // The order follows the parameter numbers, not the column list: $1 is the row id, $7 the album
    // number, $8 the login. Both callers have checked the album number with isDigits, so stoll
    // cannot throw here.
    std::vector<SqlValue> params = {rowId,
                                    p.photo.filename,
                                    p.photo.contentType,
                                    p.photo.partHeaders,
                                    static_cast<std::int64_t>(p.photo.size),
                                    p.created,
                                    std::stoll(p.albumNumber.empty() ? "0" : p.albumNumber),
                                    p.login};
    // This is $9, and the bytes, when present, must follow as $10; pushing them the other way
    // round would swap the public id with the picture.
    params.push_back(p.photo.id);
    if (bytes)
        params.push_back(*bytes);
    return !c.query(sql, params).empty();
}

// 80 bits from the system's secure random source, in lowercase base 32: the public id of a new photo
// or album page, which nobody can reach by counting.
std::string randomId() {
    // Ten bytes are 80 bits, which divide evenly into 16 groups of five, so the id has 16
    // characters and needs no padding.
    unsigned char bytes[10];
    randombytes_buf(bytes, sizeof bytes);
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string id;
    for (std::size_t bit = 0; bit < sizeof bytes * 8; bit += 5) {
        unsigned value = 0;
        // Collects five bits, highest first, across byte borders. For bit 5 it takes the low three
        // bits of byte 0 and the top two of byte 1: bytes 0x08 0x40 give 00001 and 00001, so the
        // id starts with bb.
        for (std::size_t b = bit; b < bit + 5; ++b)
            value = (value << 1) | ((bytes[b / 8] >> (7 - b % 8)) & 1U);
        id += kAlphabet[value];
    }
    return id;
}

// Must pass before stoll is called on outside text. Eighteen digits reach at most
// 999999999999999999, which fits in 64 bits, while nineteen might overflow and throw. Signs,
// spaces and the empty string are refused.
bool isDigits(const std::string& s) {
    return !s.empty() && s.size() <= 18 &&
           std::all_of(s.begin(), s.end(), [](unsigned char ch) { return ch >= '0' && ch <= '9'; });
}

// A public id as the store hands them out: the number of an older photo or a random id.
bool isPublicId(const std::string& s) {
    // Room for the 16 characters of randomId and for decimal ids. Uppercase letters are refused,
    // so an id has one spelling only.
    return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](unsigned char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z');
    });
}

} // namespace

// A connection borrowed from the pool for the length of one call.
class SqlStore::Lease {
public:
    Lease(SqlStore& store, std::unique_ptr<SqlConnection> c) : store_(store), c_(std::move(c)) {}
    // Moving empties the source's pointer, so the destructor of the moved-from lease gives nothing
    // back and the connection returns to the pool once.
    Lease(Lease&&) = default;
    ~Lease() {
        if (!c_)
            return;
        // The idle list is shared between threads, hence the mutex. open_ stays as it is, because
        // a returned connection still exists and still counts against the pool size.
        std::lock_guard lock(store_.mutex_);
        store_.idle_.push_back(std::move(c_));
        store_.returned_.notify_one();
    }
    SqlConnection& operator*() { return *c_; }
    SqlConnection* operator->() { return c_.get(); }

private:
    // A plain reference: a lease must not outlive its store.
    SqlStore& store_;
    std::unique_ptr<SqlConnection> c_;
};

// A pool size of 0 is raised to 1, since lease() would otherwise wait for a connection that could
// never be opened.
SqlStore::SqlStore(SqlDialect dialect, Connect connect, std::size_t poolSize)
    : dialect_(std::move(dialect)), connect_(std::move(connect)),
      poolSize_(std::max<std::size_t>(poolSize, 1)) {
    // Runs before the constructor returns, so no method sees an outdated schema. If a migration
    // throws, there is no store.
    migrate();
}

SqlStore::~SqlStore() = default;

// Hands out an idle connection if there is one, opens a new one while fewer than poolSize_ exist,
// and otherwise blocks until a lease ends. There is no timeout.
SqlStore::Lease SqlStore::lease() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty() || open_ < poolSize_; });
    if (!idle_.empty()) {
        // Takes the connection returned last; the others remain idle until more are needed at the
        // same time.
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(c));
    }
    // The place is claimed before the mutex is released, so threads connecting at the same moment
    // cannot exceed the pool size. Connecting happens without the mutex, which lets others return
    // or borrow connections meanwhile.
    ++open_;
    lock.unlock();
    try {
        return Lease(*this, connect_());
    } catch (...) {
        // Gives the claimed place back and wakes a waiter, which can then try to connect itself.
        // Without this a failed connect would shrink the pool for good.
        lock.lock();
        --open_;
        returned_.notify_one();
        throw;
    }
}

// For one statement that stands alone. The connection goes back to the pool when c leaves scope,
// also when the query throws.
std::vector<SqlRow> SqlStore::run(const std::string& sql, const std::vector<SqlValue>& params) {
    auto c = lease();
    return c->query(sql, params);
}

// Commits when work returns, even if it returns early, and rolls back when it throws. Inside work
// use only the connection passed in: run() would borrow a second one, which is outside this
// transaction and, with a pool of one, would wait forever.
void SqlStore::transaction(const std::function<void(SqlConnection&)>& work, const std::string& lock) {
    auto c = lease();
    c->query(dialect_.begin);
    try {
        if (!lock.empty())
            c->query(lock);
        work(*c);
        // Inside the try block so that a failing commit is followed by a rollback too.
        c->query("COMMIT");
    } catch (...) {
        try {
            c->query("ROLLBACK");
        } catch (const StoreError&) {
            // The connection is broken; the database has rolled back on its own.
        }
        // Rethrows what stopped the work; an error from the rollback above has been swallowed and
        // does not replace it.
        throw;
    }
}

void SqlStore::migrate() {
    transaction(
        [this](SqlConnection& c) {
            // Must exist before the version can be asked for; on a new database the query below
            // then finds no rows and yields 0.
            c.query("CREATE TABLE IF NOT EXISTS schema_versions (version BIGINT PRIMARY KEY, "
                    "applied BIGINT NOT NULL)");
            // Read after transaction() has run the migration lock, so that two services starting
            // together do not both act on the same old version.
            const auto rows = c.query("SELECT COALESCE(MAX(version), 0) FROM schema_versions");
            const auto current = static_cast<std::size_t>(number(rows.at(0).at(0)));
            // An older service must not write to a schema it does not know, so it stops here
            // before changing a table.
            if (current > migrations().size())
                throw StoreError("the database has schema version " + std::to_string(current) +
                                 ", newer than this service knows (" + std::to_string(migrations().size()) +
                                 ")");
            // v is an index, so the entry brings version v + 1. A new database runs 0, 1 and 2 and
            // records versions 1, 2 and 3; one at version 2 runs only index 2.
            for (std::size_t v = current; v < migrations().size(); ++v) {
                // Has to come before the script of version 2, whose unique index on LOWER(login)
                // would fail on such logins without naming them. The accounts table exists by now
                // even on a new database, because version 1 has run.
                if (v + 1 == 2)
                    refuseLoginsDifferingInCase(c);
                c.script(replaceAll(migrations()[v], "BLOB_TYPE", dialect_.blobType));
                // Recorded in the same transaction as the script, so the version and the schema
                // cannot drift apart.
                c.query("INSERT INTO schema_versions (version, applied) VALUES ($1, $2)",
                        {static_cast<std::int64_t>(v + 1), static_cast<std::int64_t>(std::time(nullptr))});
            }
        },
        dialect_.migrationLock);
}

// Asks the database instead of counting migrations(), so it reports what has been applied.
int SqlStore::schemaVersion() {
    return static_cast<int>(number(run("SELECT COALESCE(MAX(version), 0) FROM schema_versions").at(0).at(0)));
}

bool SqlStore::addAccount(const std::string& login, const std::string& passwordHash, std::int64_t created) {
    // A row comes back only if one was inserted. False therefore means the login is taken, also
    // when the existing one differs just in letter case.
    return !run("INSERT INTO accounts (login, password_hash, created) VALUES ($1, $2, $3) "
                "ON CONFLICT DO NOTHING RETURNING login",
                {login, passwordHash, created})
                .empty();
}

// Matches the exact spelling and counts disabled accounts as well.
bool SqlStore::accountExists(const std::string& login) {
    return !run("SELECT 1 FROM accounts WHERE login = $1", {login}).empty();
}

std::optional<std::string> SqlStore::canonicalLogin(const std::string& login) {
    // Finds the stored spelling whatever the case of the input. The other lookups compare logins
    // exactly, so this result is the form to pass to them. The unique index on LOWER(login) keeps
    // it to one row at most.
    const auto rows = run("SELECT login FROM accounts WHERE LOWER(login) = LOWER($1)", {login});
    if (rows.empty())
        return std::nullopt;
    return text(rows[0][0]);
}

std::optional<std::string> SqlStore::passwordHash(const std::string& login) {
    // A disabled account gives nullopt, just like an unknown one, so the caller cannot tell them
    // apart here.
    const auto rows = run("SELECT password_hash FROM accounts WHERE login = $1 AND disabled = 0", {login});
    if (rows.empty())
        return std::nullopt;
    return text(rows[0][0]);
}

bool SqlStore::setFirstPassword(const std::string& login, const std::string& passwordHash) {
    // The test for a blank hash and the write are one statement, so of two callers setting a first
    // password at once just one gets true. Use setPassword to replace an existing one.
    return !run("UPDATE accounts SET password_hash = $2 WHERE login = $1 AND password_hash = '' RETURNING "
                "login",
                {login, passwordHash})
                .empty();
}

bool SqlStore::setPassword(const std::string& login, const std::string& passwordHash) {
    // Replaces the hash whatever it was. Sessions and tokens stay valid; ending them takes a
    // separate call to endEverySession.
    return !run("UPDATE accounts SET password_hash = $2 WHERE login = $1 RETURNING login",
                {login, passwordHash})
                .empty();
}

std::vector<AccountRecord> SqlStore::accounts() {
    std::vector<AccountRecord> result;
    // The hash itself is not selected, only whether there is one. COALESCE turns the missing sum
    // of an account without photos into 0, and disabled accounts are listed too.
    for (const auto& row : run("SELECT c.login, c.created, c.disabled, CASE WHEN c.password_hash = '' THEN 0 "
                               "ELSE 1 END, (SELECT COALESCE(SUM(p.size), 0) FROM photos p JOIN albums a ON "
                               "a.id = p.album WHERE a.login = c.login) FROM accounts c ORDER BY c.login"))
        result.push_back(AccountRecord{text(row[0]), number(row[1]), number(row[2]) != 0, number(row[3]) != 0,
                                       static_cast<std::uint64_t>(number(row[4]))});
    return result;
}

bool SqlStore::setAccountDisabled(const std::string& login, bool disabled) {
    // Flips the flag and keeps the rows of tokens and sessions. tokenOwner and sessionOwner check
    // the flag on each lookup, so access stops at once and comes back on enabling, apart from
    // sessions that have expired meanwhile.
    return !run("UPDATE accounts SET disabled = $2 WHERE login = $1 RETURNING login",
                {login, static_cast<std::int64_t>(disabled ? 1 : 0)})
                .empty();
}

// Returns the public ids of the photos removed. An empty list means the account had none; nullopt
// means there was no such account.
std::optional<std::vector<std::string>> SqlStore::deleteAccount(const std::string& login) {
    std::optional<std::vector<std::string>> removed;
    transaction([&](SqlConnection& c) {
        std::vector<std::string> ids;
        // The ids have to be collected before the deletes, since nothing could name the photos
        // afterwards.
        for (const auto& row : c.query("SELECT p.public_id FROM photos p JOIN albums a ON a.id = p.album "
                                       "WHERE a.login = $1 ORDER BY p.id",
                                       {login}))
            ids.push_back(text(row[0]));
        // Rows that refer to others go first: photos before albums, and albums, tokens and
        // sessions before the account they reference.
        c.query("DELETE FROM photos WHERE album IN (SELECT id FROM albums WHERE login = $1)", {login});
        c.query("DELETE FROM albums WHERE login = $1", {login});
        c.query("DELETE FROM tokens WHERE login = $1", {login});
        c.query("DELETE FROM sessions WHERE login = $1", {login});
        if (!c.query("DELETE FROM accounts WHERE login = $1 RETURNING login", {login}).empty())
            removed = std::move(ids);
    });
    return removed;
}

std::uint64_t SqlStore::storedBytes(const std::string& login) {
    // Adds up the size column, so photos whose bytes are not in the table count as well. The sum
    // without GROUP BY yields one row in any case, and an unknown login gives 0.
    return static_cast<std::uint64_t>(
        number(run("SELECT COALESCE(SUM(p.size), 0) FROM photos p JOIN albums a "
                   "ON a.id = p.album WHERE a.login = $1",
                   {login})
                   .at(0)
                   .at(0)));
}

void SqlStore::addToken(const std::string& login, const std::string& tokenHash, const std::string& clientId,
                        std::int64_t created) {
    transaction([&](SqlConnection& c) {
        // The token's row refers to an account, so one is created first if needed. Both inserts
        // share the transaction, and a failed token leaves no new account behind.
        ensureAccount(c, login, created);
        c.query("INSERT INTO tokens (id, hash, login, client_id, created) VALUES ($1, $2, $3, $4, $5)",
                {nextValue(c, "token"), tokenHash, login, clientId, created});
    });
}

// Only the hash is stored and compared. A token of a disabled account is treated as unknown.
std::optional<std::string> SqlStore::tokenOwner(const std::string& tokenHash) {
    const auto rows = run("SELECT t.login FROM tokens t JOIN accounts c ON c.login = t.login "
                          "WHERE t.hash = $1 AND c.disabled = 0",
                          {tokenHash});
    if (rows.empty())
        return std::nullopt;
    return text(rows[0][0]);
}

std::vector<TokenRecord> SqlStore::tokens(const std::string& login) {
    std::vector<TokenRecord> result;
    // Ids come from a rising counter, so this is the order of issue. The id is what revokeToken
    // takes; the hash is not handed out.
    for (const auto& row :
         run("SELECT id, client_id, created FROM tokens WHERE login = $1 ORDER BY id", {login}))
        result.push_back(TokenRecord{number(row[0]), text(row[1]), number(row[2])});
    return result;
}

bool SqlStore::revokeToken(const std::string& login, std::int64_t id) {
    // The login is part of the condition, so knowing an id is not enough to revoke another
    // account's token; that gives false.
    return !run("DELETE FROM tokens WHERE id = $1 AND login = $2 RETURNING id", {id, login}).empty();
}

void SqlStore::addSession(const std::string& sessionHash, const std::string& login, std::int64_t expires) {
    transaction([&](SqlConnection& c) {
        // Each new session also clears out the expired ones of all accounts, which keeps the table
        // from growing without end.
        c.query("DELETE FROM sessions WHERE expires < $1", {static_cast<std::int64_t>(std::time(nullptr))});
        c.query("INSERT INTO sessions (hash, login, expires) VALUES ($1, $2, $3)",
                {sessionHash, login, expires});
    });
}

std::optional<std::string> SqlStore::sessionOwner(const std::string& sessionHash, std::int64_t now) {
    // A session ends at its expiry second: with expires 1000 it is accepted at 999 and refused at
    // 1000, even while its row is still there.
    const auto rows = run("SELECT s.login FROM sessions s JOIN accounts c ON c.login = s.login "
                          "WHERE s.hash = $1 AND s.expires > $2 AND c.disabled = 0",
                          {sessionHash, now});
    if (rows.empty())
        return std::nullopt;
    return text(rows[0][0]);
}

// An unknown hash changes nothing and is not reported.
void SqlStore::removeSession(const std::string& sessionHash) {
    run("DELETE FROM sessions WHERE hash = $1", {sessionHash});
}

void SqlStore::endEverySession(const std::string& login) {
    // Deletes the tokens along with the sessions, so clients using a token lose access too. One
    // transaction keeps a failure from ending only half of them.
    transaction([&](SqlConnection& c) {
        c.query("DELETE FROM sessions WHERE login = $1", {login});
        c.query("DELETE FROM tokens WHERE login = $1", {login});
    });
}

AlbumRecord SqlStore::addAlbum(const std::string& login, const std::string& title, const std::string& summary,
                               std::int64_t created) {
    AlbumRecord album;
    transaction([&](SqlConnection& c) {
        // If the login exists only in another letter case, this inserts nothing, and the update
        // below finds no row and throws.
        ensureAccount(c, login, created);
        // The account's row is locked by the update until the commit, so two processes adding albums to
        // one account take turns.
        const auto rows = c.query(
            "UPDATE accounts SET last_album = last_album + 1 WHERE login = $1 RETURNING last_album", {login});
        if (rows.size() != 1)
            throw StoreError("no account \"" + login + "\"");
        const std::int64_t n = number(rows[0][0]);
        // The throw rolls back the increment, so last_album stays at 999999 and later attempts
        // fail the same way.
        if (n > kLastAlbumNumber)
            throw StoreError("the account \"" + login + "\" has no album numbers left");
        const std::string pageId = randomId();
        // An album has three identifiers: an internal id unique across accounts, which photos
        // refer to, the number n counted within the account, and the random page id. Deleting an
        // album does not lower last_album, so its number is not given out again while the account
        // exists.
        c.query(
            "INSERT INTO albums (id, number, login, title, summary, created, page_id, listed) VALUES ($1, "
            "$2, $3, $4, $5, $6, $7, 0)",
            {nextValue(c, "album"), n, login, title, summary, created, pageId});
        // Built from the values just written, with no photos and not listed, which saves reading
        // the row back.
        album = AlbumRecord{login, std::to_string(n), title, summary, created, 0, pageId, false};
    });
    return album;
}

std::vector<AlbumRecord> SqlStore::albums(const std::string& login) {
    std::vector<AlbumRecord> result;
    // Unlisted albums are included; the listed flag in the record lets the caller decide what to
    // show.
    for (const auto& row :
         run(std::string("SELECT ") + kAlbumColumns + " FROM albums a WHERE a.login = $1 ORDER BY a.number",
             {login}))
        result.push_back(albumOf(row));
    return result;
}

// Text that is not a number is treated as an album that does not exist. The parameter hides the
// number() helper inside this method.
std::optional<AlbumRecord> SqlStore::album(const std::string& login, const std::string& number) {
    if (!isDigits(number))
        return std::nullopt;
    const auto rows =
        run(std::string("SELECT ") + kAlbumColumns + " FROM albums a WHERE a.login = $1 AND a.number = $2",
            {login, std::stoll(number)});
    if (rows.empty())
        return std::nullopt;
    return albumOf(rows[0]);
}

// Page ids are unique only within an account, so the login is needed to pick the right album.
// Albums from before random ids are found by their number here.
std::optional<AlbumRecord> SqlStore::albumByPage(const std::string& login, const std::string& pageId) {
    if (!isPublicId(pageId))
        return std::nullopt;
    const auto rows =
        run(std::string("SELECT ") + kAlbumColumns + " FROM albums a WHERE a.login = $1 AND a.page_id = $2",
            {login, pageId});
    if (rows.empty())
        return std::nullopt;
    return albumOf(rows[0]);
}

bool SqlStore::setAlbumListed(const std::string& login, const std::string& albumNumber, bool listed) {
    // The digit check comes first and short-circuits, so stoll never sees other text. The result
    // says whether the album exists, and is true also if the flag already had that value.
    return isDigits(albumNumber) &&
           !run("UPDATE albums SET listed = $3 WHERE login = $1 AND number = $2 RETURNING id",
                {login, std::stoll(albumNumber), static_cast<std::int64_t>(listed ? 1 : 0)})
                .empty();
}

bool SqlStore::renameAlbum(const std::string& login, const std::string& albumNumber,
                           const std::string& title) {
    // Only the title changes. Number and page id stay, so existing addresses still lead to the
    // album.
    return isDigits(albumNumber) &&
           !run("UPDATE albums SET title = $3 WHERE login = $1 AND number = $2 RETURNING id",
                {login, std::stoll(albumNumber), title})
                .empty();
}

// Returns the public ids of the deleted photos, empty for an album without photos, or nullopt when
// the number is malformed or the login has no such album.
std::optional<std::vector<std::string>> SqlStore::deleteAlbum(const std::string& login,
                                                              const std::string& albumNumber) {
    std::optional<std::vector<std::string>> removed;
    if (!isDigits(albumNumber))
        return removed;
    transaction([&](SqlConnection& c) {
        const auto album = c.query("SELECT id FROM albums WHERE login = $1 AND number = $2",
                                   {login, std::stoll(albumNumber)});
        // Leaves the lambda only; the transaction commits without changes and removed stays
        // nullopt.
        if (album.empty())
            return;
        const std::int64_t id = number(album[0][0]);
        std::vector<std::string> ids;
        // Photos refer to the album, so they go first. Deleting and collecting the ids is one
        // statement, which leaves no gap for a photo to be deleted but not reported; their order
        // is not fixed.
        for (const auto& row : c.query("DELETE FROM photos WHERE album = $1 RETURNING public_id", {id}))
            ids.push_back(text(row[0]));
        c.query("DELETE FROM albums WHERE id = $1", {id});
        removed = std::move(ids);
    });
    return removed;
}

// Writes nothing to the database. That the id is unique is enforced later, by the index on
// public_id when addPhoto inserts the photo.
std::string SqlStore::reservePhotoId() {
    return randomId();
}

bool SqlStore::addPhoto(const PhotoRecord& photo) {
    if (!isPublicId(photo.photo.id) || !isDigits(photo.albumNumber))
        return false;
    bool added = false;
    // The photo's own id is the public one; the counter supplies the internal id that sorts it
    // within the album. If the album is missing, the transaction still commits, so that counter
    // value is skipped. A public id already in use makes the insert throw instead of giving false.
    transaction([&](SqlConnection& c) { added = insertPhoto(c, photo, nextValue(c, "photo")); });
    return added;
}

std::vector<Photo> SqlStore::albumPhotos(const std::string& login, const std::string& number) {
    std::vector<Photo> result;
    if (!isDigits(number))
        return result;
    // Sorted by internal id, so photos appear in the order they were added. A missing album and an
    // empty one both give an empty list.
    for (const auto& row : run(std::string("SELECT ") + kPhotoColumns +
                                   " FROM photos p JOIN albums a ON a.id = p.album "
                                   "WHERE a.login = $1 AND a.number = $2 ORDER BY p.id",
                               {login, std::stoll(number)}))
        result.push_back(photoOf(row).photo);
    return result;
}

std::optional<PhotoRecord> SqlStore::photo(const std::string& login, const std::string& id) {
    if (!isPublicId(id))
        return std::nullopt;
    // Ownership is checked through the album, since a photo row has no login of its own; another
    // account's photo gives nullopt.
    const auto rows = run(std::string("SELECT ") + kPhotoColumns +
                              " FROM photos p JOIN albums a ON a.id = p.album "
                              "WHERE a.login = $1 AND p.public_id = $2",
                          {login, id});
    if (rows.empty())
        return std::nullopt;
    return photoOf(rows[0]);
}

// Looks across all accounts, unlike photo() and deletePhoto().
bool SqlStore::photoExists(const std::string& id) {
    return isPublicId(id) && !run("SELECT 1 FROM photos WHERE public_id = $1", {id}).empty();
}

bool SqlStore::deletePhoto(const std::string& login, const std::string& id) {
    return isPublicId(id) &&
           !run("DELETE FROM photos WHERE public_id = $2 AND album IN (SELECT id FROM albums WHERE login = "
                "$1) RETURNING id",
                {login, id})
                .empty();
}

bool SqlStore::import(const Snapshot& s) {
    bool imported = false;
    transaction([&](SqlConnection& c) {
        // The digest marks a snapshot as done. If it is already there, no row comes back and the
        // import is skipped with false. As the mark shares the transaction, a failed import takes
        // it back and can be tried again.
        if (!c.query("INSERT INTO imported_files (digest, imported) VALUES ($1, $2) ON CONFLICT (digest) DO "
                     "NOTHING "
                     "RETURNING digest",
                     {s.digest, static_cast<std::int64_t>(std::time(nullptr))})
                 .empty())
            imported = true;
        if (!imported)
            return;
        // Accounts come first, then tokens and albums, then photos, so that each row finds the one
        // it refers to. There is no conflict clause: a login that already exists makes the insert
        // fail and undoes the whole import.
        for (const auto& login : s.logins)
            c.query("INSERT INTO accounts (login, password_hash, created) VALUES ($1, '', $2)",
                    {login, static_cast<std::int64_t>(std::time(nullptr))});
        for (const auto& [login, hash] : s.tokenHashes)
            c.query("INSERT INTO tokens (id, hash, login, client_id, created) VALUES ($1, $2, $3, '', $4)",
                    {nextValue(c, "token"), hash, login, static_cast<std::int64_t>(std::time(nullptr))});
        for (const auto& a : s.albums) {
            if (!isDigits(a.number))
                throw StoreError("bad album number " + a.number);
            const std::int64_t n = std::stoll(a.number);
            // An older service's albums were public under their numbers, and stay so.
            c.query("INSERT INTO albums (id, number, login, title, summary, created, page_id, listed) VALUES "
                    "($1, $2, $3, $4, $5, $6, $7, 1)",
                    {nextValue(c, "album"), n, a.login, a.title, a.summary, a.created, a.number});
            // Moves last_album up to the highest imported number and never down, so addAlbum does
            // not repeat one. From 100000, importing 100003 and then 100001 leaves 100003, and the
            // next new album is 100004.
            c.query("UPDATE accounts SET last_album = CASE WHEN last_album < $2 THEN $2 ELSE last_album END "
                    "WHERE login = $1",
                    {a.login, n});
        }
        for (const auto& p : s.photos) {
            // Imported photos keep their number as both internal and public id, so it must be
            // digits here, although addPhoto also accepts random ids.
            if (!isDigits(p.photo.id) || !isDigits(p.albumNumber))
                throw StoreError("bad photo id " + p.photo.id);
            if (!insertPhoto(c, p, std::stoll(p.photo.id)))
                throw StoreError("photo " + p.photo.id + " belongs to an unknown album");
        }
        // Photo ids were taken from the snapshot and not from the counter, so the counter must
        // catch up or a later nextValue could repeat one. It is never lowered.
        const char* raise =
            "UPDATE counters SET value = CASE WHEN value < $2 THEN $2 ELSE value END WHERE name = $1";
        // One less than the next value, because nextValue adds one before returning: a nextPhoto
        // of 1000050 stores 1000049, and the next photo gets 1000050.
        c.query(raise, {"album", s.nextAlbum - 1});
        c.query(raise, {"photo", s.nextPhoto - 1});
    });
    return imported;
}

} // namespace photoservice
