// Accounts and sessions: register, log in, list and revoke devices, log out, on both databases.
#include <future>
#include <thread>

#include "server_fixture.h"

namespace parvolane::server::test {
namespace {

using Accounts = ServerTest;

TEST_P(Accounts, RegisterLoginSessionsRevokeLogout) {
    auto server = startServer();
    const auto port = server->port();
    // Trimmed and compared without case.
    const std::string phone = registerAccount(port, "  Drum.Major@Band.example ", "password1");
    ASSERT_FALSE(phone.empty());
    // The stored address matches this lowercase spelling, so a second registration with it is a
    // duplicate and gets 409.
    EXPECT_EQ(postJson(port, "/auth/register", credentials("drum.major@band.example", "otherpass1")).status,
              409);

    // A wrong password and an unknown address give the same status and message, so the answer does
    // not show whether the account exists.
    HttpAnswer wrong = postJson(port, "/auth/login", credentials("DRUM.MAJOR@band.example", "password2"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(errorOf(wrong), "Wrong email or password.");
    EXPECT_EQ(wrong.headers["content-type"], "application/json");
    HttpAnswer unknown = postJson(port, "/auth/login", credentials("nobody@band.example", "password1"));
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(errorOf(unknown), "Wrong email or password.");

    // The third argument names the device; the registration's own session shows up below as "Linux
    // device".
    HttpAnswer login =
        postJson(port, "/auth/login", credentials("drum.major@band.example", "password1", "Windows device"));
    ASSERT_EQ(login.status, 200) << login.body;
    simdjson::dom::parser parser;
    const std::string laptop(object(parser, login)["token"].get_string().value());
    // A login token is 43 characters long and differs from the one registration returned.
    EXPECT_EQ(laptop.size(), 43u);
    EXPECT_NE(laptop, phone);

    HttpAnswer list = authed(port, "GET", "/auth/sessions", laptop);
    ASSERT_EQ(list.status, 200);
    simdjson::dom::parser listParser;
    auto sessions = object(listParser, list)["sessions"].get_array().value();
    // Two sessions: the one created by registering and the one created by this login.
    ASSERT_EQ(sessions.size(), 2u);
    std::string phoneSession;
    for (auto s : sessions) {
        const std::string_view created = s["createdAt"].get_string().value();
        // ISO 8601 UTC with milliseconds.
        EXPECT_EQ(created.size(), 24u);
        EXPECT_EQ(created[10], 'T');
        EXPECT_EQ(created.substr(19, 1), ".");
        EXPECT_EQ(created.back(), 'Z');
        EXPECT_EQ(s["lastSeenAt"].get_string().value().size(), 24u);
        // current marks the session whose token made this request, which is the laptop's.
        if (!s["current"].get_bool().value()) {
            phoneSession = std::string(s["id"].get_string().value());
            EXPECT_EQ(s["deviceName"].get_string().value(), "Linux device");
        } else {
            EXPECT_EQ(s["deviceName"].get_string().value(), "Windows device");
        }
    }
    ASSERT_FALSE(phoneSession.empty());

    // Another account cannot see or revoke these sessions: its id answers 404 like an unknown one.
    const std::string stranger = registerAccount(port, "stranger@band.example");
    // The stranger's token is valid, but the phone's session id belongs to another account.
    HttpAnswer foreign = authed(port, "POST", "/auth/sessions/" + phoneSession + "/revoke", stranger);
    EXPECT_EQ(foreign.status, 404);
    // The refused revoke left the phone's session working.
    EXPECT_EQ(authed(port, "GET", "/cloud/tracks", phone).status, 200);

    EXPECT_EQ(authed(port, "POST", "/auth/sessions/" + phoneSession + "/revoke", laptop).status, 200);
    HttpAnswer revoked = authed(port, "GET", "/cloud/tracks", phone);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(errorOf(revoked), "Your session has ended. Please log in again.");
    // Revoking an already revoked session answers 404.
    EXPECT_EQ(authed(port, "POST", "/auth/sessions/" + phoneSession + "/revoke", laptop).status, 404);

    EXPECT_EQ(authed(port, "POST", "/auth/logout", laptop).status, 200);
    EXPECT_EQ(authed(port, "GET", "/auth/sessions", laptop).status, 401);
    EXPECT_EQ(authed(port, "GET", "/auth/sessions", stranger).status, 200);
    // Only the stranger's session is left: the phone's was revoked and the laptop's ended at
    // logout.
    EXPECT_EQ(countRows("sessions"), 1);
}

TEST_P(Accounts, RegistrationRules) {
    auto server = startServer();
    struct Case {
        std::string email;
        std::string password;
        int status;
        std::string error;
    };
    const std::string long254 = std::string(241, 'a') + "@band.example"; // 254 characters
    // The last email is 254 characters and is accepted, while "a" + long254 is 255 and is refused.
    // Seven é are fourteen UTF-8 bytes yet are still refused, so the minimum is not counted in
    // UTF-8 bytes, while four emoji pass as eight UTF-16 units.
    const std::vector<Case> cases = {
        {"no-at-sign.example", "password1", 400, "Enter a valid email address."},
        {"two@@band.example", "password1", 400, "Enter a valid email address."},
        {"a@nodot", "password1", 400, "Enter a valid email address."},
        {"a b@band.example", "password1", 400, "Enter a valid email address."},
        {"a@band.example\\u0000x", "password1", 400, "Enter a valid email address."},
        {"a" + long254, "password1", 400, "Enter a valid email address."},
        {"short@band.example", "seven77", 400, "The password must be at least 8 characters long."},
        // Four characters beyond U+FFFF are eight UTF-16 code units.
        {"emoji@band.example", "\\ud83e\\udd41\\ud83e\\udd41\\ud83e\\udd41\\ud83e\\udd41", 200, ""},
        {"accents@band.example", "ééééééé", 400, "The password must be at least 8 characters long."},
        {"long@band.example", std::string(1025, 'p'), 400, "The password must be at most 1024 bytes long."},
        {"max@band.example", std::string(1024, 'p'), 200, ""},
        {long254, "password1", 200, ""},
    };
    for (const auto& c : cases) {
        HttpAnswer a = postJson(server->port(), "/auth/register", credentials(c.email, c.password));
        EXPECT_EQ(a.status, c.status) << c.email << " " << a.body;
        // Only failing cases carry an error message to compare.
        if (!c.error.empty()) {
            EXPECT_EQ(errorOf(a), c.error) << c.email;
        }
    }
    // The long password logs in with exactly its bytes.
    EXPECT_EQ(postJson(server->port(), "/auth/login", credentials("max@band.example", std::string(1024, 'p')))
                  .status,
              200);
    // The three accounts made are emoji, max and the 254-character address.
    EXPECT_EQ(countRows("accounts"), 3);
}

TEST_P(Accounts, LastSeenMovesAtMostOncePerMinute) {
    auto server = startServer();
    const std::string token = registerAccount(server->port(), "seen@band.example");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 200);
    simdjson::dom::parser parser;
    HttpAnswer list = authed(server->port(), "GET", "/auth/sessions", token);
    auto session = object(parser, list)["sessions"].at(0);
    // Three requests within the same minute did not move lastSeenAt away from createdAt.
    EXPECT_EQ(session["lastSeenAt"].get_string().value(), session["createdAt"].get_string().value());
}

// Six requests 700 ms apart span 4.2 s, twice the 2 s timeout, yet every gap is shorter than the
// timeout. Use must therefore keep the session alive even though lastSeenAt moves at most once a
// minute.
TEST_P(Accounts, ASessionInUseOutlivesAShortIdleTimeout) {
    auto server = startServer({"--session-idle-timeout", "2"});
    const std::string token = registerAccount(server->port(), "busy@band.example");
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 200) << i;
    }
}

TEST_P(Accounts, IdleSessionsExpire) {
    auto server = startServer({"--session-idle-timeout", "1"});
    const std::string token = registerAccount(server->port(), "idle@band.example");
    ASSERT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 200);
    // 2.2 s without use is past the 1 s timeout; the expired session is refused and its row
    // deleted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(authed(server->port(), "GET", "/cloud/tracks", token).status, 401);
    EXPECT_EQ(countRows("sessions"), 0);
}

