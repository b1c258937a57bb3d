// Hostile input as a table: every request is answered with a fitting status and a JSON error, nothing is
// stored that should not be, and the server keeps serving.
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "server_fixture.h"

namespace parvolane::server::test {
namespace {

using Hostile = ServerTest;

// One row of the table: the request to send, the status it must get, and the exact error text when
// error is non-empty.
struct Case {
    std::string name;
    HttpRequest request;
    int status;
    std::string error; // expected message; empty: any JSON error
};

// The body views must point into strings that outlive the request, which is why the test keeps
// each body in a named local.
HttpRequest post(const std::string& path, std::vector<std::pair<std::string, std::string>> headers,
                 std::vector<std::string_view> body) {
    HttpRequest r;
    r.method = "POST";
    r.path = path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// Registers one account, sends every table row on a fresh connection, then tries conflicting
// framing and an oversized header block, and finally checks that no track or chunk row was
// written, only the one account exists and its token still lists tracks.
TEST_P(Hostile, RequestsAreRefusedCleanly) {
    // The quota of 1000000 is far below the 1000000000000 bytes declared by the quota row of the
    // table.
    auto server = startServer({"--quota-bytes", "1000000"});
    const auto port = server->port();
    const std::string token = registerAccount(port, "victim@band.example");
    const std::string bearer = "Bearer " + token;
    const std::string json = "application/json";
    const std::string file = fileBytes(1000);

    // Bodies that must stay alive while the table is used.
    const std::string bigJson = R"({"email":"a@b.example","password":")" + std::string(20000, 'p') + "\"}";
    // 8000 opening brackets then 8000 closing ones: well-formed JSON nested 8000 levels deep,
    // which must still get 400.
    const std::string deepJson = std::string(8000, '[') + std::string(8000, ']');
    // One character over the 200-character limit stated in the expected message.
    const std::string longTitle(201, 't');
    // Built with the default boundary, while its row declares boundary=somethingelse, so no part
    // of the body matches.
    const Multipart wrongBoundary = multipart("t", "a.wav", file);
    // These raw bodies use boundary BB12 from b: a title with no file part, two file parts, and a
    // file part that never reaches a closing boundary.
    const std::string noFile =
        "--BB12\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n--BB12--\r\n";
    const std::string twoFiles =
        "--BB12\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n"
        "--BB12\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nAAAA\r\n"
        "--BB12\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b\"\r\n\r\nBBBB\r\n"
        "--BB12--\r\n";
    const std::string truncated =
        "--BB12\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n"
        "--BB12\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nAAAA";
    const Multipart tooLong = multipart(longTitle, "a.wav", file);
    // \x01 is a control character inside an otherwise printable title.
    const Multipart controlTitle = multipart("line\x01", "a.wav", file);
    const Multipart blankTitle = multipart("   ", "a.wav", file);
    // \xC3 opens a two-byte UTF-8 sequence but \x28 is not a continuation byte, so the title is
    // not valid UTF-8.
    const std::string badUtf8Title = "bad\xC3\x28";
    const Multipart invalidTitle = multipart(badUtf8Title, "a.wav", file);
    // The table expects this email to fail format checks with 400, while the password one below
    // must be an ordinary wrong password with 401.
    const std::string sqlLogin =
        R"({"email":"victim@band.example' OR '1'='1","password":"' OR '1'='1' --","deviceName":"x"})";
    const std::string sqlPassword =
        R"({"email":"victim@band.example","password":"' OR ''='","deviceName":"x"})";
    const std::string notObject = R"(["email","password"])";
    const std::string wrongTypes = R"({"email":42,"password":true})";
    const std::string b = "multipart/form-data; boundary=BB12";

    // Rows written as braces give the HttpRequest fields in order: method, path, headers, body and
    // contentLength.
    std::vector<Case> cases = {
        {"login: SQL in email", post("/auth/login", {{"Content-Type", json}}, {sqlLogin}), 400,
         "Enter a valid email address."},
        {"login: SQL in password", post("/auth/login", {{"Content-Type", json}}, {sqlPassword}), 401,
         "Wrong email or password."},
        {"login: not JSON", post("/auth/login", {{"Content-Type", json}}, {"<html>"}), 400,
         "The request is not valid JSON."},
        {"login: empty body", post("/auth/login", {{"Content-Type", json}}, {}), 400, ""},
        {"login: JSON array", post("/auth/login", {{"Content-Type", json}}, {notObject}), 400, ""},
        {"login: wrong types", post("/auth/login", {{"Content-Type", json}}, {wrongTypes}), 400,
         "Enter your email and password."},
        {"login: oversized JSON", post("/auth/login", {{"Content-Type", json}}, {bigJson}), 413,
         "The request is too large."},
        {"register: deeply nested JSON", post("/auth/register", {{"Content-Type", json}}, {deepJson}), 400,
         ""},
        {"track id: SQL", post("/cloud/tracks/1'%20OR%20'1'='1", {{"Authorization", bearer}}, {}), 405, ""},
        {"delete id: SQL",
         {"DELETE", "/cloud/tracks/1'%20OR%20'1'='1", {{"Authorization", bearer}}, {}, true},
         404,
         "That cloud track does not exist."},
        {"download id: ../",
         {"GET", "/cloud/tracks/..%2F..%2Fetc%2Fpasswd/download", {{"Authorization", bearer}}, {}, true},
         404,
         ""},
        {"download id: dot segments",
         {"GET", "/cloud/tracks/../../auth/sessions", {{"Authorization", bearer}}, {}, true},
         404,
         ""},
        {"download id: NUL",
         {"GET", "/cloud/tracks/%00/download", {{"Authorization", bearer}}, {}, true},
         404,
         ""},
        {"delete id: control characters",
         {"DELETE", "/cloud/tracks/abc%0D%0AX-Evil:%201", {{"Authorization", bearer}}, {}, true},
         404,
         ""},
        {"revoke id: upper-case form of a uuid",
         post("/auth/sessions/A0000000-0000-4000-8000-000000000000/revoke", {{"Authorization", bearer}}, {}),
         404, ""},
        {"token: missing",
         {"GET", "/cloud/tracks", {}, {}, true},
         401,
         "Your session has ended. Please log in again."},
        {"token: wrong scheme",
         {"GET", "/cloud/tracks", {{"Authorization", "Basic " + token}}, {}, true},
         401,
         ""},
        {"token: lower-case scheme",
         {"GET", "/cloud/tracks", {{"Authorization", "bearer " + token}}, {}, true},
         401,
         ""},
        {"token: SQL",
         {"GET", "/cloud/tracks", {{"Authorization", "Bearer ' OR '1'='1"}}, {}, true},
         401,
         ""},
        {"token: unknown of the right form",
         {"GET", "/cloud/tracks", {{"Authorization", "Bearer " + std::string(43, 'A')}}, {}, true},
         401,
         ""},
        {"upload: not multipart",
         post("/cloud/tracks", {{"Authorization", bearer}, {"Content-Type", json}}, {"{}"}), 400,
         "The upload must be sent as multipart/form-data."},
        {"upload: no file", post("/cloud/tracks", {{"Authorization", bearer}, {"Content-Type", b}}, {noFile}),
         400, "The upload has no file."},
        {"upload: two files",
         post("/cloud/tracks", {{"Authorization", bearer}, {"Content-Type", b}}, {twoFiles}), 400,
         "Send one file per upload."},
        {"upload: body cut short",
         post("/cloud/tracks", {{"Authorization", bearer}, {"Content-Type", b}}, {truncated}), 400, ""},
        {"upload: wrong boundary",
         post("/cloud/tracks",
              {{"Authorization", bearer}, {"Content-Type", "multipart/form-data; boundary=somethingelse"}},
              wrongBoundary.pieces()),
         400, ""},
        {"upload: title of 201 characters",
         post("/cloud/tracks", {{"Authorization", bearer}, {"Content-Type", tooLong.contentType()}},
              tooLong.pieces()),
         400, "The title must be at most 200 characters long."},
        {"upload: control character in title",
         post("/cloud/tracks", {{"Authorization", bearer}, {"Content-Type", controlTitle.contentType()}},
              controlTitle.pieces()),
         400, "The title must not contain control characters."},
        {"upload: blank title",
         post("/cloud/tracks", {{"Authorization", bearer}, {"Content-Type", blankTitle.contentType()}},
              blankTitle.pieces()),
         400, "Enter a title."},
        {"upload: title not UTF-8",
         post("/cloud/tracks", {{"Authorization", bearer}, {"Content-Type", invalidTitle.contentType()}},
              invalidTitle.pieces()),
         400, "The title is not valid text."},
        {"upload: declared larger than the quota",
         post("/cloud/tracks",
              {{"Authorization", bearer}, {"Content-Type", b}, {"Content-Length", "1000000000000"}}, {}),
         413, ""},
        {"upload: no token", post("/cloud/tracks", {{"Content-Type", b}}, {twoFiles}), 401, ""},
        {"unknown path", {"GET", "/admin", {}, {}, true}, 404, "Not found."},
        {"wrong method", {"GET", "/auth/login", {}, {}, true}, 405, "Method not allowed."},
    };
    // With contentLength false, send adds no length of its own and half-closes after the empty
    // body, so the server sees only the huge declared length.
    for (auto& c : cases)
        if (c.name == "upload: declared larger than the quota")
            c.request.contentLength = false; // the declared length is the one in the table
    for (const auto& c : cases) {
        // Each row gets its own connection and a 20-second time-out per send and receive, so a
        // hung server fails the row instead of blocking the run.
        HttpAnswer a = send(port, c.request, 20);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        // The client lower-cases header names; every refusal, even 404 and 405, must be JSON.
        EXPECT_EQ(a.headers["content-type"], "application/json") << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(errorOf(a), c.error) << c.name;
        } else {
            // With no expected text, the row passes as long as errorOf does not yield its "<no
            // error>" string.
            EXPECT_NE(errorOf(a), "<no error>") << c.name << ": " << a.body;
        }
    }
    // Framing that a proxy in front could read otherwise is refused.
    const std::string login = R"({"email":"victim@band.example","password":"password1"})";
    // Matches the real body, so the first Content-Length in each request below is correct.
    const std::string length = std::to_string(login.size());
    // The first request has both Content-Length and Transfer-Encoding, the second two differing
    // Content-Length values, the third HTTP/1.1 without a Host line; each must get 400 with a JSON
    // error.
    for (const std::string& raw : {"POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
                                       "\r\nTransfer-Encoding: chunked\r\n\r\n" + login,
                                   "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
                                       "\r\nContent-Length: 5\r\n\r\n" + login,
                                   std::string("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n")}) {
        const HttpAnswer a = sendRaw(port, raw, 20);
        EXPECT_EQ(a.status, 400) << raw << a.body;
        EXPECT_NE(errorOf(a), "<no error>") << raw;
    }
    // Headers beyond the server's limit end in a refusal, not a crash.
    HttpRequest huge{
        "GET", "/cloud/tracks", {{"Authorization", bearer}, {"X-Padding", std::string(100000, 'x')}}};
    // One header line of 100000 bytes.
    const HttpAnswer hugeAnswer = send(port, huge, 20);
    // Status 0 means the connection ended without an answer; that or any status of 400 and above
    // passes.
    EXPECT_TRUE(hugeAnswer.status == 0 || hugeAnswer.status >= 400) << hugeAnswer.status;

