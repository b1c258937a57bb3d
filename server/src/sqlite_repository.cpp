/*
 * Stores accounts, sessions and uploaded tracks in one SQLite file, with one writing connection
 * guarded by m_mutex and a fixed pool of read-only connections lent out by ReadLease. The
 * constructor takes an exclusive lock on the data folder, switches the file to WAL, applies
 * pending schema migrations, deletes unfinished uploads and then opens the readers. An upload runs
 * as beginUpload (reserve quota), growUpload (enlarge the reservation), appendChunk (store data)
 * and finishUpload (mark it complete and raise the owner's library_version), or abortUpload.
 * m_running names uploads still in progress, so clearGivenUp deletes only the unfinished rows that
 * no request owns. Statement and Transaction are scoped helpers that reset a cached statement and
 * roll back an uncommitted transaction.
 */
#include "sqlite_repository.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include "quota_policy.h"
#include "time_text.h"

namespace parvolane::server {

namespace {

// Each entry is one schema version, applied in order inside one transaction at start.
constexpr const char* kMigrations[] = {
    R"sql(
    CREATE TABLE accounts (
        id TEXT PRIMARY KEY,
        email TEXT NOT NULL UNIQUE,
        password_hash TEXT NOT NULL,
        created_at INTEGER NOT NULL);
    CREATE TABLE sessions (
        id TEXT PRIMARY KEY,
        account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
        token_hash BLOB NOT NULL UNIQUE,
        device_name TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        last_seen_at INTEGER NOT NULL);
    CREATE INDEX sessions_by_account ON sessions(account_id, created_at);
    CREATE INDEX sessions_by_last_seen ON sessions(last_seen_at);
    CREATE TABLE tracks (
        id TEXT PRIMARY KEY,
        account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
        complete INTEGER NOT NULL DEFAULT 0,
        seq INTEGER,
        title TEXT NOT NULL DEFAULT '',
        filename TEXT NOT NULL DEFAULT '',
        size_bytes INTEGER NOT NULL DEFAULT 0,
        reserved_bytes INTEGER NOT NULL DEFAULT 0,
        uploaded_at INTEGER,
        owner INTEGER NOT NULL DEFAULT 0);
    CREATE INDEX tracks_by_account ON tracks(account_id, complete, seq);
    CREATE TABLE track_chunks (
        track_id TEXT NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
        n INTEGER NOT NULL,
        data BLOB NOT NULL,
        UNIQUE (track_id, n));
    )sql",
    // The library's stamp: raised with every change of the listed tracks.
    R"sql(
    ALTER TABLE accounts ADD COLUMN library_version INTEGER NOT NULL DEFAULT 0;
    )sql",
};

// Connections that only read, beside the one that writes: WAL lets them read while it writes, so listings
// and downloads neither wait for each other nor for an upload's chunk being written.
constexpr int kReaders = 4;

// Turns the connection's last error into an exception: a full disk becomes StorageFull, so callers
// can tell it apart from any other failure.
[[noreturn]] void fail(sqlite3* db, const char* what) {
    const std::string message = std::string("SQLite ") + what + ": " + sqlite3_errmsg(db);
    if (sqlite3_errcode(db) == SQLITE_FULL) throw StorageFull(message);
    throw RepositoryError(message);
}

// Prepared once per connection, kept for its lifetime.
sqlite3_stmt* prepared(sqlite3* db, std::unordered_map<const char*, sqlite3_stmt*>& cache, const char* sql) {
    // The cache is keyed by the SQL pointer, not its text, so each string literal is prepared once
    // per connection. A failed prepare leaves a null entry, which the next call prepares again.
    auto& stmt = cache[sql];
    if (!stmt && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        fail(db, "prepare");
    return stmt;
}

} // namespace

