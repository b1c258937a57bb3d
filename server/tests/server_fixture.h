#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "http_client.h"
#include "server_process.h"

namespace parvolane::server::test {

enum class Backend { Sqlite, Postgres };

// A fresh database of either kind per test (PostgreSQL: one shared private cluster, a database per test),
// servers over it, and the requests of the program as helpers.
class ServerTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override;
    void TearDown() override;

    // The settings that select this test's database.
    std::vector<std::string> databaseArgs() const;
    // A server over this test's database with cheap hashing and `extra` settings.
    std::unique_ptr<ServerProcess> startServer(std::vector<std::string> extra = {});

    // Rows of a table in this test's database, read straight from the database.
    long long countRows(const std::string& table);
    // One number from a query on this test's PostgreSQL database; -1 when it fails.
    long long queryNumber(const std::string& sql);
    // Restarts the shared PostgreSQL cluster.
    void restartPostgres();

    std::filesystem::path m_dir;
    std::filesystem::path m_log;
    std::string m_database; // libpq connection string, PostgreSQL only
};

std::string backendName(const ::testing::TestParamInfo<Backend>& info);

// Requests as the program sends them.
HttpAnswer postJson(std::uint16_t port, const std::string& path, const std::string& json);
HttpAnswer authed(std::uint16_t port, const std::string& method, const std::string& path,
                  const std::string& token);
HttpAnswer upload(std::uint16_t port, const std::string& token, const Multipart& body);
std::string credentials(const std::string& email, const std::string& password,
                        const std::string& device = "Linux device");
// Registers and gives the token; fails the test when the server refuses.
// The first column of the first row of a query on a SQLite database, read-only; -1 when there is none.
long long sqliteNumber(const std::filesystem::path& database, const std::string& sql);

std::string registerAccount(std::uint16_t port, const std::string& email,
                            const std::string& password = "password1");

// The answer's JSON object (parsed with a parser of the caller's; valid while it lives).
simdjson::dom::object object(simdjson::dom::parser& parser, const HttpAnswer& answer);
std::string errorOf(const HttpAnswer& answer);

} // namespace parvolane::server::test
