#include "sql_store.h"

#include <libpq-fe.h>
#include <poll.h>

namespace photoservice {

namespace {

// Type OIDs of the parameters and results this store uses.
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kBytea = 17;

class PostgresConnection final : public SqlConnection {
public:
    explicit PostgresConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            // The message names the server, never the password of the connection string.
            const std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
            PQfinish(conn_);
            throw StoreError("cannot connect to PostgreSQL: " + message);
        }
        script("SET client_min_messages = warning");
    }
    ~PostgresConnection() override { PQfinish(conn_); }
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params) override {
        reconnectIfLost();
        std::vector<Oid> types;
        std::vector<std::string> texts;
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        texts.reserve(params.size());
        for (const SqlValue& v : params) {
            texts.push_back(v.kind == SqlValue::Kind::Int ? std::to_string(v.number) : v.text);
            types.push_back(v.kind == SqlValue::Kind::Int    ? kInt8
                            : v.kind == SqlValue::Kind::Blob ? kBytea
                                                             : kText);
            formats.push_back(v.kind == SqlValue::Kind::Blob ? 1 : 0);
            lengths.push_back(static_cast<int>(texts.back().size()));
        }
        for (const auto& t : texts)
            values.push_back(t.c_str());
        PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), types.data(),
                                        values.data(), lengths.data(), formats.data(), 0);
        const auto status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn_);
            PQclear(result);
            failed(message);
        }
        std::vector<SqlRow> rows;
        const int columns = PQnfields(result);
        for (int r = 0; r < PQntuples(result); ++r) {
            SqlRow row;
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(result, r, c)) {
                    row.emplace_back(std::nullopt);
                } else if (PQftype(result, c) == kBytea) {
                    std::size_t size = 0;
                    unsigned char* bytes = PQunescapeBytea(
                        reinterpret_cast<const unsigned char*>(PQgetvalue(result, r, c)), &size);
                    row.emplace_back(std::string(reinterpret_cast<const char*>(bytes), size));
                    PQfreemem(bytes);
                } else {
                    row.emplace_back(std::string(PQgetvalue(result, r, c),
                                                 static_cast<std::size_t>(PQgetlength(result, r, c))));
                }
            }
            rows.push_back(std::move(row));
        }
        PQclear(result);
        return rows;
    }

    void script(const std::string& sql) override {
        reconnectIfLost();
        PGresult* result = PQexec(conn_, sql.c_str());
        const auto status = PQresultStatus(result);
        const std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn_);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            failed(message);
    }

private:
    // A server restart breaks pooled connections. One the server has closed while it lay idle
    // is found by reading what waits on it (the server's farewell, then the end of the stream),
    // and opened again before the statement goes out on it.
    void reconnectIfLost() {
        const PGTransactionStatusType before = PQtransactionStatus(conn_);
        if (!closedByServer())
            return;
        PQreset(conn_);
        if (PQstatus(conn_) != CONNECTION_OK)
            throw StoreUnavailable(std::string("cannot reach PostgreSQL: ") + PQerrorMessage(conn_));
        PQclear(PQexec(conn_, "SET client_min_messages = warning"));
        // A transaction under way went with its connection: the statements after it must not run
        // on their own, outside it, on the new one.
        if (before == PQTRANS_INTRANS || before == PQTRANS_INERROR)
            throw StoreUnavailable("lost the connection to PostgreSQL during a transaction");
    }

    bool closedByServer() {
        pollfd waiting{PQsocket(conn_), POLLIN, 0};
        // An idle connection has nothing to read unless the server wrote to it: a few reads reach
        // the end of what a closing server sends.
        for (int reads = 0; PQstatus(conn_) == CONNECTION_OK && reads < 8; ++reads) {
            if (::poll(&waiting, 1, 0) <= 0)
                return false;
            if ((waiting.revents & (POLLHUP | POLLERR)) != 0 || PQconsumeInput(conn_) == 0)
                return true;
        }
        return PQstatus(conn_) != CONNECTION_OK;
    }

    // A connection lost during the statement is opened again at the next one.
    [[noreturn]] void failed(const std::string& message) {
        if (PQstatus(conn_) != CONNECTION_OK)
            throw StoreUnavailable("lost the connection to PostgreSQL: " + message);
        throw StoreError("database: " + message);
    }

    PGconn* conn_;
};

} // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& conninfo) {
    // The advisory lock keeps two processes that start together from migrating the schema at once.
    SqlDialect dialect{"BYTEA", "BEGIN", "SELECT pg_advisory_xact_lock(7271601)", true};
    return std::make_unique<SqlStore>(
        dialect, [conninfo] { return std::make_unique<PostgresConnection>(conninfo); }, 4);
}

} // namespace photoservice