// A cached prepared statement, reset and unbound when this handle goes away.
class SqliteRepository::Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    // Resetting and unbinding here returns the cached statement to a clean state for its next
    // user, even when step threw.
    ~Statement() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, std::string_view text) {
        // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so the bound
        // text must outlive the step. The chained one-expression uses in this file keep their
        // arguments alive until then.
        check(sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
        return *this;
    }
    Statement& bind(int i, std::int64_t value) {
        check(sqlite3_bind_int64(m_stmt, i, value));
        return *this;
    }
    Statement& bindBlob(int i, const void* data, std::size_t size) {
        check(sqlite3_bind_blob64(m_stmt, i, data, size, SQLITE_STATIC));
        return *this;
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Any constraint violation, such as a second account with the same email, becomes a
        // Constraint the caller can catch. Every other failure goes through fail, which does not
        // return.
        if (rc == SQLITE_CONSTRAINT) throw Constraint();
        fail(m_db, "step");
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(m_stmt, column); }
    std::string text(int column) {
        // A NULL column has no text pointer and reads as an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)))
                 : std::string();
    }
    void appendBlob(int column, std::string& out) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
        // A zero-length blob comes back as a null pointer, so an empty string with size 0 is
        // appended instead.
        out.append(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
    }
    // Counts rows changed by the connection's latest write, not by this statement alone, so read
    // it before the next write on the same connection.
    int changes() { return sqlite3_changes(m_db); }

    struct Constraint {};

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail(m_db, "bind");
    }
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
};

// BEGIN IMMEDIATE .. COMMIT; rolled back when left without commit.
class SqliteRepository::Transaction {
public:
    // IMMEDIATE takes the write lock at BEGIN, so a later write inside the transaction does not
    // find the file locked halfway through.
    explicit Transaction(SqliteRepository& repo) : m_repo(repo) { m_repo.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Errors are ignored here because a destructor must not throw. An early return or an
        // exception therefore discards everything written since BEGIN.
        if (!m_done) sqlite3_exec(m_repo.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        m_repo.exec("COMMIT");
        m_done = true;
    }

private:
    SqliteRepository& m_repo;
    bool m_done = false;
};

SqliteRepository::SqliteRepository(const std::filesystem::path& dataDir) {
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (ec) throw RepositoryError("Cannot create the data folder " + dataDir.string() + ": " + ec.message());
    const auto lockPath = dataDir / "parvolane-server.lock";
    // The lock file only carries the flock. O_CLOEXEC keeps child processes from inheriting the
    // descriptor and with it the lock.
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0) throw RepositoryError("Cannot open " + lockPath.string() + ": " + std::strerror(errno));
    // LOCK_NB fails at once instead of waiting when another process holds the folder, so a second
    // server refuses to start.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_lockFd);
        throw RepositoryError("The data folder " + dataDir.string() +
                              " is in use by another parvolane-server");
    }
    const auto dbPath = dataDir / "parvolane.sqlite3";
    // NOMUTEX leaves serialization to this class: m_mutex guards this connection and each reader
    // has its own mutex.
    if (sqlite3_open_v2(dbPath.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        ::close(m_lockFd);
        throw RepositoryError("Cannot open " + dbPath.string() + ": " + message);
    }
    try {
        // WAL lets the reader connections read while the writer writes.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        // Debian's SQLite zeroes every freed page by default: deleting a track would write its whole size
        // again, and on a full disk nothing could be deleted. FAST zeroes only what costs no extra writes.
        exec("PRAGMA secure_delete=FAST");
        // A connection that finds the file locked retries for up to 5000 ms before the call fails
        // with a busy error.
        sqlite3_busy_timeout(m_db, 5000);
        migrate();
        // What an earlier run left unfinished; on a full disk this waits, and the server still serves.
        try {
            // The cascade removes the chunks of these tracks too. Errors other than a full disk
            // still abort start-up.
            exec("DELETE FROM tracks WHERE complete = 0");
        } catch (const StorageFull&) {
            m_cleanupPending = true;
        }
        // The readers are opened after migration, so they only ever see the current schema. A
        // read-only open cannot create the file.
        for (int i = 0; i < kReaders; ++i) {
            auto& reader = *m_readers.emplace_back(std::make_unique<Reader>());
            if (sqlite3_open_v2(dbPath.c_str(), &reader.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                nullptr) != SQLITE_OK)
                fail(reader.db, "open");
            sqlite3_busy_timeout(reader.db, 5000);
        }
    } catch (...) {
        // A constructor that throws runs no destructor, so the handles opened so far are closed
        // here before rethrowing.
        closeAll();
        throw;
    }
}

SqliteRepository::~SqliteRepository() {
    closeAll();
}

void SqliteRepository::closeAll() {
    // Statements are finalized before their connection is closed, because sqlite3_close refuses a
    // connection that still has unfinalized statements.
    for (auto& reader : m_readers) {
        for (auto& [sql, stmt] : reader->statements)
            sqlite3_finalize(stmt);
        sqlite3_close(reader->db);
    }
    for (auto& [sql, stmt] : m_statements)
        sqlite3_finalize(stmt);
    sqlite3_close(m_db);
    ::close(m_lockFd);
}

