#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "secrets.h"

// The one storage interface of the server; SQLite and PostgreSQL stand behind it with the same schema.
// File bytes live in the same database as the rows, in chunks of at most kChunkBytes, so the listing,
// the quota and the stored bytes cannot disagree. Every method is safe to call from any thread.
namespace parvolane::server {

inline constexpr std::size_t kChunkBytes = 1024 * 1024;

// A failure of the database itself (not a missing row); the request answers 500.
class RepositoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The disk holding the database is full: nothing was written, and the request answers 507.
class StorageFull : public RepositoryError {
public:
    using RepositoryError::RepositoryError;
};

// The database cannot be reached or did not answer in time; the request answers 503 with Retry-After.
class DatabaseUnavailable : public RepositoryError {
public:
    using RepositoryError::RepositoryError;
};

struct AccountRecord {
    std::string id;
    std::string passwordHash;
};

struct SessionRecord {
    std::string id;
    std::string accountId;
    std::string deviceName;
    std::int64_t createdAt = 0;
    std::int64_t lastSeenAt = 0;
};

struct TrackRecord {
    std::string id;
    std::string title;
    std::string filename;
    std::int64_t sizeBytes = 0;
    std::int64_t uploadedAt = 0;
};

struct Library {
    std::vector<TrackRecord> tracks; // upload order
    std::int64_t usedBytes = 0;
};

// What identifies the state of an account's library: a number raised in the same transaction as every change
// of its listed tracks, so two different libraries of one account never have the same stamp, and reading it
// costs one row whatever the library's size.
struct LibraryStamp {
    std::int64_t version = 0;
    bool operator==(const LibraryStamp&) const = default;
};

struct SessionStamp {
    SessionRecord session;
    LibraryStamp stamp;
};

class Repository {
public:
    virtual ~Repository() = default;

    // Accounts. createAccount is false when the (normalised) email is taken.
    virtual bool createAccount(const std::string& id, const std::string& email,
                               const std::string& passwordHash, std::int64_t now) = 0;
    virtual std::optional<AccountRecord> findAccountByEmail(const std::string& email) = 0;
    virtual void updatePasswordHash(const std::string& accountId, const std::string& passwordHash) = 0;

    // Sessions.
    virtual void createSession(const SessionRecord& session, const TokenDigest& digest) = 0;
    virtual std::optional<SessionRecord> findSession(const TokenDigest& digest) = 0;
    virtual void touchSession(const std::string& sessionId, std::int64_t now) = 0;
    // False when the account has no session of that id.
    virtual bool deleteSession(const std::string& accountId, const std::string& sessionId) = 0;
    virtual std::vector<SessionRecord> listSessions(const std::string& accountId) = 0;
    // Removes sessions whose last activity is before the cut-off; returns how many.
    virtual std::int64_t deleteIdleSessions(std::int64_t lastSeenBefore) = 0;

    // Tracks. An upload holds a reservation from its start: the account's stored sizes plus every running
    // reservation never exceed the quota. beginUpload is false when the reservation does not fit.
    virtual Library listTracks(const std::string& accountId) = 0;
    // The token's session with its account's library stamp, in one statement (one round trip to PostgreSQL);
    // none when the token is unknown.
    virtual std::optional<SessionStamp> findSessionStamp(const TokenDigest& digest) = 0;
    virtual bool beginUpload(const std::string& accountId, const std::string& trackId,
                             std::int64_t reserveBytes, std::int64_t quotaBytes) = 0;
    // Raises a running upload's reservation to `wantBytes`, or as much as fits down to `needBytes`; gives
    // the reservation now held, or none when not even `needBytes` fits (or the upload is gone).
    virtual std::optional<std::int64_t> growUpload(const std::string& accountId, const std::string& trackId,
                                                   std::int64_t wantBytes, std::int64_t needBytes,
                                                   std::int64_t quotaBytes) = 0;
    virtual void appendChunk(const std::string& trackId, std::int64_t index, std::span<const char> bytes) = 0;
    // Makes the upload a listed track of exactly sizeBytes; its reservation ends.
    virtual TrackRecord finishUpload(const std::string& trackId, const std::string& title,
                                     const std::string& filename, std::int64_t sizeBytes,
                                     std::int64_t now) = 0;
    // Removes a running upload with its chunks; harmless when it is gone already.
    virtual void abortUpload(const std::string& trackId) = 0;
    // Removes uploads that no running process will finish (their process is gone, or their own clean-up
    // failed); called at start, from time to time, and when a reservation does not fit.
    virtual std::int64_t clearAbandonedUploads() = 0;

    virtual std::optional<TrackRecord> findTrack(const std::string& accountId,
                                                 const std::string& trackId) = 0;
    // Chunk `index` of a listed track appended to `out`; false when it is missing (deleted meanwhile).
    virtual bool readChunk(const std::string& trackId, std::int64_t index, std::string& out) = 0;
    // False when the account has no listed track of that id.
    virtual bool deleteTrack(const std::string& accountId, const std::string& trackId) = 0;

    // True when the database answers.
    virtual bool healthy() = 0;

    // A database a request would wait on (a round trip over the network) answers the listing's session check
    // and the health check later, on threads of its own, so that the HTTP worker can serve its other
    // connections meanwhile. Those that answer in this process (SQLite) answer at once, in the caller.
    virtual bool answersLater() const { return false; }
    using SessionStampDone = std::function<void(std::optional<SessionStamp>, std::exception_ptr)>;
    virtual void findSessionStampLater(const TokenDigest& digest, SessionStampDone done) {
        std::optional<SessionStamp> found;
        try {
            found = findSessionStamp(digest);
        } catch (...) {
            return done(std::nullopt, std::current_exception());
        }
        done(std::move(found), nullptr);
    }
    virtual void healthyLater(std::function<void(bool)> done) { done(healthy()); }
};

} // namespace parvolane::server
