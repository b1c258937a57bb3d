// The process around the service: command line and environment, TLS, the access log, a clean stop.
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "server_fixture.h"

namespace parvolane::server::test {
namespace {

// Each test gets its own temporary folder holding the SQLite data folder and server.log. Unlike
// ServerTest, it has no backend parameter and no PostgreSQL database.
class Process : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/parvolane-server-process-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    // The folder is removed even after a failure, and without an error_code, so a failed removal
    // throws.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // The data folder comes first, then the cheap hashing settings, then `extra`. Servers built
    // from args() in one test therefore share the same data.
    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"--data", (m_dir / "data").string()};
        for (auto& x : cheapHashing())
            a.push_back(x);
        for (auto& x : extra)
            a.push_back(x);
        return a;
    }
    // Reads the whole log at once. Tests call it after server.stop(), so every line has been
    // written by then.
    std::string log() const {
        std::ifstream in(m_dir / "server.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path m_dir;
};

TEST_F(Process, HelpNamesEverySettingWithItsEnvironmentTwin) {
    const RunResult help = runServer({"--help"});
    EXPECT_EQ(help.status, 0);
    // Each setting must appear in the help text; the flag is streamed into the failure message so
    // a missing one is named.
    for (const char* flag : {"--data", "--database", "--listen", "--tls-cert", "--tls-key",
                             "--allow-plain-http", "--quota-bytes", "--argon2-passes", "--argon2-memory-kib",
                             "--login-window", "--session-idle-timeout", "--access-log", "--shutdown-grace"})
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    EXPECT_NE(help.out.find("PARVOLANE_SERVER_TLS_CERT"), std::string::npos);
    EXPECT_NE(help.out.find("PARVOLANE_SERVER_QUOTA_BYTES"), std::string::npos);

    // Bad settings end with status 2 and a message naming the culprit: an unknown flag, a
    // non-numeric value such as "--quota-bytes lots", or a bad environment value.
    const RunResult unknown = runServer({"--no-such-setting"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.out.find("Unknown setting --no-such-setting"), std::string::npos);
    const RunResult badNumber = runServer({"--quota-bytes", "lots"});
    EXPECT_EQ(badNumber.status, 2);
    EXPECT_NE(badNumber.out.find("--quota-bytes"), std::string::npos);
    const RunResult badEnv = runServer({}, {"PARVOLANE_SERVER_THREADS=none"});
    EXPECT_EQ(badEnv.status, 2);
    EXPECT_NE(badEnv.out.find("PARVOLANE_SERVER_THREADS"), std::string::npos);
}

TEST_F(Process, EnvironmentTwinsApplyAndFlagsWin) {
    // The third argument is the environment, as NAME=value entries.
    ServerProcess server(args(), m_dir / "server.log",
                         {"PARVOLANE_SERVER_QUOTA_BYTES=5000", "PARVOLANE_SERVER_SESSION_IDLE_TIMEOUT=3600"});
    const std::string token = registerAccount(server.port(), "env@band.example");
    EXPECT_EQ(authed(server.port(), "GET", "/cloud/tracks", token).body,
              R"({"tracks":[],"usedBytes":0,"quotaBytes":5000})");
    // Stopped before the next start because a second server on the same data folder is refused.
    // The token stays valid across the restart because sessions live in that folder.
    server.stop();
    // The flag's 7000 beats the environment's 5000 for the same setting.
    ServerProcess flagWins(args({"--quota-bytes", "7000"}), m_dir / "server.log",
                           {"PARVOLANE_SERVER_QUOTA_BYTES=5000"});
    EXPECT_EQ(authed(flagWins.port(), "GET", "/cloud/tracks", token).body,
              R"({"tracks":[],"usedBytes":0,"quotaBytes":7000})");
}

TEST_F(Process, PlainHttpStaysOnLoopbackUnlessAllowed) {
    // Listening on every interface without TLS is refused with status 2, and the message points to
    // --allow-plain-http.
    const RunResult refused = runServer({"--data", (m_dir / "data").string(), "--listen", "0.0.0.0:0"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.out.find("--allow-plain-http"), std::string::npos);
    // A second server on the same data folder is refused: SQLite is one process's.
    ServerProcess first(args(), m_dir / "server.log");
    // This server asks for its own port (0 lets the system pick one), so the refusal with status 1
    // comes from the data folder, not from the port.
    const RunResult second = runServer(args({"--listen", "127.0.0.1:0"}));
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find("in use by another parvolane-server"), std::string::npos);
}

TEST_F(Process, ServesHttpsWithTheGivenCertificate) {
    const auto cert = m_dir / "cert.pem";
    const auto key = m_dir / "key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key.string() +
        " -out " + cert.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ServerProcess server(args({"--tls-cert", cert.string(), "--tls-key", key.string()}),
                         m_dir / "server.log");
    EXPECT_EQ(server.listeningLine(), "listening on https://127.0.0.1:" + std::to_string(server.port()));
    // With -verify_return_error and the certificate as its only CA, s_client completes only if the
    // server presents exactly that certificate. -quiet keeps session details out of the output, so
    // the output starts with the status line.
    const std::string fetch =
        "printf 'GET /healthz HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
        "openssl s_client -quiet -verify_return_error -CAfile " +
        cert.string() + " -connect 127.0.0.1:" + std::to_string(server.port()) + " 2>/dev/null";
    std::string answer;
    if (FILE* p = popen(fetch.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            answer.append(buf, n);
        pclose(p);
    }
    // rfind with position 0 checks for a prefix: it returns 0 only when the answer begins with
    // "HTTP/1.1 200".
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find(R"({"status":"ok"})"), std::string::npos);
    // TLS 1.2 at least, and only with forward secrecy.
    const auto handshake = [&](const std::string& options) {
        // echo sends empty input, so s_client closes right after the handshake. Its exit status
        // tells whether the handshake succeeded.
        const std::string command = "echo | openssl s_client " + options +
                                    " -connect 127.0.0.1:" + std::to_string(server.port()) +
                                    " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    EXPECT_TRUE(handshake("-tls1_2"));
    EXPECT_TRUE(handshake("-tls1_3"));
    // SECLEVEL=0 lifts the client's own limits, so a failure here comes from the server refusing
    // TLS 1.1 or 1.0.
    EXPECT_FALSE(handshake("-tls1_1 -cipher DEFAULT@SECLEVEL=0"));
    EXPECT_FALSE(handshake("-tls1 -cipher DEFAULT@SECLEVEL=0"));
    // Both cipher suites use RSA key exchange without forward secrecy, so even over TLS 1.2 the
    // server must refuse them.
    EXPECT_FALSE(handshake("-tls1_2 -cipher AES128-SHA"));
    EXPECT_FALSE(handshake("-tls1_2 -cipher AES256-GCM-SHA384"));
    // Plain HTTP to the TLS port gets no answer.
    EXPECT_EQ(sendRaw(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 5).status, 0);
}

TEST_F(Process, ConnectionsStayOpenForTheNextRequest) {
    ServerProcess server(args(), m_dir / "server.log");
    const std::string token = registerAccount(server.port(), "again@band.example");
    // Answers decided at the request's head: a health check, a listing, a refusal.
    const int fd = sendOnly(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "GET /cloud/tracks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                               token + "\r\n\r\n");
    const HttpAnswer a =
        finish(fd, "DELETE /cloud/tracks/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // finish parses the first answer (the health check). The bytes after its head, including the
    // second and third answers, end up in the body, so the listing and the 401 for the
    // unauthenticated DELETE are searched for there.
    EXPECT_EQ(a.status, 200);
    // A HTTP/1.1 answer without a connection header leaves the connection open for the next
    // request.
    EXPECT_EQ(a.headers.count("connection"), 0u);
    EXPECT_NE(a.body.find(R"({"tracks":[],"usedBytes":0)"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("HTTP/1.1 401"), std::string::npos) << a.body;
}

TEST_F(Process, AccessLogHasOneLinePerRequestAndNoSecrets) {
    ServerProcess server(args(), m_dir / "server.log");
    const auto port = server.port();
    // The mixed-case email and the password must not reach the log; nor may the lowercase form
    // used by the failed login.
    const std::string token = registerAccount(port, "Secret.Person@band.example", "hunter2hunter2");
    postJson(port, "/auth/login", credentials("secret.person@band.example", "wrongwrong"));
    const std::string file = fileBytes(1000);
    HttpAnswer up = upload(port, token, multipart("t", "f.wav", file));
    simdjson::dom::parser parser;
    const std::string id(object(parser, up)["track"]["id"].get_string().value());
    authed(port, "GET", "/cloud/tracks/" + id + "/download", token);
    // %0d%0a is an encoded CR LF. The log must keep it encoded (uppercased as %0D%0A), never as a
    // raw line break before "forged".
    authed(port, "GET", "/cloud/tracks/%0d%0aforged", token);
    server.stop();
    const std::string text = log();
    for (const std::string& secret : {token, std::string("hunter2"), std::string("wrongwrong"),
                                      std::string("secret.person"), std::string("Secret.Person")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find("\"POST /auth/register\" 200 "), std::string::npos) << text;
    EXPECT_NE(text.find("\"POST /auth/login\" 401 "), std::string::npos);
    EXPECT_NE(text.find("\"GET /cloud/tracks/" + id + "/download\" 200 "), std::string::npos);
    // Control characters in a path cannot forge a line.
    EXPECT_NE(text.find("/cloud/tracks/%0D%0Aforged"), std::string::npos);
    EXPECT_EQ(text.find("\nforged"), std::string::npos);
    std::size_t requests = 0;
    // Each access log line ends in "ms" and a newline. The five requests (register, login, upload,
    // download and the forged path) must give exactly five lines; ++at moves past each match.
    for (std::size_t at = 0; (at = text.find("ms\n", at)) != std::string::npos; ++at)
        ++requests;
    EXPECT_EQ(requests, 5u);
}

TEST_F(Process, SigtermFinishesRunningRequestsThenExits) {
    auto server = std::make_unique<ServerProcess>(args(), m_dir / "server.log");
    const auto port = server->port();
    const std::string token = registerAccount(port, "stop@band.example");
    // 8 MiB makes the body large enough that the upload is still being received when the signal
    // arrives.
    const std::string file = fileBytes(8 * 1024 * 1024);
    const Multipart body = multipart("Running", "running.wav", file);
    // The upload is in flight when the signal comes: its body is sent in two halves around it.
    const std::string head =
        "POST /cloud/tracks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: " + body.contentType() +
        "\r\nContent-Length: " + std::to_string(body.head.size() + file.size() + body.tail.size()) +
        "\r\n\r\n";
    const std::string first = head + body.head + file.substr(0, file.size() / 2);
    const std::string rest = file.substr(file.size() / 2) + body.tail;
    const int fd = sendOnly(port, first);
    // The pauses let the server start reading the body before SIGTERM, and handle the signal
    // before the rest is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(server->pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const HttpAnswer a = finish(fd, rest);
    EXPECT_EQ(a.status, 200) << a.body;
    // stop() returns the exit status, which must be 0 after SIGTERM.
    EXPECT_EQ(server->stop(), 0);
    // New connections are refused after the stop, and the track was stored.
    EXPECT_EQ(sendRaw(port, "GET /healthz HTTP/1.1\r\n\r\n", 2).status, 0);
    // A new server over the same data folder still knows the token and lists the one track stored
    // during the shutdown.
    ServerProcess again(args(), m_dir / "server.log");
    simdjson::dom::parser parser;
    EXPECT_EQ(
        object(parser, authed(again.port(), "GET", "/cloud/tracks", token))["tracks"].get_array().size(), 1u);
}

} // namespace
} // namespace parvolane::server::test
