#pragma once

#include <QString>
#include <QTemporaryDir>

#include <optional>
#include <string>

struct pg_conn; // libpq's connection

namespace kvorbel::test {

// A throwaway PostgreSQL cluster: initdb and pg_ctl from Debian's server package, run in a temporary
// folder, listening on a free loopback port with trust authentication, stopped and removed at the end.
// The server refuses to run as root, so under root it runs as the user "nobody".
class PostgresCluster {
public:
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // False when the server binaries are absent; why() then says so. Also false when the cluster did
    // not start, with the reason and the server's log in why().
    bool running() const { return running_; }
    bool installed() const { return !binDir_.isEmpty(); }
    QString why() const { return why_; }

    // A connection string for a new, empty database of the cluster.
    std::string freshDatabase();

    // Stops the server and starts it again on the same port and data, as an administrator's restart
    // does; every open session is cut. mode is pg_ctl's way of stopping: "fast" ends the sessions
    // politely, "immediate" kills the server as a crash would and recovery runs at the start. False
    // when the server did not come back, with the reason and the server's log in why().
    bool restart(const QString& mode);

private:
    bool run(const QString& program, const QStringList& arguments);
    QString serverLog() const;

    QString binDir_;
    QTemporaryDir dir_;
    int port_ = 0;
    QString serverOptions_;
    int databases_ = 0;
    bool running_ = false;
    bool started_ = false; // stopped at the end even after a failed restart, which may leave it up
    bool asNobody_ = false;
    QString why_;
};

// A session of the test's own on a database of the cluster, for what the code under test must meet
// from other clients: a row or a table locked, a statement that waits.
class PostgresSession {
public:
    explicit PostgresSession(const std::string& conninfo);
    ~PostgresSession();
    PostgresSession(const PostgresSession&) = delete;
    PostgresSession& operator=(const PostgresSession&) = delete;

    // Runs the statements and returns the first column of the first row ("" when there is none), or
    // nullopt when the server refused them or the session is lost; error() then says why.
    std::optional<std::string> run(const std::string& sql);
    std::string error() const { return error_; }

private:
    pg_conn* conn_;
    std::string error_;
};

} // namespace kvorbel::test
