#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "async_batch.h"
#include "repository.h"
#include "running_uploads.h"

struct pg_conn;

namespace parvolane::server {

// The store at scale: any number of server processes over one PostgreSQL database. Each process holds a
// session-level advisory lock under its instance number on a connection of its own, so an unfinished upload
// whose process is gone (its lock free) is known to be abandoned and is cleared by any other process.
class PostgresRepository final : public Repository {
public:
    // Connects (the URL is a libpq connection string or postgresql:// URI), applies the migrations under a
    // lock so processes starting together do not race, and clears abandoned uploads.
    // Statements running longer than `statementTimeoutSeconds` are cancelled (DatabaseUnavailable).
    PostgresRepository(const std::string& url, int connections, unsigned statementTimeoutSeconds = 30);
    ~PostgresRepository() override;
    PostgresRepository(const PostgresRepository&) = delete;
    PostgresRepository& operator=(const PostgresRepository&) = delete;

    bool createAccount(const std::string& id, const std::string& email, const std::string& passwordHash,
                       std::int64_t now) override;
    std::optional<AccountRecord> findAccountByEmail(const std::string& email) override;
    void updatePasswordHash(const std::string& accountId, const std::string& passwordHash) override;
    void createSession(const SessionRecord& session, const TokenDigest& digest) override;
    std::optional<SessionRecord> findSession(const TokenDigest& digest) override;
    void touchSession(const std::string& sessionId, std::int64_t now) override;
    bool deleteSession(const std::string& accountId, const std::string& sessionId) override;
    std::vector<SessionRecord> listSessions(const std::string& accountId) override;
    std::int64_t deleteIdleSessions(std::int64_t lastSeenBefore) override;
    Library listTracks(const std::string& accountId) override;
    std::optional<SessionStamp> findSessionStamp(const TokenDigest& digest) override;
    bool beginUpload(const std::string& accountId, const std::string& trackId, std::int64_t reserveBytes,
                     std::int64_t quotaBytes) override;
    std::optional<std::int64_t> growUpload(const std::string& accountId, const std::string& trackId,
                                           std::int64_t wantBytes, std::int64_t needBytes,
                                           std::int64_t quotaBytes) override;
    void appendChunk(const std::string& trackId, std::int64_t index, std::span<const char> bytes) override;
    TrackRecord finishUpload(const std::string& trackId, const std::string& title,
                             const std::string& filename, std::int64_t sizeBytes, std::int64_t now) override;
    void abortUpload(const std::string& trackId) override;
    std::int64_t clearAbandonedUploads() override;
    std::optional<TrackRecord> findTrack(const std::string& accountId, const std::string& trackId) override;
    bool readChunk(const std::string& trackId, std::int64_t index, std::string& out) override;
    bool deleteTrack(const std::string& accountId, const std::string& trackId) override;
    bool healthy() override;
    bool answersLater() const override { return true; }
    void findSessionStampLater(const TokenDigest& digest, SessionStampDone done) override;
    void healthyLater(std::function<void(bool)> done) override;

private:
    class Lease;
    class Query;
    // What is known of one pooled connection: the statements prepared on it (by their text), and whether a
    // statement on it ran out of time, so that it must be reopened before its next use.
    struct Connection {
        std::unordered_set<const char*> prepared;
        bool broken = false;
    };

    pg_conn* connect();
    // The session settings of every connection, again after a reset.
    void configure(pg_conn* conn);
    // A pooled connection; DatabaseUnavailable when none is free within the statement deadline.
    Lease lease();
    // How long a statement may take before it is given up here: the server's own time-out first, then this,
    // which also bounds a server that accepts connections but never answers.
    std::chrono::milliseconds statementDeadline() const;
    void release(pg_conn* conn);
    void migrate();
    // Takes this process's lock on the liveness connection; false when another session holds it.
    bool takeInstanceLock();
    // Watches the liveness connection; when it is lost, reconnects and takes the same lock again.
    void watchLiveness();
    // The backend holding this process's lock, waiting a few seconds while it is being taken again;
    // throws DatabaseUnavailable when it is not held.
    int livenessPid();
    // Within the caller's transaction: removes the account's unfinished uploads that no process runs (this
    // one's given-up uploads and those of gone processes); returns how many.
    std::int64_t clearGivenUp(Lease& db, const std::string& accountId);
    // Within the caller's transaction: locks the account row so that reservations of one account are decided
    // one at a time across processes, then gives the account's stored sizes plus running reservations (other
    // than `exceptTrack`).
    std::int64_t lockedReservedTotal(Lease& db, const std::string& accountId, const std::string& exceptTrack);
    // Sessions with stamps of many tokens in one statement, in the tokens' order.
    std::vector<std::optional<SessionStamp>> findSessionStamps(const std::vector<TokenDigest>& digests);

    std::string m_url;
    unsigned m_statementTimeoutSeconds;
    std::mutex m_poolMutex;
    std::condition_variable m_poolFree;
    std::vector<pg_conn*> m_idle;
    std::vector<pg_conn*> m_all;
    // One entry per pooled connection, made at start; each touched only by the connection's holder.
    std::unordered_map<pg_conn*, Connection> m_connections;
    RunningUploads m_running;
    // Concurrent requests' session checks: one round trip for all that wait; health checks likewise.
    AsyncBatch<TokenDigest, std::optional<SessionStamp>> m_sessionLookups;
    AsyncBatch<char, bool> m_healthChecks;
    // The liveness connection is the watcher's alone once it runs; the mutex guards the fields below it.
    pg_conn* m_liveness = nullptr;
    std::int32_t m_instance = 0;
    std::mutex m_livenessMutex;
    std::condition_variable m_livenessChanged;
    int m_livenessPid = 0; // 0 while the lock is not held
    bool m_stopping = false;
    std::thread m_watcher;
};

} // namespace parvolane::server
