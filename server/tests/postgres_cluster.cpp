/*
 * Runs a throwaway PostgreSQL server for tests: the constructor finds the binaries, makes a
 * private temporary directory, runs initdb with trust authentication and starts the server
 * listening only on a Unix socket in that directory. The destructor stops it immediately and
 * deletes the directory. createDatabase connects through that socket as postgres, creates a
 * database and returns a connection string for it; restart stops and starts the same data
 * directory. Every shell command goes through run, which switches to nobody when the process is
 * root.
 */
#include "postgres_cluster.h"

#include <cstdlib>
#include <stdexcept>

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace parvolane::server::test {

namespace {
constexpr const char* kRunAs = "nobody";
}

// Returns the first of the two listed directories that holds pg_ctl, or an empty path when neither
// does.
std::filesystem::path PostgresCluster::binaries() {
    for (const char* dir : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin"})
        if (std::filesystem::exists(std::filesystem::path(dir) / "pg_ctl")) return dir;
    return {};
}

PostgresCluster::PostgresCluster() {
    const auto bin = binaries();
    if (bin.empty()) throw std::runtime_error("PostgreSQL is not installed");
    // mkdtemp replaces the XXXXXX in place, so the array itself becomes the directory path.
    char pattern[] = "/tmp/parvolane-pg-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    if (getuid() == 0) {
        const passwd* user = getpwnam(kRunAs);
        if (!user) throw std::runtime_error("No user nobody to run PostgreSQL as");
        // Gives nobody ownership so initdb and the server, both run as nobody, can write in the
        // directory.
        if (chown(m_dir.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
    const std::string data = (m_dir / "data").string();
    if (run(bin.string() + "/initdb -D " + data + " -U postgres --auth=trust -E UTF8 --no-sync >" +
            (m_dir / "initdb.log").string() + " 2>&1") != 0)
        throw std::runtime_error("initdb failed; see " + (m_dir / "initdb.log").string());
    const std::string options =
        "-k " + m_dir.string() + " -c listen_addresses= -c fsync=off -c max_connections=200";
    if (run(bin.string() + "/pg_ctl -D " + data + " -l " + (m_dir / "server.log").string() +
            " -w -t 60 -o \"" + options + "\" start >/dev/null") != 0)
        throw std::runtime_error("PostgreSQL did not start; see " + (m_dir / "server.log").string());
}

PostgresCluster::~PostgresCluster() {
    run(binaries().string() + "/pg_ctl -D " + (m_dir / "data").string() +
        " -m immediate -w stop >/dev/null 2>&1");
    std::error_code ec;
    // Removal errors go into ec and are ignored, so the destructor never throws.
    std::filesystem::remove_all(m_dir, ec);
}

void PostgresCluster::restart() {
    if (run(binaries().string() + "/pg_ctl -D " + (m_dir / "data").string() + " -l " +
            (m_dir / "server.log").string() + " -m fast -w -t 60 restart >/dev/null") != 0)
        throw std::runtime_error("PostgreSQL did not restart; see " + (m_dir / "server.log").string());
}

int PostgresCluster::run(const std::string& command) {
    // As root the command runs as nobody: PostgreSQL refuses to run as root.
    const std::string line =
        getuid() == 0 ? "runuser -u " + std::string(kRunAs) + " -- sh -c '" + command + "'" : command;
    // Returns the exit code, or -1 when the shell did not exit normally.
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PostgresCluster::createDatabase(const std::string& name) {
    // A host that is a directory path makes libpq connect through the Unix socket there.
    const std::string admin = "host=" + m_dir.string() + " user=postgres dbname=postgres";
    PGconn* conn = PQconnectdb(admin.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("Cannot reach the test cluster: " + message);
    }
    PGresult* r = PQexec(conn, ("CREATE DATABASE \"" + name + "\"").c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("Cannot create the test database " + name);
    return "host=" + m_dir.string() + " user=postgres dbname=" + name;
}

} // namespace parvolane::server::test
