#pragma once

#include <filesystem>
#include <string>

namespace parvolane::server::test {

// A private PostgreSQL 15 cluster in a temporary folder, reachable only on a Unix socket there, started by
// the tests and stopped at the end. Run as root (as CI does), it runs as the user nobody.
class PostgresCluster {
public:
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // A libpq connection string for a new, empty database of that name.
    std::string createDatabase(const std::string& name);
    // As an administrator's `pg_ctl restart`: every session ends, the cluster is back when this returns.
    void restart();

    // Where initdb and pg_ctl are; empty when PostgreSQL is not installed.
    static std::filesystem::path binaries();

private:
    int run(const std::string& command);
    std::filesystem::path m_dir;
};

} // namespace parvolane::server::test
