/*
 * Sets up each test's temporary folder and, for PostgreSQL, a new database in one shared cluster
 * that starts on first use. It starts server processes with the database settings, cheap hashing
 * and any extra settings, in that order. It reads single numbers straight from either database so
 * tests can check what was stored. It also builds the HTTP requests the tests send and parses
 * their JSON answers. SetUp must run before startServer or countRows, because m_dir and m_database
 * are filled there.
 */
#include "server_fixture.h"

#include <atomic>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "postgres_cluster.h"

namespace parvolane::server::test {

namespace {

// A function-local static is constructed on the first call, so the cluster only starts once a
// PostgreSQL test has passed the binaries check. It is destroyed at program exit, after every
// test.
PostgresCluster& cluster() {
    // Started on first use, stopped when the test program ends.
    static PostgresCluster instance;
    return instance;
}

// Numbers the per-test databases t1, t2, … so no two tests share one. Being atomic, two SetUp
// calls running at once still get different names.
std::atomic<int> g_databases{0};

} // namespace

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

void ServerTest::SetUp() {
    char pattern[] = "/tmp/parvolane-server-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_log = m_dir / "server.log";
    if (GetParam() == Backend::Postgres) {
        // GTEST_SKIP inside SetUp skips the test body, and m_database stays empty.
        if (PostgresCluster::binaries().empty()) GTEST_SKIP() << "PostgreSQL is not installed";
        m_database = cluster().createDatabase("t" + std::to_string(++g_databases));
    }
}

// After a failure the whole folder is kept and the log path is printed for inspection. Otherwise
// it is removed, with an error_code so a failed removal does not throw from TearDown.
void ServerTest::TearDown() {
    if (HasFailure() && std::filesystem::exists(m_log))
        std::printf("server log kept in %s\n", m_log.c_str());
    else {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

std::vector<std::string> ServerTest::databaseArgs() const {
    if (GetParam() == Backend::Postgres) return {"--database", m_database};
    return {"--data", (m_dir / "data").string()};
}

std::unique_ptr<ServerProcess> ServerTest::startServer(std::vector<std::string> extra) {
    std::vector<std::string> args = databaseArgs();
    for (auto& a : cheapHashing())
        args.push_back(a);
    for (auto& a : extra)
        args.push_back(a);
    return std::make_unique<ServerProcess>(args, m_log);
}

void ServerTest::restartPostgres() {
    cluster().restart();
}

// Each call opens and closes its own connection, so it sees everything committed by the servers.
// It returns -1 when the query yields no tuple result, for example when the SQL is invalid.
long long ServerTest::queryNumber(const std::string& sql) {
    PGconn* conn = PQconnectdb(m_database.c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    const long long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    PQfinish(conn);
    return n;
}

// The table name is pasted into the SQL unquoted, so it must be a plain table name.
long long ServerTest::countRows(const std::string& table) {
    const std::string sql = "SELECT COUNT(*) FROM " + table;
    if (GetParam() == Backend::Postgres) return queryNumber(sql);
    return sqliteNumber(m_dir / "data" / "parvolane.sqlite3", sql);
}

// The database is opened read-only, so the count cannot change the server's data. sqlite3_finalize
// and sqlite3_close accept null handles, so cleanup runs on every path; -1 means the open or
// prepare failed, or no row came back.
long long sqliteNumber(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
}

HttpAnswer postJson(std::uint16_t port, const std::string& path, const std::string& json) {
    HttpRequest r;
    r.method = "POST";
    r.path = path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = {json};
    return send(port, r);
}

HttpAnswer authed(std::uint16_t port, const std::string& method, const std::string& path,
                  const std::string& token) {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.headers = {{"Authorization", "Bearer " + token}};
    return send(port, r);
}

HttpAnswer upload(std::uint16_t port, const std::string& token, const Multipart& body) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/cloud/tracks";
    r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", body.contentType()}};
    r.body = body.pieces();
    return send(port, r);
}

// The values are pasted into the JSON without escaping, so they must contain no quote or
// backslash.
std::string credentials(const std::string& email, const std::string& password, const std::string& device) {
    return R"({"email":")" + email + R"(","password":")" + password + R"(","deviceName":")" + device + "\"}";
}

std::string registerAccount(std::uint16_t port, const std::string& email, const std::string& password) {
    const HttpAnswer a = postJson(port, "/auth/register", credentials(email, password));
    EXPECT_EQ(a.status, 200) << a.body;
    simdjson::dom::parser parser;
    std::string_view token;
    // The get call returns a non-zero error when "token" is absent or is not a string. In that
    // case, as on any non-200 status, an empty token is returned.
    if (a.status != 200 || object(parser, a)["token"].get_string().get(token)) return {};
    return std::string(token);
}

simdjson::dom::object object(simdjson::dom::parser& parser, const HttpAnswer& answer) {
    simdjson::dom::object o;
    // The returned object points into the parser's buffer: it goes stale once that parser parses
    // again or is destroyed. On failure the test is marked failed and an empty default object is
    // returned.
    if (parser.parse(answer.body).get_object().get(o)) ADD_FAILURE() << "not a JSON object: " << answer.body;
    return o;
}

std::string errorOf(const HttpAnswer& answer) {
    simdjson::dom::parser parser;
    std::string_view message;
    simdjson::dom::object o;
    // Returns "<no error>" when the body is not a JSON object or has no string "error" member.
    if (parser.parse(answer.body).get_object().get(o) || o["error"].get_string().get(message))
        return "<no error>";
    return std::string(message);
}

} // namespace parvolane::server::test
