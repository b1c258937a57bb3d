// parvolane-server: reads its settings, opens the database, serves until SIGTERM or SIGINT.
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "api.h"
#include "http_server.h"
#include "postgres_repository.h"
#include "secrets.h"
#include "settings.h"
#include "sqlite_repository.h"
#include "time_text.h"

using namespace parvolane::server;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isLoopbackAddress(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

// Session expiry and the clearing of abandoned uploads, once a minute until stopped.
class Maintenance {
public:
    Maintenance(Repository& repository, std::int64_t sessionIdleMs)
        : m_thread([this, &repository, sessionIdleMs] {
              std::unique_lock lock(m_mutex);
              while (!m_stop) {
                  lock.unlock();
                  try {
                      repository.deleteIdleSessions(nowMs() - sessionIdleMs);
                      repository.clearAbandonedUploads();
                  } catch (const std::exception& e) {
                      Api::fault(e);
                  }
                  lock.lock();
                  m_wake.wait_for(lock, std::chrono::minutes(1), [&] { return m_stop; });
              }
          }) {}
    ~Maintenance() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

int run(const Settings& settings) {
    initSecrets();
    HttpOptions http;
    http.address = settings.listenAddress;
    http.port = settings.port;
    if (!settings.tlsCert.empty()) {
        http.tlsCertPem = readFile(settings.tlsCert);
        http.tlsKeyPem = readFile(settings.tlsKey);
    } else if (!isLoopbackAddress(settings.listenAddress) && !settings.allowPlainHttp) {
        std::cerr
            << "parvolane-server: without --tls-cert and --tls-key the server listens on loopback only;\n"
               "put a TLS proxy in front, or pass --allow-plain-http to listen on "
            << settings.listenAddress << " without TLS.\n";
        return 2;
    }
    // Over SQLite a request's work is done in this process: as many workers as cores, more only add switching
    // between them under load. Over PostgreSQL the listing and health checks wait off the workers, but
    // uploads, downloads and the other routes' session checks still wait on them: twice as many.
    const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    http.threads = settings.threads > 0            ? settings.threads
                   : !settings.databaseUrl.empty() ? 2 * cores
                                                   : cores;
    http.maxConnections = settings.maxConnections;
    http.maxConnectionsPerAddress = settings.maxConnectionsPerAddress;
    http.idleTimeoutSeconds = settings.idleTimeoutSeconds;
    http.headTimeoutSeconds = settings.headTimeoutSeconds;
    http.minBodyBytesPerSecond = settings.minBodyBytesPerSecond;
    http.slowBodyGraceSeconds = settings.slowBodyGraceSeconds;
    http.trustForwardedFor = settings.trustForwardedFor;
    // An upload refused midway is read to its end (its length is at most the quota) so that the client
    // gets the answer.
    http.maxDiscardBytes = std::max<std::uint64_t>(
        64 * 1024 * 1024, static_cast<std::uint64_t>(settings.quotaBytes) + 1024 * 1024);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> logFile(nullptr, &std::fclose);
    if (settings.accessLog == "-") {
        http.accessLog = stderr;
    } else if (settings.accessLog != "off") {
        logFile.reset(std::fopen(settings.accessLog.c_str(), "a"));
        if (!logFile) throw std::runtime_error("Cannot open the access log " + settings.accessLog);
        http.accessLog = logFile.get();
    }

    std::unique_ptr<Repository> repository;
    if (!settings.databaseUrl.empty())
        repository = std::make_unique<PostgresRepository>(settings.databaseUrl, settings.databaseConnections,
                                                          settings.databaseStatementTimeoutSeconds);
    else
        repository = std::make_unique<SqliteRepository>(settings.dataDir);

    const HashCost cost{settings.argon2Passes, settings.argon2MemoryKiB * 1024};
    PasswordHasher hasher(cost, settings.hashWorkers, static_cast<std::size_t>(settings.hashWorkers) * 64);
    // Registrations hash on workers of their own (half as many), so a flood of them cannot hold logins up.
    const int registrationWorkers = std::max(1, settings.hashWorkers / 2);
    PasswordHasher registrationHasher(cost, registrationWorkers,
                                      static_cast<std::size_t>(registrationWorkers) * 16);
    ApiRules rules;
    rules.quotaBytes = settings.quotaBytes;
    rules.sessionIdleMs = settings.sessionIdleSeconds * 1000;
    rules.registrationOpen = settings.registrationOpen;
    rules.registrationsPerAddress = settings.registrationsPerAddress;
    rules.registrationWindowMs = settings.registrationWindowSeconds * 1000;
    // Recorded activity may lag by up to the step: at most half the idle time-out, so a session in use
    // never expires.
    rules.lastSeenStepMs = std::min<std::int64_t>(rules.lastSeenStepMs, rules.sessionIdleMs / 2);
    ThrottleRules throttle{settings.loginFailuresPerAccount, settings.loginFailuresPerAddress,
                           settings.loginWindowSeconds * 1000, settings.loginFailuresPerAccountOverall};
    Api api(*repository, hasher, registrationHasher, rules, throttle);
    Maintenance maintenance(*repository, rules.sessionIdleMs);
    HttpServer server(http, [&api](RequestHead& head) { return api.route(head); });

    const bool v6 = settings.listenAddress.find(':') != std::string::npos;
    std::printf("listening on %s://%s%s%s:%u\n", server.tls() ? "https" : "http", v6 ? "[" : "",
                settings.listenAddress.c_str(), v6 ? "]" : "", server.port());
    std::fflush(stdout);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    int received = 0;
    sigwait(&stopSignals, &received);
    std::fprintf(stderr, "%s stopping: finishing running requests\n", isoUtc(nowMs()).c_str());
    server.stop(settings.shutdownGraceSeconds);
    hasher.stop();
    registrationHasher.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The stop signals are taken by sigwait in run(); blocked here so every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const Settings settings =
            parseSettings(argc, argv, [](const std::string& name) -> std::optional<std::string> {
                const char* value = std::getenv(name.c_str());
                return value ? std::optional<std::string>(value) : std::nullopt;
            });
        if (settings.help) {
            std::fputs(helpText().c_str(), stdout);
            return 0;
        }
        return run(settings);
    } catch (const SettingsError& e) {
        std::fprintf(stderr, "parvolane-server: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parvolane-server: %s\n", e.what());
        return 1;
    }
}