void SqliteRepository::exec(const char* sql) {
    char* error = nullptr;
    // sqlite3_exec runs every statement in the string, which is how one migration entry can hold
    // several CREATE statements.
    if (const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
        std::string message = "SQLite: " + std::string(error ? error : "unknown error");
        sqlite3_free(error);
        // The mask reduces an extended result code to its primary code before the comparison with
        // SQLITE_FULL.
        if ((rc & 0xFF) == SQLITE_FULL) throw StorageFull(message);
        throw RepositoryError(message);
    }
}

SqliteRepository::Statement SqliteRepository::statement(const char* sql) {
    // Uses the writing connection. Callers hold m_mutex, except migrate, which runs from the
    // constructor before any other use.
    return Statement(m_db, prepared(m_db, m_statements, sql));
}

// A reader connection held for one read: a free one if there is, else the next in turn.
class SqliteRepository::ReadLease {
public:
    explicit ReadLease(SqliteRepository& repo) {
        const std::size_t n = repo.m_readers.size();
        // The counter only spreads leases across readers, so relaxed ordering is enough. For
        // example, with 4 readers and a counter of 6, the scan tries readers 2, 3, 0 and 1.
        const std::size_t first = repo.m_nextReader.fetch_add(1, std::memory_order_relaxed) % n;
        for (std::size_t i = 0; i < n && !m_lock.owns_lock(); ++i) {
            m_reader = repo.m_readers[(first + i) % n].get();
            m_lock = std::unique_lock(m_reader->mutex, std::try_to_lock);
        }
        // When every reader is busy, the lease waits for the one it tried first rather than
        // looping.
        if (!m_lock.owns_lock()) {
            m_reader = repo.m_readers[first].get();
            m_lock = std::unique_lock(m_reader->mutex);
        }
    }
    Statement statement(const char* sql) {
        // The Statement must be destroyed before this lease. Each read method declares its query
        // after the lease, so the statement is reset while the reader is still locked.
        return Statement(m_reader->db, prepared(m_reader->db, m_reader->statements, sql));
    }

private:
    Reader* m_reader = nullptr;
    std::unique_lock<std::mutex> m_lock;
};

void SqliteRepository::migrate() {
    // This runs outside the transaction so the MAX query below always has a table to read.
    exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    Transaction tx(*this);
    std::int64_t version = 0;
    {
        auto q = statement("SELECT MAX(version) FROM schema_version");
        // On an empty table MAX yields NULL, which reads as 0, meaning no migration has been
        // applied yet.
        if (q.step()) version = q.integer(0);
    }
    const auto known = static_cast<std::int64_t>(std::size(kMigrations));
    if (version > known)
        throw RepositoryError("The database has schema version " + std::to_string(version) +
                              ", newer than this server knows (" + std::to_string(known) + ")");
    // Versions count from 1: applying kMigrations[0] records 1. A file at version 1 gets only
    // kMigrations[1] and then records 2. The whole loop commits or rolls back as one unit.
    for (; version < known; ++version) {
        exec(kMigrations[version]);
        statement("INSERT INTO schema_version (version) VALUES (?)").bind(1, version + 1).step();
    }
    tx.commit();
}

