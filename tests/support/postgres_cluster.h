#pragma once

#include <QString>
#include <QTemporaryDir>

#include <string>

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

private:
    bool run(const QString& program, const QStringList& arguments);

    QString binDir_;
    QTemporaryDir dir_;
    int port_ = 0;
    int databases_ = 0;
    bool running_ = false;
    bool asNobody_ = false;
    QString why_;
};

} // namespace kvorbel::test
