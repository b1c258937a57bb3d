// Several server processes over one PostgreSQL database serve the same accounts and share one quota.
#include <future>
#include <thread>

#include <libpq-fe.h>
#include <unistd.h>

#include "server_fixture.h"

namespace parvolane::server::test {
namespace {

using Scale = ServerTest;
constexpr std::size_t kMiB = 1024 * 1024;

TEST_P(Scale, SessionsAndQuotaHoldAcrossProcesses) {
    auto a = startServer();
    auto b = startServer();
    const std::string token = registerAccount(a->port(), "shared@band.example");
    HttpAnswer login = postJson(b->port(), "/auth/login", credentials("shared@band.example", "password1"));
    ASSERT_EQ(login.status, 200);
    simdjson::dom::parser sessionsParser;
    EXPECT_EQ(object(sessionsParser, authed(b->port(), "GET", "/auth/sessions", token))["sessions"]
                  .get_array()
                  .size(),
              2u);

    const std::string file = fileBytes(15 * kMiB);
    const Multipart body = multipart("Rep", "rep.wav", file);
    std::vector<std::future<HttpAnswer>> uploads;
    for (int i = 0; i < 20; ++i) {
        const auto port = i % 2 ? a->port() : b->port();
        uploads.push_back(std::async(std::launch::async, [&, port] { return upload(port, token, body); }));
    }
    int stored = 0, refused = 0;
    for (auto& u : uploads) {
        const int status = u.get().status;
        stored += status == 200;
        refused += status == 413;
    }
    EXPECT_EQ(stored, 13);
    EXPECT_EQ(refused, 7);
    simdjson::dom::parser parser;
    auto library = object(parser, authed(a->port(), "GET", "/cloud/tracks", token));
    EXPECT_EQ(library["usedBytes"].get_int64().value(), 13 * static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(countRows("track_chunks"), 13 * 15);
}

TEST_P(Scale, OnlyTheUploadsOfAGoneProcessAreCleared) {
    auto a = startServer();
    auto b = startServer();
    const std::string token = registerAccount(a->port(), "gone@band.example");
    const std::string file = fileBytes(4 * kMiB);
    const Multipart body = multipart("Half", "half.wav", file);
    const std::string head =
        "POST /cloud/tracks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: " + body.contentType() +
        "\r\nContent-Length: " + std::to_string(body.head.size() + file.size() + body.tail.size()) +
        "\r\n\r\n";
    const std::string half = head + body.head + file.substr(0, 2 * kMiB + 4096);
    const int onA = sendOnly(a->port(), half);
    const int onB = sendOnly(b->port(), half);
    for (int i = 0; i < 100 && countRows("track_chunks") < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(countRows("track_chunks"), 4);
    a->kill();
    ::close(onA);
    // A process starting now clears what the killed one left, and leaves the running upload on B alone.
    auto c = startServer();
    EXPECT_EQ(countRows("tracks"), 1);
    EXPECT_EQ(countRows("track_chunks"), 2);
    const HttpAnswer finished = finish(onB, file.substr(2 * kMiB + 4096) + body.tail);
    EXPECT_EQ(finished.status, 200) << finished.body;
    simdjson::dom::parser parser;
    auto library = object(parser, authed(c->port(), "GET", "/cloud/tracks", token));
    EXPECT_EQ(library["tracks"].get_array().size(), 1u);
    EXPECT_EQ(library["usedBytes"].get_int64().value(), static_cast<std::int64_t>(file.size()));
}

TEST_P(Scale, ConnectionsCutByTheDatabaseAreOpenedAgain) {
    auto server = startServer({"--database-connections", "3"});
    const std::string token = registerAccount(server->port(), "restart@band.example");
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 200);
    // As a database restart would: every connection of the server is ended.
    PGconn* admin = PQconnectdb(m_database.c_str());
    PQclear(PQexec(admin, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    PQfinish(admin);
    // Each broken connection fails one request (500) and is opened again, its statements prepared anew.
    int failed = 0;
    for (int i = 0; i < 6; ++i) {
        const int status = authed(server->port(), "GET", "/cloud/tracks", token).status;
        EXPECT_TRUE(status == 200 || status == 500) << status;
        failed += status == 500;
    }
    EXPECT_LE(failed, 3);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 200);
}

INSTANTIATE_TEST_SUITE_P(, Scale, ::testing::Values(Backend::Postgres), backendName);

} // namespace
} // namespace parvolane::server::test