bool SqliteRepository::createAccount(const std::string& id, const std::string& email,
                                     const std::string& passwordHash, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    try {
        statement("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, email)
            .bind(3, passwordHash)
            .bind(4, now)
            .step();
        return true;
    } catch (const Statement::Constraint&) {
        return false;
    }
}

std::optional<AccountRecord> SqliteRepository::findAccountByEmail(const std::string& email) {
    ReadLease db(*this);
    // Email matching is exact, using SQLite's default binary comparison, so letter case counts.
    auto q = db.statement("SELECT id, password_hash FROM accounts WHERE email = ?");
    q.bind(1, email);
    if (!q.step()) return std::nullopt;
    return AccountRecord{q.text(0), q.text(1)};
}

void SqliteRepository::updatePasswordHash(const std::string& accountId, const std::string& passwordHash) {
    std::lock_guard lock(m_mutex);
    // An unknown account id changes no row and raises no error.
    statement("UPDATE accounts SET password_hash = ? WHERE id = ?")
        .bind(1, passwordHash)
        .bind(2, accountId)
        .step();
}

void SqliteRepository::createSession(const SessionRecord& s, const TokenDigest& digest) {
    std::lock_guard lock(m_mutex);
    // A token digest that is already stored violates the UNIQUE constraint, and this method lets
    // the resulting Constraint propagate.
    statement("INSERT INTO sessions (id, account_id, token_hash, device_name, created_at, last_seen_at) "
              "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, s.id)
        .bind(2, s.accountId)
        .bindBlob(3, digest.data(), digest.size())
        .bind(4, s.deviceName)
        .bind(5, s.createdAt)
        .bind(6, s.lastSeenAt)
        .step();
}

std::optional<SessionRecord> SqliteRepository::findSession(const TokenDigest& digest) {
    ReadLease db(*this);
    auto q = db.statement(
        "SELECT id, account_id, device_name, created_at, last_seen_at FROM sessions WHERE token_hash = ?");
    q.bindBlob(1, digest.data(), digest.size());
    if (!q.step()) return std::nullopt;
    return SessionRecord{q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4)};
}

void SqliteRepository::touchSession(const std::string& sessionId, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    statement("UPDATE sessions SET last_seen_at = ? WHERE id = ?").bind(1, now).bind(2, sessionId).step();
}

bool SqliteRepository::deleteSession(const std::string& accountId, const std::string& sessionId) {
    std::lock_guard lock(m_mutex);
    // The account id in the WHERE clause means a session of another account is left alone and
    // reported as false.
    auto q = statement("DELETE FROM sessions WHERE id = ? AND account_id = ?");
    q.bind(1, sessionId).bind(2, accountId).step();
    return q.changes() > 0;
}

std::vector<SessionRecord> SqliteRepository::listSessions(const std::string& accountId) {
    ReadLease db(*this);
    auto q =
        db.statement("SELECT id, device_name, created_at, last_seen_at FROM sessions WHERE account_id = ? "
                     "ORDER BY created_at, id");
    q.bind(1, accountId);
    std::vector<SessionRecord> out;
    while (q.step())
        out.push_back({q.text(0), accountId, q.text(1), q.integer(2), q.integer(3)});
    return out;
}

std::int64_t SqliteRepository::deleteIdleSessions(std::int64_t lastSeenBefore) {
    std::lock_guard lock(m_mutex);
    // Sessions last seen exactly at the cutoff are kept. The returned count is the number deleted.
    auto q = statement("DELETE FROM sessions WHERE last_seen_at < ?");
    q.bind(1, lastSeenBefore).step();
    return q.changes();
}

Library SqliteRepository::listTracks(const std::string& accountId) {
    ReadLease db(*this);
    auto q = db.statement("SELECT id, title, filename, size_bytes, uploaded_at FROM tracks "
                          "WHERE account_id = ? AND complete = 1 ORDER BY seq");
    q.bind(1, accountId);
    Library library;
    while (q.step()) {
        library.tracks.push_back({q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4)});
        // usedBytes sums only finished tracks. Reservations of running uploads are counted by
        // reservedTotal instead.
        library.usedBytes += library.tracks.back().sizeBytes;
    }
    return library;
}

std::optional<SessionStamp> SqliteRepository::findSessionStamp(const TokenDigest& digest) {
    ReadLease db(*this);
    auto q = db.statement("SELECT s.id, s.account_id, s.device_name, s.created_at, s.last_seen_at, "
                          "a.library_version FROM sessions s JOIN accounts a ON a.id = s.account_id "
                          "WHERE s.token_hash = ?");
    q.bindBlob(1, digest.data(), digest.size());
    if (!q.step()) return std::nullopt;
    return SessionStamp{{q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4)}, {q.integer(5)}};
}

void SqliteRepository::raiseLibraryVersion(const std::string& accountId) {
    // Takes no lock of its own: both callers hold m_mutex and run inside their transaction, so the
    // bump commits or rolls back together with the track change.
    statement("UPDATE accounts SET library_version = library_version + 1 WHERE id = ?")
        .bind(1, accountId)
        .step();
}

std::int64_t SqliteRepository::reservedTotal(const std::string& accountId) {
    // Finished tracks count at their size, unfinished ones at their reservation. For example, a
    // complete 10 MB track plus an upload holding 4 MB gives 14 MB. With no tracks, COALESCE turns
    // the NULL sum into 0.
    auto q =
        statement("SELECT COALESCE(SUM(CASE complete WHEN 1 THEN size_bytes ELSE reserved_bytes END), 0) "
                  "FROM tracks WHERE account_id = ?");
    q.bind(1, accountId);
    q.step();
    return q.integer(0);
}