TEST_P(Accounts, FailedLoginsAreThrottled) {
    auto server = startServer(
        {"--login-failures-per-account", "3", "--login-failures-per-address", "6", "--login-window", "600"});
    const auto port = server->port();
    registerAccount(port, "coach@band.example");
    // Three failures reach the per-account limit of 3.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(postJson(port, "/auth/login", credentials("coach@band.example", "wrongpass")).status, 401);
    // The right password is refused too while the account is throttled.
    HttpAnswer refused = postJson(port, "/auth/login", credentials("Coach@band.example", "password1"));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(errorOf(refused), "Too many failed logins. Try again in 4 minutes.");
    // Another account from the same address is still let in until the address's own limit.
    registerAccount(port, "other@band.example");
    // Three failures for unknown addresses join the three for coach and bring the address to its
    // limit of 6. After that, the right password for another account is refused as well.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            postJson(port, "/auth/login", credentials("other" + std::to_string(i) + "@band.example", "x"))
                .status,
            401);
    HttpAnswer address = postJson(port, "/auth/login", credentials("other@band.example", "password1"));
    EXPECT_EQ(address.status, 429);
    EXPECT_NE(errorOf(address).find("Try again in"), std::string::npos);
}

// Sends the credentials as coming from address through X-Forwarded-For; the tests that rely on it
// start the server with --trust-forwarded-for.
HttpAnswer postFrom(std::uint16_t port, const std::string& path, const std::string& address,
                    const std::string& email, const std::string& password) {
    HttpRequest r;
    r.method = "POST";
    r.path = path;
    r.headers = {{"Content-Type", "application/json"}, {"X-Forwarded-For", address}};
    const std::string body = credentials(email, password);
    r.body = {body};
    return send(port, r);
}

