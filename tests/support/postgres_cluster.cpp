/*
 * Starts a private PostgreSQL server with the installed server tools and hands out databases on it
 * through libpq. The constructor finds the binaries, prepares the folder, picks a port, runs
 * initdb and starts the server, in an order where later steps use what earlier ones left. Tools
 * run through PostgresCluster::run, which puts the output of a failed one into why_. A session
 * needs only a connection string, such as the one freshDatabase returns.
 */
#include "postgres_cluster.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kvorbel::test {

namespace {

// The newest server version Debian installed, "" when there is none.
QString serverBinDir() {
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    // Sorted by name and walked from the end, so with 15 and 16 present, 16 is tried first. A
    // folder lacking initdb or pg_ctl is passed over for the next one.
    const QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        const QString bin = versions.filePath(*it + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/pg_ctl")))
            return bin;
    }
    return {};
}

// Binds to port 0, so that the system picks an unused port, and reads the choice back with
// getsockname. The socket is closed before returning because the server must bind the port itself.
// Returns 0 when a step fails.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

} // namespace

PostgresCluster::PostgresCluster() : binDir_(serverBinDir()) {
    if (binDir_.isEmpty()) {
        why_ = QStringLiteral(
            "the PostgreSQL server binaries (initdb, pg_ctl under /usr/lib/postgresql) are not "
            "installed; scripts/install-deps installs them");
        return;
    }
    if (!dir_.isValid()) {
        why_ = QStringLiteral("no temporary folder");
        return;
    }
    // The folder must change owner before initdb runs, since initdb then works as nobody and has
    // to create the data folder inside it.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::chown(dir_.path().toLocal8Bit().constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
            why_ = QStringLiteral("cannot hand the cluster's folder to the user nobody");
            return;
        }
        asNobody_ = true;
    }
    port_ = freeLoopbackPort();
    const QString data = dir_.filePath(QStringLiteral("data"));
    // No password is set up here, which is why the connection strings of freshDatabase carry none.
    if (!run(binDir_ + QStringLiteral("/initdb"),
             {QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("postgres"),
              QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--no-locale"), QStringLiteral("--no-sync")}))
        return;
    // Kept in a member because restart has to pass the same port and socket folder again. With -k
    // the Unix socket goes into the temporary folder, where the server's user can write.
    serverOptions_ =
        QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off").arg(port_).arg(dir_.path());
    // With -w pg_ctl returns only once the server is up or has failed, so freshDatabase can
    // connect right after construction.
    running_ =
        run(binDir_ + QStringLiteral("/pg_ctl"),
            {QStringLiteral("-D"), data, QStringLiteral("-o"), serverOptions_, QStringLiteral("-l"),
             dir_.filePath(QStringLiteral("server.log")), QStringLiteral("-w"), QStringLiteral("start")});
    started_ = running_;
    // The log is appended after run has set why_, because run replaces the whole text.
    if (!running_)
        why_ += serverLog();
}

// After a failed restart running_ is false, so further restarts and freshDatabase are refused,
// while started_ still makes the destructor try a stop.
bool PostgresCluster::restart(const QString& mode) {
    if (!running_)
        return false;
    running_ =
        run(binDir_ + QStringLiteral("/pg_ctl"),
            {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-m"), mode,
             QStringLiteral("-o"), serverOptions_, QStringLiteral("-l"),
             dir_.filePath(QStringLiteral("server.log")), QStringLiteral("-w"), QStringLiteral("restart")});
    if (!running_)
        why_ += serverLog();
    return running_;
}

QString PostgresCluster::serverLog() const {
    QFile log(dir_.filePath(QStringLiteral("server.log")));
    return log.open(QIODevice::ReadOnly) ? QStringLiteral("\n") + QString::fromLocal8Bit(log.readAll())
                                         : QString();
}

// The body runs before the members are destroyed, so the server is stopped before dir_ removes its
// files. An immediate stop skips the shutdown checkpoint, which data about to be deleted does not
// need.
PostgresCluster::~PostgresCluster() {
    if (started_)
        run(binDir_ + QStringLiteral("/pg_ctl"),
            {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-m"),
             QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")});
}

bool PostgresCluster::run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (asNobody_)
        process.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("nobody"),
                                                             QStringLiteral("--"), program} +
                                                     arguments);
    else
        process.start(program, arguments);
    // The wait is limited to two minutes and also fails when the program could not be started. An
    // exit code counts only after a normal exit.
    const bool ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (!ok)
        why_ = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
    return ok;
}

// Connects to the postgres database that initdb creates and makes store1, store2 and so on from
// there. The counter rises before the attempt, so a name is not tried twice.
std::string PostgresCluster::freshDatabase() {
    if (!running_)
        throw std::runtime_error("the PostgreSQL cluster is not running");
    const std::string server = "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/";
    const std::string name = "store" + std::to_string(++databases_);
    PGconn* conn = PQconnectdb((server + "postgres").c_str());
    PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    // Copied before PQfinish, which frees the connection that owns the message.
    const std::string error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    if (!ok)
        throw std::runtime_error("cannot create a database: " + error);
    return server + name;
}

// A failed connection still leaves an object to be released by PQfinish; the reason is in error()
// from the start.
PostgresSession::PostgresSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK)
        error_ = PQerrorMessage(conn_);
}

PostgresSession::~PostgresSession() {
    PQfinish(conn_);
}

// When sql holds several statements, PQexec gives the result of the last one run. A NULL in the
// first column reads as "", just like no row. An error text from an earlier call stays after a
// success, so the return value tells the outcome.
std::optional<std::string> PostgresSession::run(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(result);
    std::optional<std::string> value;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        value = PQntuples(result) > 0 && PQnfields(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    else
        error_ = PQerrorMessage(conn_);
    PQclear(result);
    return value;
}

} // namespace kvorbel::test