bool SqliteRepository::beginUpload(const std::string& accountId, const std::string& trackId,
                                   std::int64_t reserveBytes, std::int64_t quotaBytes) {
    std::lock_guard lock(m_mutex);
    const auto fits = [&] {
        return grantedReservation(reservedTotal(accountId), 0, reserveBytes, reserveBytes, quotaBytes)
            .has_value();
    };
    // Uploads whose clean-up failed (a full disk) are retried first when they may stand in the way.
    if (m_cleanupPending || !fits()) clearGivenUp();
    Transaction tx(*this);
    if (!fits()) return false;
    statement("INSERT INTO tracks (id, account_id, reserved_bytes) VALUES (?, ?, ?)")
        .bind(1, trackId)
        .bind(2, accountId)
        .bind(3, reserveBytes)
        .step();
    tx.commit();
    // The upload is marked running while m_mutex is still held, so clearGivenUp, which runs under
    // the same mutex, never sees the new row unmarked.
    m_running.add(trackId);
    return true;
}

std::optional<std::int64_t> SqliteRepository::growUpload(const std::string& accountId,
                                                         const std::string& trackId, std::int64_t wantBytes,
                                                         std::int64_t needBytes, std::int64_t quotaBytes) {
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    std::int64_t current = 0;
    {
        auto q = statement("SELECT reserved_bytes FROM tracks WHERE id = ? AND complete = 0");
        q.bind(1, trackId);
        // A missing or already finished upload returns nullopt, and the empty transaction rolls
        // back.
        if (!q.step()) return std::nullopt;
        current = q.integer(0);
    }
    // The other tracks' share is the account total minus this upload's own reservation, so that
    // reservation is not counted twice.
    auto granted =
        grantedReservation(reservedTotal(accountId) - current, current, wantBytes, needBytes, quotaBytes);
    // One retry, made only when clearing actually removed an abandoned upload.
    if (!granted && clearGivenUp() > 0)
        granted =
            grantedReservation(reservedTotal(accountId) - current, current, wantBytes, needBytes, quotaBytes);
    // An unchanged grant needs no write. The uncommitted, unwritten transaction is simply rolled
    // back.
    if (!granted || *granted == current) return granted;
    statement("UPDATE tracks SET reserved_bytes = ? WHERE id = ?").bind(1, *granted).bind(2, trackId).step();
    tx.commit();
    return granted;
}

void SqliteRepository::appendChunk(const std::string& trackId, std::int64_t index,
                                   std::span<const char> bytes) {
    std::lock_guard lock(m_mutex);
    // A chunk is committed without waiting for the disk: the upload's last commit (finishUpload, with the
    // disk synced) makes it durable with everything written before it. A chunk lost to a crash belongs to an
    // upload that was never answered, and such uploads are cleared at start.
    exec("PRAGMA synchronous=NORMAL");
    struct Restore {
        SqliteRepository& repo;
        // Runs even when the insert throws, so later commits on this connection are synced to disk
        // again.
        ~Restore() { sqlite3_exec(repo.m_db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr); }
    } restore{*this};
    // A repeated index for the same track violates UNIQUE(track_id, n) and throws Constraint.
    statement("INSERT INTO track_chunks (track_id, n, data) VALUES (?, ?, ?)")
        .bind(1, trackId)
        .bind(2, index)
        .bindBlob(3, bytes.data(), bytes.size())
        .step();
}

TrackRecord SqliteRepository::finishUpload(const std::string& trackId, const std::string& title,
                                           const std::string& filename, std::int64_t sizeBytes,
                                           std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    std::int64_t seq = 1;
    {
        // The number is the highest seq over all accounts plus one, so listing by seq gives
        // completion order: with 41 as the highest, this track gets 42.
        auto q = statement("SELECT COALESCE(MAX(seq), 0) + 1 FROM tracks");
        q.step();
        seq = q.integer(0);
    }
    auto q = statement("UPDATE tracks SET complete = 1, seq = ?, title = ?, filename = ?, size_bytes = ?, "
                       "reserved_bytes = 0, uploaded_at = ? WHERE id = ? AND complete = 0");
    q.bind(1, seq).bind(2, title).bind(3, filename).bind(4, sizeBytes).bind(5, now).bind(6, trackId).step();
    // No row changed means the upload was aborted or cleared. The throw rolls back the
    // transaction, so seq and the library stamp stay as they were.
    if (q.changes() != 1) throw RepositoryError("The upload " + trackId + " is gone");
    {
        // The owner is read from the row, because finishUpload is not given an account id.
        auto owner = statement("SELECT account_id FROM tracks WHERE id = ?");
        owner.bind(1, trackId).step();
        raiseLibraryVersion(owner.text(0));
    }
    tx.commit();
    // The upload is unmarked only after the commit, so it is never an unfinished row that
    // clearGivenUp could delete.
    m_running.remove(trackId);
    return TrackRecord{trackId, title, filename, sizeBytes, now};
}

