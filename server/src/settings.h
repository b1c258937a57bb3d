#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

// Every setting of the server: a command-line flag, each with a PARVOLANE_SERVER_ environment twin
// (--tls-cert ↔ PARVOLANE_SERVER_TLS_CERT). Flags win over the environment.
namespace parvolane::server {

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Settings {
    std::filesystem::path dataDir = "./parvolane-data";
    std::string databaseUrl; // empty: SQLite in dataDir
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 8080;
    std::string tlsCert;
    std::string tlsKey;
    bool allowPlainHttp = false;
    std::int64_t quotaBytes = 200LL * 1024 * 1024;
    int threads = 0; // 0: one per core (at least 2) over SQLite, two per core over PostgreSQL
    int hashWorkers = 2;
    std::uint64_t argon2Passes = 2;
    std::uint64_t argon2MemoryKiB = 19 * 1024;
    unsigned maxConnections = 1000;
    unsigned maxConnectionsPerAddress = 100;
    unsigned idleTimeoutSeconds = 60;
    unsigned headTimeoutSeconds = 10;
    std::uint64_t minBodyBytesPerSecond = 1024;
    unsigned slowBodyGraceSeconds = 20;
    int loginFailuresPerAccount = 5;
    int loginFailuresPerAddress = 20;
    int loginFailuresPerAccountOverall = 20;
    std::int64_t loginWindowSeconds = 900;
    std::int64_t sessionIdleSeconds = 180LL * 24 * 3600;
    int databaseConnections = 8;
    bool registrationOpen = true;
    int registrationsPerAddress = 5;
    std::int64_t registrationWindowSeconds = 3600;
    unsigned databaseStatementTimeoutSeconds = 30;
    bool trustForwardedFor = false;
    unsigned shutdownGraceSeconds = 30;
    std::string accessLog = "-"; // "-" is standard error, "off" is none
    bool help = false;
};

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Throws SettingsError naming the flag or variable at fault.
Settings parseSettings(int argc, const char* const* argv, const EnvironmentLookup& environment);

// The --help text: every setting with its environment twin and default.
std::string helpText();

} // namespace parvolane::server
