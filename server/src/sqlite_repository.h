#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "repository.h"
#include "running_uploads.h"

struct sqlite3;
struct sqlite3_stmt;

namespace parvolane::server {

// The default store: one SQLite file in WAL mode inside the data folder, used by one process at a time
// (a lock file in the folder makes a second server on the same folder fail at start). One connection
// writes, under a lock; a few read-only ones serve the lookups side by side.
class SqliteRepository final : public Repository {
public:
    // Opens or creates DIR/parvolane.sqlite3, applies the migrations and clears abandoned uploads.
    explicit SqliteRepository(const std::filesystem::path& dataDir);
    ~SqliteRepository() override;
    SqliteRepository(const SqliteRepository&) = delete;
    SqliteRepository& operator=(const SqliteRepository&) = delete;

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

private:
    class Statement;
    class Transaction;
    class ReadLease;
    struct Reader {
        sqlite3* db = nullptr;
        std::unordered_map<const char*, sqlite3_stmt*> statements;
        std::mutex mutex;
    };

    // A statement of the writing connection; the caller holds m_mutex.
    Statement statement(const char* sql);
    void exec(const char* sql);
    void migrate();
    std::int64_t reservedTotal(const std::string& accountId);
    // Within the caller's transaction, after a change of the account's listed tracks.
    void raiseLibraryVersion(const std::string& accountId);
    // clearAbandonedUploads with m_mutex held; failures are logged and leave the clean-up pending.
    std::int64_t clearGivenUp();
    void closeAll();

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    int m_lockFd = -1;
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;
    std::vector<std::unique_ptr<Reader>> m_readers;
    std::atomic<std::size_t> m_nextReader{0};
    RunningUploads m_running;
    std::atomic<bool> m_cleanupPending{false};
};

} // namespace parvolane::server
