#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace parvolane::server::test {

// A parvolane-server process on a free loopback port, stopped (SIGTERM) when this goes away.
class ServerProcess {
public:
    // Starts the server with `args` (after --listen 127.0.0.1:0) and waits for its "listening on" line.
    // Standard error (the access log) goes to `logPath`. Throws when it does not start.
    ServerProcess(std::vector<std::string> args, const std::filesystem::path& logPath,
                  std::vector<std::string> environment = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return m_port; }
    const std::string& listeningLine() const { return m_line; }
    pid_t pid() const { return m_pid; }

    // SIGTERM and wait; returns the exit status (or 128 + signal).
    int stop();
    // SIGKILL and wait.
    void kill();

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_line;
};

// Runs the server binary to its end with `args` and gives its exit status and standard output and error.
struct RunResult {
    int status = -1;
    std::string out;
};
RunResult runServer(const std::vector<std::string>& args, const std::vector<std::string>& environment = {});

// The default settings of test servers: the cheapest argon2id libsodium allows, where cost is not under test.
std::vector<std::string> cheapHashing();

} // namespace parvolane::server::test