    // None of it stored anything, and the account still works.
    EXPECT_EQ(countRows("tracks"), 0);
    EXPECT_EQ(countRows("track_chunks"), 0);
    EXPECT_EQ(countRows("accounts"), 1);
    // The hostile traffic must not have ended the session.
    EXPECT_EQ(authed(port, "GET", "/cloud/tracks", token).status, 200);
}

// Puts SQL-like text into email, password, device name, title and file name, and checks each comes
// back byte for byte, except file names, which must come back reduced to a plain name.
TEST_P(Hostile, SqlAndPathsInStoredFieldsComeBackAsText) {
    auto server = startServer();
    const auto port = server->port();
    const std::string sqlEmail = "x');DROP_TABLE_accounts;--@band.example";
    // Login below must accept the very password given here; its third argument, the device name,
    // also holds a statement.
    const std::string token = registerAccount(port, sqlEmail, "'); DROP TABLE sessions; --");
    ASSERT_FALSE(token.empty());
    HttpAnswer login =
        postJson(port, "/auth/login",
                 credentials(sqlEmail, "'); DROP TABLE sessions; --", "'; DELETE FROM sessions; --"));
    ASSERT_EQ(login.status, 200);

    struct Name {
        std::string sent;
        std::string stored;
    };
    // Expected cleaning: only the last path segment stays, leading dots and trailing dots and
    // spaces go, each control or :<>|?* character becomes _ (con:<>|?*.wav gives con______.wav)
    // and an empty result becomes upload; the a\x01\x1f literal is split because a hex escape
    // would otherwise swallow the b.
    const std::vector<Name> names = {
        {"../../etc/passwd", "passwd"},
        {"..\\\\..\\\\windows\\\\system.ini", "system.ini"},
        {"..", "upload"},
        {".hidden.mp3", "hidden.mp3"},
        {"a\x01\x1f"
         "b.mp3",
         "a__b.mp3"},
        {"con:<>|?*.wav", "con______.wav"},
        {"'; DROP TABLE tracks; --.mp3", "'; DROP TABLE tracks; --.mp3"},
        {"trailing. . ", "trailing"},
        {"", "upload"},
    };
    const std::string file = fileBytes(100);
    for (const auto& n : names) {
        // Every upload reuses the same statement-like title.
        const Multipart body = multipart("Robert'); DROP TABLE tracks;--", n.sent, file);
        HttpAnswer a = upload(port, token, body);
        ASSERT_EQ(a.status, 200) << n.sent << ": " << a.body;
        simdjson::dom::parser parser;
        auto track = object(parser, a)["track"];
        EXPECT_EQ(track["filename"].get_string().value(), n.stored) << n.sent;
        EXPECT_EQ(track["title"].get_string().value(), "Robert'); DROP TABLE tracks;--");
    }
    simdjson::dom::parser parser;
    auto sessions =
        object(parser, authed(port, "GET", "/auth/sessions", token))["sessions"].get_array().value();
    // One session from registration and one from the login; the second must carry the login's
    // device name unchanged.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions.at(1)["deviceName"].get_string().value(), "'; DELETE FROM sessions; --");
    // One row per name, nine in all, so the tracks table survived every value.
    EXPECT_EQ(countRows("tracks"), static_cast<long long>(names.size()));
}

TEST_P(Hostile, ASlowClientIsCutOffWhileOthersAreServed) {
    // The body below trickles one byte a second, against a slow-body grace of 2 and a minimum body
    // rate of 1000.
    auto server = startServer({"--slow-body-grace", "2", "--min-body-rate", "1000"});
    const auto port = server->port();
    const std::string token = registerAccount(port, "slow@band.example");
    const Multipart body = multipart("Slow", "slow.wav", fileBytes(5000));
    // Content-Length declares head, 5000 file bytes and tail, but only head bytes are ever sent,
    // so the server keeps waiting for body.
    const std::string head = "POST /cloud/tracks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: " + body.contentType() + "\r\nContent-Length: " +
                             std::to_string(body.head.size() + 5000 + body.tail.size()) + "\r\n\r\n";
    const int fd = sendOnly(port, head);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // Ends once a send fails, meaning the server closed, or after 15 seconds.
    for (std::size_t i = 0; i < body.head.size() && !closed; ++i) {
        // One byte a second; the others are answered meanwhile.
        closed = ::send(fd, body.head.data() + i, 1, MSG_NOSIGNAL) <= 0;
        // Another client must be served while the slow upload holds its connection.
        EXPECT_EQ(authed(port, "GET", "/cloud/tracks", token).status, 200);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(15)) break;
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the slow upload was not cut off";
    // Cut off within 10 seconds, well inside the 15-second bound of the loop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(countRows("tracks"), 0);
}

TEST_P(Hostile, ARequestHeadSentALineAtATimeIsCutOffAtItsDeadline) {
    auto server = startServer({"--head-timeout", "2"});
    const auto port = server->port();
    // A request line and Host but no blank line, so the head never ends.
    const int fd = sendOnly(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n");
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // A header line every half second keeps the idle time-out from ever running out.
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
        // 11 is the length of "X-Slow: 1\r\n".
        closed = ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) <= 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the slow head was not cut off";
    // With a 2-second head time-out the close must come within 5 seconds, although a line arrived
    // every 500 milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A connection kept open between requests is not cut while its next request comes in time.
    const int kept = sendOnly(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    // Three idle seconds exceed the 2-second head time-out.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const HttpAnswer second = finish(kept, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(second.status, 200);
    // readAnswer parses only the first response, so the second, sent after the pause, appears
    // inside its body as text beginning HTTP/1.1 200.
    EXPECT_NE(second.body.find("HTTP/1.1 200"), std::string::npos) << second.body;
}

TEST_P(Hostile, SlowHeadsHoldingEveryPlaceGiveWayToANewConnection) {
    // One worker thread and room for six connections.
    auto server = startServer({"--threads", "1", "--max-connections", "6"});
    const auto port = server->port();
    std::vector<int> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(sendOnly(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n"));
        // Spaced 20 milliseconds apart so that slow.front() is known to be the oldest.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every place is taken by a head that has not come in; a client with a whole request still gets through.
    const auto start = std::chrono::steady_clock::now();
    // A seventh connection with a whole request must be answered within 2 seconds.
    const HttpAnswer answer =
        sendRaw(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The head that waited longest gave its place; the others keep theirs until their deadline.
    timeval wait{2, 0};
    for (int fd : {slow.front(), slow.back()})
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    // recv returns 0 once the server has closed the oldest socket.
    EXPECT_LE(::recv(slow.front(), &byte, 1, 0), 0) << "the oldest slow head kept its place";
    // The blank line completes the newest head, which must still be served.
    const HttpAnswer kept = finish(slow.back(), "\r\n");
    EXPECT_EQ(kept.status, 200) << kept.body;
    // finish already closed the last socket, so only the others are closed here.
    for (std::size_t i = 0; i + 1 < slow.size(); ++i)
        ::close(slow[i]);
}

// Every test runs once against SQLite and once against PostgreSQL; backendName names each
// instance.
INSTANTIATE_TEST_SUITE_P(, Hostile, ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

} // namespace
} // namespace parvolane::server::test
