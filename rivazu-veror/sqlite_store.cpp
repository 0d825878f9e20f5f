#include "sql_store.h"

#include <sqlite3.h>

#include <unordered_map>

namespace photoservice {

namespace {

// The statements a connection keeps compiled; far more than the store's queries, so the limit only
// guards against a text that differs each time.
constexpr std::size_t kMaxPrepared = 128;

class SqliteConnection final : public SqlConnection {
public:
    explicit SqliteConnection(const std::string& path) {
        const bool memory = path.empty();
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw StoreError("cannot open the database " + path + ": " + message);
        }
        sqlite3_busy_timeout(db_, 10000);
        // WAL lets readers go on while one connection writes; FULL syncs every commit, so a record that
        // was answered with 201 survives a power cut.
        script(std::string(memory ? "" : "PRAGMA journal_mode = WAL;") +
               "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
    }
    ~SqliteConnection() override {
        for (const auto& [sql, statement] : prepared_)
            sqlite3_finalize(statement);
        sqlite3_close(db_);
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params) override {
        sqlite3_stmt* statement = preparedStatement(sql);
        // The statement stays prepared for the next query of the same text; it only lets go of this
        // one's bindings and results.
        const auto finalize = [&] {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        };
        for (std::size_t i = 0; i < params.size(); ++i) {
            std::string name = "$";
            name += std::to_string(i + 1);
            const int at = sqlite3_bind_parameter_index(statement, name.c_str());
            if (at == 0)
                continue;
            const SqlValue& v = params[i];
            int rc = SQLITE_OK;
            if (v.kind == SqlValue::Kind::Int)
                rc = sqlite3_bind_int64(statement, at, v.number);
            else if (v.kind == SqlValue::Kind::Blob)
                rc = sqlite3_bind_blob64(statement, at, v.text.data(), v.text.size(), SQLITE_TRANSIENT);
            else
                rc = sqlite3_bind_text64(statement, at, v.text.data(), v.text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            if (rc != SQLITE_OK) {
                finalize();
                fail("bind");
            }
        }
        std::vector<SqlRow> rows;
        for (;;) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                const std::string message = sqlite3_errmsg(db_); // before the reset
                finalize();
                throw StoreError("database step: " + message);
            }
            SqlRow row;
            const int columns = sqlite3_column_count(statement);
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                    continue;
                }
                const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, c));
                const int size = sqlite3_column_bytes(statement, c);
                row.emplace_back(data ? std::string(data, static_cast<std::size_t>(size)) : std::string());
            }
            rows.push_back(std::move(row));
        }
        finalize();
        return rows;
    }

    void script(const std::string& sql) override {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error ? error : "unknown error";
            sqlite3_free(error);
            throw StoreError("database: " + message);
        }
    }

private:
    // A connection runs the same few statements over and over (every image request looks its photo up),
    // so each text is compiled once and kept. SQLite compiles a kept statement again by itself when the
    // schema changes.
    sqlite3_stmt* preparedStatement(const std::string& sql) {
        if (const auto it = prepared_.find(sql); it != prepared_.end())
            return it->second;
        if (prepared_.size() >= kMaxPrepared) {
            for (const auto& [text, kept] : prepared_)
                sqlite3_finalize(kept);
            prepared_.clear();
        }
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                               &statement, nullptr) != SQLITE_OK)
            fail("prepare");
        prepared_.emplace(sql, statement);
        return statement;
    }

    [[noreturn]] void fail(const char* step) {
        throw StoreError(std::string("database ") + step + ": " + sqlite3_errmsg(db_));
    }

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> prepared_;
};

} // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path) {
    // SQLite counts its memory under one process-wide lock on every allocation, which the workers that
    // look photos up at once would queue on; the service never asks for those counts. This only takes
    // effect before SQLite's first use in the process and is refused harmlessly after it.
    static const bool uncounted = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    (void)uncounted;
    // A private in-memory database lives in its one connection, so it gets a pool of one.
    SqlDialect dialect{"BLOB", "BEGIN IMMEDIATE", "", false};
    return std::make_unique<SqlStore>(
        dialect, [path] { return std::make_unique<SqliteConnection>(path); }, path.empty() ? 1 : 4);
}

} // namespace photoservice
