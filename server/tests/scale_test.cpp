// Several server processes over one PostgreSQL database serve the same accounts and share one quota.
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <libpq-fe.h>
#include <unistd.h>

#include "server_fixture.h"

namespace parvolane::server::test {
namespace {

using Scale = ServerTest;
// Uploads are stored as one track_chunks row per full MiB of file, which is what the row counts
// below expect.
constexpr std::size_t kMiB = 1024 * 1024;

TEST_P(Scale, SessionsAndQuotaHoldAcrossProcesses) {
    // Both servers use the same PostgreSQL database. The token registered on A, plus the session
    // from logging in on B, make two sessions seen through B.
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
    // Twenty uploads run at once: odd i go to A, even i to B, all on one account.
    for (int i = 0; i < 20; ++i) {
        const auto port = i % 2 ? a->port() : b->port();
        // The port is captured by value because it changes each turn. token and body are captured
        // by reference and outlive every future, since all are awaited below.
        uploads.push_back(std::async(std::launch::async, [&, port] { return upload(port, token, body); }));
    }
    int stored = 0, refused = 0;
    for (auto& u : uploads) {
        const int status = u.get().status;
        stored += status == 200;
        refused += status == 413;
    }
    // Exactly 13 of the 15 MiB files fit the one quota shared by both processes. The other 7 are
    // refused with 413, however the uploads interleave across processes.
    EXPECT_EQ(stored, 13);
    EXPECT_EQ(refused, 7);
    simdjson::dom::parser parser;
    auto library = object(parser, authed(a->port(), "GET", "/cloud/tracks", token));
    // usedBytes counts file bytes only: 13 × 15 MiB = 204,472,320.
    EXPECT_EQ(library["usedBytes"].get_int64().value(), 13 * static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(countRows("track_chunks"), 13 * 15);
}

TEST_P(Scale, AListingKeptByOneProcessFollowsChangesMadeThroughAnother) {
    auto a = startServer();
    auto b = startServer();
    const std::string token = registerAccount(a->port(), "listing@band.example");
    // Always asks A, so A's view must follow uploads and deletes made through B.
    const auto count = [&] {
        simdjson::dom::parser parser;
        return object(parser, authed(a->port(), "GET", "/cloud/tracks", token))["tracks"].get_array().size();
    };
    EXPECT_EQ(count(), 0u);
    const HttpAnswer stored = upload(b->port(), token, multipart("Elsewhere", "e.wav", fileBytes(1000)));
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(count(), 1u);
    simdjson::dom::parser parser;
    const std::string id(object(parser, stored)["track"]["id"].get_string().value());
    ASSERT_EQ(authed(b->port(), "DELETE", "/cloud/tracks/" + id, token).status, 200);
    EXPECT_EQ(count(), 0u);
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
    // Sending 2 MiB + 4096 bytes of the 4 MiB file makes two full chunks stored on each server.
    // The extra bytes ensure the second MiB has fully arrived.
    const std::string half = head + body.head + file.substr(0, 2 * kMiB + 4096);
    const int onA = sendOnly(a->port(), half);
    const int onB = sendOnly(b->port(), half);
    // Polls for up to 100 × 50 ms, five seconds in all, until both half uploads have their two
    // chunks.
    for (int i = 0; i < 100 && countRows("track_chunks") < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(countRows("track_chunks"), 4);
    // A's socket is closed only after A is gone, so A cannot tidy up its own upload.
    a->kill();
    ::close(onA);
    // A process starting now clears what the killed one left, and leaves the running upload on B alone.
    auto c = startServer();
    // C's start removes A's track row and its 2 chunks. B's unfinished track and its 2 chunks
    // remain, because B is still running.
    EXPECT_EQ(countRows("tracks"), 1);
    EXPECT_EQ(countRows("track_chunks"), 2);
    const HttpAnswer finished = finish(onB, file.substr(2 * kMiB + 4096) + body.tail);
    EXPECT_EQ(finished.status, 200) << finished.body;
    simdjson::dom::parser parser;
    auto library = object(parser, authed(c->port(), "GET", "/cloud/tracks", token));
    EXPECT_EQ(library["tracks"].get_array().size(), 1u);
    // After B finishes, only one track counts, for exactly the 4 MiB file.
    EXPECT_EQ(library["usedBytes"].get_int64().value(), static_cast<std::int64_t>(file.size()));
}

TEST_P(Scale, ConnectionsCutByTheDatabaseAreOpenedAgain) {
    // A pool of three connections; the six requests before the cut make sure the pool has opened
    // its connections.
    auto server = startServer({"--database-connections", "3"});
    const std::string token = registerAccount(server->port(), "restart@band.example");
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 200);
    // As a database restart would: every connection of the server is ended.
    PGconn* admin = PQconnectdb(m_database.c_str());
    // Ends every other backend in this test's database, which are the server's. The admin
    // connection excludes itself with pg_backend_pid().
    PQclear(PQexec(admin, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    PQfinish(admin);
    // Each broken connection fails one request (503, to be tried again) and is opened again, its statements
    // prepared anew.
    int failed = 0;
    for (int i = 0; i < 6; ++i) {
        const HttpAnswer a = authed(server->port(), "GET", "/cloud/tracks", token);
        EXPECT_TRUE(a.status == 200 || a.status == 503) << a.status;
        if (a.status == 503) {
            ++failed;
            EXPECT_EQ(a.headers.count("retry-after"), 1u);
        }
    }
    // At most one failure per pooled connection, so no more than 3 out of 6.
    EXPECT_LE(failed, 3);
    // Once each connection has been reopened, every request succeeds again.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 200);
}

// The instance locks of server processes held in this test's cluster.
constexpr const char* kInstanceLocks =
    "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 2 AND granted "
    "AND classid = 1347832915 AND database = (SELECT oid FROM pg_database WHERE datname = "
    "current_database())";

// The start of an upload of `file` whose body stops after `sent` bytes of it; the socket is the caller's.
struct HalfUpload {
    // The request head and multipart head, then the first `sent` bytes of the file. Content-Length
    // covers the whole body, so the server waits for more.
    std::string first;
    // The rest of the file and the multipart tail, for finish to send on the same socket.
    std::string rest;
};
HalfUpload halfUpload(const std::string& token, const std::string& file, std::size_t sent) {
    const Multipart body = multipart("Half", "half.wav", file);
    const std::string head =
        "POST /cloud/tracks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: " + body.contentType() +
        "\r\nContent-Length: " + std::to_string(body.head.size() + file.size() + body.tail.size()) +
        "\r\n\r\n";
    return {head + body.head + file.substr(0, sent), file.substr(sent) + body.tail};
}

TEST_P(Scale, LivenessSurvivesADatabaseRestart) {
    auto a = startServer({"--database-connections", "2"});
    const std::string token = registerAccount(a->port(), "restart-live@band.example");
    // The restart ends every session, and with it the advisory instance lock A held.
    restartPostgres();
    // The process takes its lock again by itself, before any request.
    for (int i = 0; i < 100 && queryNumber(kInstanceLocks) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(queryNumber(kInstanceLocks), 1);
    // The pool's connections cut by the restart are opened again on use.
    for (int i = 0; i < 4; ++i)
        authed(a->port(), "GET", "/cloud/tracks", token);
    ASSERT_EQ(authed(a->port(), "GET", "/cloud/tracks", token).status, 200);

    // An upload running on it is not taken for abandoned by a process starting now.
    const std::string file = fileBytes(8 * kMiB);
    // 3 MiB + 4096 bytes gives three full chunks stored by A.
    const HalfUpload half = halfUpload(token, file, 3 * kMiB + 4096);
    const int fd = sendOnly(a->port(), half.first);
    for (int i = 0; i < 100 && countRows("track_chunks") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(countRows("track_chunks"), 3);
    auto c = startServer();
    // C sees A's lock held again, so it leaves A's three chunks alone.
    EXPECT_EQ(countRows("track_chunks"), 3);
    const HttpAnswer finished = finish(fd, half.rest);
    EXPECT_EQ(finished.status, 200) << finished.body;
}

TEST_P(Scale, AGoneProcessReservationIsFreedWhenTheSpaceIsNeeded) {
    // A 10 MiB quota for both servers: A's 8 MiB reservation plus the later 6 MiB upload would
    // exceed it.
    auto a = startServer({"--quota-bytes", std::to_string(10 * kMiB)});
    auto b = startServer({"--quota-bytes", std::to_string(10 * kMiB)});
    const std::string token = registerAccount(a->port(), "reserved@band.example");
    // A's upload reserves its 8 MiB, then A is killed.
    const std::string big = fileBytes(8 * kMiB);
    const int fd = sendOnly(a->port(), halfUpload(token, big, 2 * kMiB + 4096).first);
    for (int i = 0; i < 100 && countRows("track_chunks") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(countRows("track_chunks"), 2);
    a->kill();
    ::close(fd);
    // The next upload that needs the space gets it at once.
    const HttpAnswer stored = upload(b->port(), token, multipart("Next", "next.wav", fileBytes(6 * kMiB)));
    EXPECT_EQ(stored.status, 200) << stored.body;
    // A's unfinished track and its chunks are gone; only the new track's six chunks remain.
    EXPECT_EQ(countRows("tracks"), 1);
    EXPECT_EQ(countRows("track_chunks"), 6);
}

TEST_P(Scale, AStatementThatTakesTooLongAnswers503) {
    auto server = startServer({"--database-statement-timeout", "1"});
    const std::string token = registerAccount(server->port(), "slow-db@band.example");
    // Another session holds the account's row, so a reservation waits for it.
    PGconn* other = PQconnectdb(m_database.c_str());
    PQclear(PQexec(other, "BEGIN"));
    // The open transaction holds every account row FOR UPDATE. The upload's reservation waits on
    // that lock until the server's statement time-out ends it.
    PQclear(PQexec(other, "SELECT 1 FROM accounts FOR UPDATE"));
    const HttpAnswer a = upload(server->port(), token, multipart("Wait", "w.wav", fileBytes(1000)));
    // Rolled back only after the upload has its answer, so the lock is held for the whole wait.
    PQclear(PQexec(other, "ROLLBACK"));
    PQfinish(other);
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.headers.count("retry-after"), 1u);
    // The health check still answers 200 after the time-out.
    EXPECT_EQ(authed(server->port(), "GET", "/healthz", token).status, 200);
}

TEST_P(Scale, AFrozenDatabaseAnswers503InBoundedTimeAndAFreshConnectionServesAgain) {
    auto server = startServer({"--database-statement-timeout", "1"});
    const std::string token = registerAccount(server->port(), "frozen@band.example");
    ASSERT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 200);
    // Every backend the server holds stops, as on a hung machine; the postmaster still accepts connections,
    // and the statement time-out cannot fire in a stopped process.
    std::vector<pid_t> frozen;
    PGconn* admin = PQconnectdb(m_database.c_str());
    PGresult* r = PQexec(admin, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                "AND pid <> pg_backend_pid()");
    for (int i = 0; i < PQntuples(r); ++i)
        frozen.push_back(std::atoi(PQgetvalue(r, i, 0)));
    PQclear(r);
    PQfinish(admin);
    // Needs at least two of the server's backends to stop.
    ASSERT_GE(frozen.size(), 2u);
    // Sends SIGCONT to every stopped backend when the test body leaves this scope. Otherwise
    // stopped backends would stay in the cluster that later tests share.
    struct Thaw {
        std::vector<pid_t>& pids;
        ~Thaw() {
            for (pid_t pid : pids)
                ::kill(pid, SIGCONT);
        }
    } thaw{frozen};
    for (pid_t pid : frozen)
        ::kill(pid, SIGSTOP);

    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer refused = authed(server->port(), "GET", "/cloud/tracks", token);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.headers.count("retry-after"), 1u);
    // The 503 must come within 10 seconds, even though the stopped backend never replies.
    EXPECT_LT(seconds, 10.0);
    // The connection given up was reopened to a new backend, which answers.
    EXPECT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 200);
}

TEST_P(Scale, AListingWaitingForTheDatabaseHoldsUpNoOtherConnection) {
    // One HTTP worker: a listing that waited on it would hold up every other connection.
    auto server = startServer({"--threads", "1"});
    const std::string token = registerAccount(server->port(), "waiting@band.example");
    const std::string revoked = registerAccount(server->port(), "revoked@band.example");
    PGconn* other = PQconnectdb(m_database.c_str());
    PQclear(PQexec(other, "BEGIN"));
    // An exclusive lock on the sessions table makes every session lookup wait, in queries that
    // mention token_hash.
    PQclear(PQexec(other, "LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE"));
    auto listing =
        std::async(std::launch::async, [&] { return authed(server->port(), "GET", "/cloud/tracks", token); });
    auto gone = std::async(std::launch::async,
                           [&] { return authed(server->port(), "GET", "/cloud/tracks", revoked); });
    const auto waiting = [&] {
        return queryNumber("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                           "AND query LIKE '%token_hash%'");
    };
    // Polls for up to 200 × 20 ms, four seconds in all, until a lookup is waiting on the lock.
    for (int i = 0; i < 200 && waiting() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(waiting(), 1);
    // The session of the second account ends while its listing waits: the check runs after it asked.
    PQclear(PQexec(other, "DELETE FROM sessions WHERE account_id = (SELECT id FROM accounts WHERE email = "
                          "'revoked@band.example')"));

    const auto start = std::chrono::steady_clock::now();
    // A health check and an unknown path are answered within 2 seconds while the listing is still
    // waiting.
    EXPECT_EQ(authed(server->port(), "GET", "/healthz", token).status, 200);
    EXPECT_EQ(authed(server->port(), "GET", "/nowhere", token).status, 404);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    // wait_for with zero time checks the future without blocking: the listing must still be
    // pending.
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    PQclear(PQexec(other, "COMMIT"));
    PQfinish(other);
    EXPECT_EQ(listing.get().status, 200);
    // The revoked account's listing checks its session only after the lock is released, so it
    // finds it deleted and gets 401.
    EXPECT_EQ(gone.get().status, 401);
}

// Only the PostgreSQL backend is instantiated; backendName gives the test names their "Postgres"
// suffix.
INSTANTIATE_TEST_SUITE_P(, Scale, ::testing::Values(Backend::Postgres), backendName);

} // namespace
} // namespace parvolane::server::test