HttpAnswer loginFrom(std::uint16_t port, const std::string& address, const std::string& email,
                     const std::string& password) {
    return postFrom(port, "/auth/login", address, email, password);
}

TEST_P(Accounts, ParallelLoginsCannotPassTheLimit) {
    // Hashes slow enough that every attempt is queued before the first is checked.
    auto server =
        startServer({"--argon2-passes", "3", "--argon2-memory-kib", "32768", "--hash-workers", "1"});
    const auto port = server->port();
    registerAccount(port, "target@band.example");
    // Thirty attempts are sent at once, and only the last has the right password. Exactly five may
    // reach the password check, and the other 25 must get 429, even though all are sent before any
    // hash finishes.
    std::vector<std::future<HttpAnswer>> attempts;
    for (int i = 0; i < 30; ++i)
        attempts.push_back(std::async(std::launch::async, [port, i] {
            return postJson(
                port, "/auth/login",
                credentials("target@band.example", i == 29 ? "password1" : "wrong" + std::to_string(i)));
        }));
    int checked = 0, refused = 0;
    for (auto& a : attempts) {
        const HttpAnswer answer = a.get();
        // A 401 or a 200 means the password was checked; which five get through depends on arrival
        // order.
        checked += answer.status == 401 || answer.status == 200;
        if (answer.status == 429) {
            ++refused;
            // Each refusal says how many seconds to wait.
            EXPECT_GT(std::stoi(answer.headers.at("retry-after")), 0);
        }
    }
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(refused, 25);
}