void SqliteRepository::abortUpload(const std::string& trackId) {
    // The upload is unmarked before the delete, so if the delete fails, a later clearGivenUp sees
    // the row as given up and removes it.
    m_running.remove(trackId);
    std::lock_guard lock(m_mutex);
    try {
        statement("DELETE FROM tracks WHERE id = ? AND complete = 0").bind(1, trackId).step();
    } catch (const RepositoryError&) {
        // Flags the leftover row so the next beginUpload clears it before checking the quota. The
        // error still reaches the caller.
        m_cleanupPending = true;
        throw;
    }
}

std::int64_t SqliteRepository::clearAbandonedUploads() {
    std::lock_guard lock(m_mutex);
    return clearGivenUp();
}

// Callers must hold m_mutex, since it uses the writing connection and m_running without locking.
std::int64_t SqliteRepository::clearGivenUp() {
    // Only this process uses the file (the lock): an unfinished upload that none of its requests is running
    // was left by an earlier run or given up by a request whose own clean-up failed.
    try {
        std::vector<std::string> unfinished;
        {
            // All ids are collected and this query is reset at the end of the block before any
            // DELETE runs on the same connection.
            auto q = statement("SELECT id FROM tracks WHERE complete = 0");
            while (q.step())
                unfinished.push_back(q.text(0));
        }
        std::int64_t cleared = 0;
        for (const auto& id : unfinished) {
            if (m_running.contains(id)) continue;
            auto d = statement("DELETE FROM tracks WHERE id = ? AND complete = 0");
            d.bind(1, id).step();
            cleared += d.changes();
        }
        m_cleanupPending = false;
        return cleared;
    } catch (const RepositoryError& e) {
        m_cleanupPending = true;
        std::fprintf(stderr, "%s error: clearing unfinished uploads: %s\n", isoUtc(nowMs()).c_str(),
                     e.what());
        return 0;
    }
}

std::optional<TrackRecord> SqliteRepository::findTrack(const std::string& accountId,
                                                       const std::string& trackId) {
    ReadLease db(*this);
    // Only finished tracks of this account are returned. Uploads in progress and other accounts'
    // tracks read as not found.
    auto q = db.statement("SELECT title, filename, size_bytes, uploaded_at FROM tracks "
                          "WHERE id = ? AND account_id = ? AND complete = 1");
    q.bind(1, trackId).bind(2, accountId);
    if (!q.step()) return std::nullopt;
    return TrackRecord{trackId, q.text(0), q.text(1), q.integer(2), q.integer(3)};
}

bool SqliteRepository::readChunk(const std::string& trackId, std::int64_t index, std::string& out) {
    ReadLease db(*this);
    // Matches by track id and chunk number only. On success the bytes are appended to out, keeping
    // whatever out already held.
    auto q = db.statement("SELECT data FROM track_chunks WHERE track_id = ? AND n = ?");
    q.bind(1, trackId).bind(2, index);
    if (!q.step()) return false;
    q.appendBlob(0, out);
    return true;
}

bool SqliteRepository::deleteTrack(const std::string& accountId, const std::string& trackId) {
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    // Only finished tracks can be deleted here. The cascade removes their chunks.
    auto q = statement("DELETE FROM tracks WHERE id = ? AND account_id = ? AND complete = 1");
    q.bind(1, trackId).bind(2, accountId).step();
    if (q.changes() == 0) return false;
    raiseLibraryVersion(accountId);
    tx.commit();
    return true;
}

bool SqliteRepository::healthy() {
    // The check uses the writing connection under m_mutex, so it also waits behind any write in
    // progress. Any repository error reads as unhealthy.
    std::lock_guard lock(m_mutex);
    try {
        auto q = statement("SELECT 1");
        return q.step();
    } catch (const RepositoryError&) {
        return false;
    }
}

} // namespace parvolane::server