TEST_P(Accounts, GuessesFromManyAddressesDoNotLockTheOwnerOut) {
    auto server = startServer({"--trust-forwarded-for"});
    const auto port = server->port();
    registerAccount(port, "victim@band.example");
    ASSERT_EQ(loginFrom(port, "10.9.9.9", "victim@band.example", "password1").status, 200);
    // One guess from each of 25 addresses: the first 20 are checked, the rest are slowed down.
    int slowed = 0;
    for (int i = 1; i <= 25; ++i) {
        // Each address guesses only once, so a limit on the account across addresses is what slows
        // the last five down.
        const HttpAnswer a = loginFrom(port, "10.0.0." + std::to_string(i), "victim@band.example", "guess");
        EXPECT_TRUE(a.status == 401 || a.status == 429) << a.status;
        slowed += a.status == 429;
    }
    EXPECT_EQ(slowed, 5);
    // The owner's known address goes straight in; a new one waits at most 900 s / 20.
    EXPECT_EQ(loginFrom(port, "10.9.9.9", "victim@band.example", "password1").status, 200);
    const HttpAnswer fresh = loginFrom(port, "10.8.8.8", "victim@band.example", "password1");
    ASSERT_EQ(fresh.status, 429);
    EXPECT_LE(std::stoi(fresh.headers.at("retry-after")), 45);
}

TEST_P(Accounts, RegistrationIsLimitedPerAddressAndCanBeClosed) {
    auto server = startServer({"--trust-forwarded-for", "--registrations-per-address", "2"});
    const auto port = server->port();
    EXPECT_EQ(postFrom(port, "/auth/register", "10.1.1.1", "r1@band.example", "password1").status, 200);
    EXPECT_EQ(postFrom(port, "/auth/register", "10.1.1.1", "r2@band.example", "password1").status, 200);
    const HttpAnswer third = postFrom(port, "/auth/register", "10.1.1.1", "r3@band.example", "password1");
    EXPECT_EQ(third.status, 429);
    EXPECT_GT(std::stoi(third.headers.at("retry-after")), 0);
    EXPECT_EQ(postFrom(port, "/auth/register", "10.1.1.2", "r3@band.example", "password1").status, 200);
    // The next server still counts these three accounts, so stopping this one keeps the data
    // folder.
    server.reset();

    auto closed = startServer({"--registration", "closed"});
    const HttpAnswer refused =
        postJson(closed->port(), "/auth/register", credentials("r4@band.example", "password1"));
    // With registration closed, registering is refused with 403, but existing accounts still log
    // in.
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(errorOf(refused), "<no error>");
    EXPECT_EQ(postJson(closed->port(), "/auth/login", credentials("r1@band.example", "password1")).status,
              200);
    EXPECT_EQ(countRows("accounts"), 3);
}

TEST_P(Accounts, ARegistrationFloodDoesNotHoldLoginsUp) {
    auto server =
        startServer({"--argon2-passes", "3", "--argon2-memory-kib", "32768", "--trust-forwarded-for",
                     "--registrations-per-address", "0", "--max-connections-per-address", "400"});
    const auto port = server->port();
    registerAccount(port, "member@band.example");
    // More registrations at once than a shared queue of hashes would hold.
    std::vector<std::future<int>> flood;
    for (int i = 0; i < 150; ++i)
        flood.push_back(std::async(std::launch::async, [port, i] {
            const std::string n = std::to_string(i);
            return postFrom(port, "/auth/register",
                            "10.2." + std::to_string(i / 100) + "." + std::to_string(i % 100),
                            "flood" + n + "@band.example", "password1")
                .status;
        }));
    // Half a second lets the flood fill the server before the member logs in. The login must still
    // succeed, while some registrations are turned away with 503.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(postJson(port, "/auth/login", credentials("member@band.example", "password1")).status, 200);
    int busy = 0;
    for (auto& f : flood)
        busy += f.get() == 503;
    EXPECT_GT(busy, 0);
}

// Every test above runs once on SQLite and once on Postgres.
INSTANTIATE_TEST_SUITE_P(, Accounts, ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

} // namespace
} // namespace parvolane::server::test
