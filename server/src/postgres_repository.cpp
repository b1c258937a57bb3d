#include "postgres_repository.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <utility>

#include <libpq-fe.h>
#include <poll.h>

#include "quota_policy.h"

namespace parvolane::server {

namespace {

// The advisory-lock namespace of this server ("PVLS"); the second key is a process's instance number,
// and 0 guards the migrations.
constexpr std::int32_t kLockNamespace = 0x50564C53;

constexpr const char* kMigrations[] = {
    R"sql(
    CREATE TABLE accounts (
        id TEXT PRIMARY KEY,
        email TEXT NOT NULL UNIQUE,
        password_hash TEXT NOT NULL,
        created_at BIGINT NOT NULL);
    CREATE TABLE sessions (
        id TEXT PRIMARY KEY,
        account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
        token_hash BYTEA NOT NULL UNIQUE,
        device_name TEXT NOT NULL,
        created_at BIGINT NOT NULL,
        last_seen_at BIGINT NOT NULL);
    CREATE INDEX sessions_by_account ON sessions(account_id, created_at);
    CREATE INDEX sessions_by_last_seen ON sessions(last_seen_at);
    CREATE SEQUENCE track_seq;
    CREATE TABLE tracks (
        id TEXT PRIMARY KEY,
        account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
        complete BOOLEAN NOT NULL DEFAULT false,
        seq BIGINT,
        title TEXT NOT NULL DEFAULT '',
        filename TEXT NOT NULL DEFAULT '',
        size_bytes BIGINT NOT NULL DEFAULT 0,
        reserved_bytes BIGINT NOT NULL DEFAULT 0,
        uploaded_at BIGINT,
        owner INTEGER NOT NULL DEFAULT 0);
    CREATE INDEX tracks_by_account ON tracks(account_id, complete, seq);
    CREATE INDEX tracks_unfinished ON tracks(owner) WHERE NOT complete;
    CREATE TABLE track_chunks (
        track_id TEXT NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
        n INTEGER NOT NULL,
        data BYTEA NOT NULL,
        PRIMARY KEY (track_id, n));
    -- Audio does not compress; storing it as it is saves the work.
    ALTER TABLE track_chunks ALTER COLUMN data SET STORAGE EXTERNAL;
    )sql",
};

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct UniqueViolation {};

std::string errorOf(PGconn* conn) {
    std::string message = PQerrorMessage(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return "PostgreSQL: " + message;
}

// The failure of a statement as the request should see it: a full disk, a database out of reach or too
// slow (503, try again), or another fault.
[[noreturn]] void failed(PGconn* conn, const PGresult* r) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = state ? state : "";
    const std::string message = errorOf(conn);
    if (code == "53100") throw StorageFull(message);
    // Connection lost, cancelled by the statement time-out, the server shutting down or starting.
    if (PQstatus(conn) != CONNECTION_OK || code.rfind("08", 0) == 0 || code == "57014" ||
        code.rfind("57P", 0) == 0)
        throw DatabaseUnavailable(message);
    throw RepositoryError(message);
}

std::int64_t toInteger(const char* text) {
    return std::strtoll(text, nullptr, 10);
}

} // namespace

// One statement with its parameters; text parameters are copied, byte parameters are referenced. Given the
// connection's set of prepared statements, the statement is prepared on first use and then only executed,
// which spares the database parsing and planning it on every request.
class PostgresRepository::Query {
public:
    Query(PGconn* conn, const char* sql, Prepared* prepared = nullptr)
        : m_conn(conn), m_sql(sql), m_prepared(prepared) {}

    Query& text(std::string_view value) {
        m_owned.emplace_back(value);
        return add(m_owned.back().c_str(), static_cast<int>(m_owned.back().size()), 0);
    }
    Query& integer(std::int64_t value) {
        m_owned.push_back(std::to_string(value));
        return add(m_owned.back().c_str(), static_cast<int>(m_owned.back().size()), 0);
    }
    Query& bytes(const void* data, std::size_t size) {
        return add(static_cast<const char*>(data), static_cast<int>(size), 1);
    }

    Result run(bool binaryResult = false) {
        const int n = static_cast<int>(m_values.size());
        Result r;
        if (m_prepared) {
            // The text's address names it: every statement is a literal.
            const std::string name = "p" + std::to_string(reinterpret_cast<std::uintptr_t>(m_sql));
            if (!m_prepared->contains(m_sql)) {
                Result prepared(PQprepare(m_conn, name.c_str(), m_sql, n, nullptr));
                if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
                    failed(m_conn, prepared.get());
                m_prepared->insert(m_sql);
            }
            r.reset(PQexecPrepared(m_conn, name.c_str(), n, m_values.data(), m_lengths.data(),
                                   m_formats.data(), binaryResult ? 1 : 0));
        } else {
            r.reset(PQexecParams(m_conn, m_sql, n, nullptr, m_values.data(), m_lengths.data(),
                                 m_formats.data(), binaryResult ? 1 : 0));
        }
        const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
        const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        if (state && std::strcmp(state, "23505") == 0) throw UniqueViolation();
        failed(m_conn, r.get());
    }

private:
    Query& add(const char* value, int length, int format) {
        m_values.push_back(value);
        m_lengths.push_back(length);
        m_formats.push_back(format);
        return *this;
    }

    PGconn* m_conn;
    const char* m_sql;
    Prepared* m_prepared;
    std::deque<std::string> m_owned;
    std::vector<const char*> m_values;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
};

// A pooled connection, handed back (and reset when it broke) at the end of the scope; an open
// transaction is rolled back when the scope is left by an exception.
class PostgresRepository::Lease {
public:
    Lease(PostgresRepository& repo, PGconn* conn) : m_repo(repo), m_conn(conn) {}
    Lease(Lease&& other) noexcept : m_repo(other.m_repo), m_conn(std::exchange(other.m_conn, nullptr)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (!m_conn) return;
        if (m_inTransaction) PQclear(PQexec(m_conn, "ROLLBACK"));
        m_repo.release(m_conn);
    }

    PGconn* conn() const { return m_conn; }
    Query query(const char* sql) { return Query(m_conn, sql, &m_repo.m_prepared.at(m_conn)); }
    void begin() {
        Query(m_conn, "BEGIN").run();
        m_inTransaction = true;
    }
    void commit() {
        Query(m_conn, "COMMIT").run();
        m_inTransaction = false;
    }

private:
    PostgresRepository& m_repo;
    PGconn* m_conn;
    bool m_inTransaction = false;
};

PostgresRepository::PostgresRepository(const std::string& url, int connections,
                                       unsigned statementTimeoutSeconds)
    : m_url(url), m_statementTimeoutSeconds(statementTimeoutSeconds) {
    try {
        for (int i = 0; i < std::max(1, connections); ++i) {
            m_all.push_back(connect());
            m_prepared[m_all.back()];
        }
        m_idle = m_all;
        migrate();
        m_liveness = connect();
        m_instance = newInstanceNumber();
        while (!takeInstanceLock())
            m_instance = newInstanceNumber();
        clearAbandonedUploads();
        m_watcher = std::thread([this] { watchLiveness(); });
    } catch (...) {
        for (PGconn* c : m_all)
            PQfinish(c);
        if (m_liveness) PQfinish(m_liveness);
        throw;
    }
}

PostgresRepository::~PostgresRepository() {
    {
        std::lock_guard lock(m_livenessMutex);
        m_stopping = true;
    }
    m_livenessChanged.notify_all();
    if (m_watcher.joinable()) m_watcher.join();
    for (PGconn* c : m_all)
        PQfinish(c);
    PQfinish(m_liveness);
}

PGconn* PostgresRepository::connect() {
    PGconn* conn = PQconnectdb(m_url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = errorOf(conn);
        PQfinish(conn);
        throw DatabaseUnavailable(message);
    }
    configure(conn);
    return conn;
}

void PostgresRepository::configure(PGconn* conn) {
    PQclear(PQexec(conn, "SET client_min_messages = warning"));
    const std::string timeout = "SET statement_timeout = " + std::to_string(m_statementTimeoutSeconds * 1000);
    PQclear(PQexec(conn, timeout.c_str()));
}

PostgresRepository::Lease PostgresRepository::lease() {
    std::unique_lock lock(m_poolMutex);
    m_poolFree.wait(lock, [&] { return !m_idle.empty(); });
    PGconn* conn = m_idle.back();
    m_idle.pop_back();
    return Lease(*this, conn);
}

void PostgresRepository::release(PGconn* conn) {
    // A connection that broke (the server restarted, the network dropped) is reopened for the next user.
    if (PQstatus(conn) != CONNECTION_OK) {
        PQreset(conn);
        if (PQstatus(conn) == CONNECTION_OK) configure(conn);
        m_prepared.at(conn).clear(); // a new session has none
    }
    {
        std::lock_guard lock(m_poolMutex);
        m_idle.push_back(conn);
    }
    m_poolFree.notify_one();
}

void PostgresRepository::migrate() {
    auto db = lease();
    db.begin();
    Query(db.conn(), "SELECT pg_advisory_xact_lock($1, 0)").integer(kLockNamespace).run();
    Query(db.conn(), "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)").run();
    Result r = Query(db.conn(), "SELECT COALESCE(MAX(version), 0) FROM schema_version").run();
    std::int64_t version = toInteger(PQgetvalue(r.get(), 0, 0));
    const auto known = static_cast<std::int64_t>(std::size(kMigrations));
    if (version > known)
        throw RepositoryError("The database has schema version " + std::to_string(version) +
                              ", newer than this server knows (" + std::to_string(known) + ")");
    for (; version < known; ++version) {
        Result applied(PQexec(db.conn(), kMigrations[version]));
        if (PQresultStatus(applied.get()) != PGRES_COMMAND_OK) throw RepositoryError(errorOf(db.conn()));
        Query(db.conn(), "INSERT INTO schema_version (version) VALUES ($1)").integer(version + 1).run();
    }
    db.commit();
}

bool PostgresRepository::takeInstanceLock() {
    Result r = Query(m_liveness, "SELECT pg_try_advisory_lock($1, $2)")
                   .integer(kLockNamespace)
                   .integer(m_instance)
                   .run();
    if (PQgetvalue(r.get(), 0, 0)[0] != 't') return false;
    std::lock_guard lock(m_livenessMutex);
    m_livenessPid = PQbackendPID(m_liveness);
    m_livenessChanged.notify_all();
    return true;
}

void PostgresRepository::watchLiveness() {
    using namespace std::chrono;
    auto lastCheck = steady_clock::now();
    for (;;) {
        {
            std::lock_guard lock(m_livenessMutex);
            if (m_stopping) return;
        }
        // A database restart or a cut connection ends the session and frees the lock: the server's farewell
        // makes the socket readable at once; a silent loss shows at the next check.
        bool alive = PQstatus(m_liveness) == CONNECTION_OK;
        if (alive) {
            pollfd p{PQsocket(m_liveness), POLLIN, 0};
            if (::poll(&p, 1, 500) != 0) alive = PQconsumeInput(m_liveness) == 1;
            if (alive && steady_clock::now() - lastCheck > seconds(5)) {
                lastCheck = steady_clock::now();
                Result r(PQexec(m_liveness, "SELECT 1"));
                alive = PQresultStatus(r.get()) == PGRES_TUPLES_OK;
            }
            alive = alive && PQstatus(m_liveness) == CONNECTION_OK;
            if (alive) continue;
        }
        {
            std::lock_guard lock(m_livenessMutex);
            m_livenessPid = 0;
        }
        // Reconnect and take the same lock again, so that this process's uploads stay its own.
        PQreset(m_liveness);
        bool relocked = false;
        if (PQstatus(m_liveness) == CONNECTION_OK) {
            configure(m_liveness);
            try {
                relocked = takeInstanceLock();
            } catch (const RepositoryError&) {
            }
        }
        if (!relocked) {
            std::unique_lock lock(m_livenessMutex);
            m_livenessChanged.wait_for(lock, milliseconds(250), [&] { return m_stopping; });
        }
    }
}

int PostgresRepository::livenessPid() {
    std::unique_lock lock(m_livenessMutex);
    m_livenessChanged.wait_for(lock, std::chrono::seconds(5),
                               [&] { return m_livenessPid != 0 || m_stopping; });
    if (m_livenessPid == 0) throw DatabaseUnavailable("PostgreSQL: this process's liveness lock is not held");
    return m_livenessPid;
}

bool PostgresRepository::createAccount(const std::string& id, const std::string& email,
                                       const std::string& passwordHash, std::int64_t now) {
    auto db = lease();
    try {
        db.query("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ($1, $2, $3, $4)")
            .text(id)
            .text(email)
            .text(passwordHash)
            .integer(now)
            .run();
        return true;
    } catch (const UniqueViolation&) {
        return false;
    }
}

std::optional<AccountRecord> PostgresRepository::findAccountByEmail(const std::string& email) {
    auto db = lease();
    Result r = db.query("SELECT id, password_hash FROM accounts WHERE email = $1").text(email).run();
    if (PQntuples(r.get()) == 0) return std::nullopt;
    return AccountRecord{PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1)};
}

void PostgresRepository::updatePasswordHash(const std::string& accountId, const std::string& passwordHash) {
    auto db = lease();
    db.query("UPDATE accounts SET password_hash = $1 WHERE id = $2").text(passwordHash).text(accountId).run();
}

void PostgresRepository::createSession(const SessionRecord& s, const TokenDigest& digest) {
    auto db = lease();
    db.query("INSERT INTO sessions (id, account_id, token_hash, device_name, created_at, last_seen_at) "
             "VALUES ($1, $2, $3, $4, $5, $6)")
        .text(s.id)
        .text(s.accountId)
        .bytes(digest.data(), digest.size())
        .text(s.deviceName)
        .integer(s.createdAt)
        .integer(s.lastSeenAt)
        .run();
}

std::optional<SessionRecord> PostgresRepository::findSession(const TokenDigest& digest) {
    auto db = lease();
    Result r = db.query("SELECT id, account_id, device_name, created_at, last_seen_at FROM sessions "
                        "WHERE token_hash = $1")
                   .bytes(digest.data(), digest.size())
                   .run();
    if (PQntuples(r.get()) == 0) return std::nullopt;
    const auto v = [&](int c) { return PQgetvalue(r.get(), 0, c); };
    return SessionRecord{v(0), v(1), v(2), toInteger(v(3)), toInteger(v(4))};
}

void PostgresRepository::touchSession(const std::string& sessionId, std::int64_t now) {
    auto db = lease();
    db.query("UPDATE sessions SET last_seen_at = $1 WHERE id = $2").integer(now).text(sessionId).run();
}

bool PostgresRepository::deleteSession(const std::string& accountId, const std::string& sessionId) {
    auto db = lease();
    Result r = db.query("DELETE FROM sessions WHERE id = $1 AND account_id = $2")
                   .text(sessionId)
                   .text(accountId)
                   .run();
    return toInteger(PQcmdTuples(r.get())) > 0;
}

std::vector<SessionRecord> PostgresRepository::listSessions(const std::string& accountId) {
    auto db = lease();
    Result r =
        db.query("SELECT id, device_name, created_at, last_seen_at FROM sessions WHERE account_id = $1 "
                 "ORDER BY created_at, id")
            .text(accountId)
            .run();
    std::vector<SessionRecord> out;
    for (int i = 0, n = PQntuples(r.get()); i < n; ++i) {
        const auto v = [&](int c) { return PQgetvalue(r.get(), i, c); };
        out.push_back({v(0), accountId, v(1), toInteger(v(2)), toInteger(v(3))});
    }
    return out;
}

std::int64_t PostgresRepository::deleteIdleSessions(std::int64_t lastSeenBefore) {
    auto db = lease();
    Result r = db.query("DELETE FROM sessions WHERE last_seen_at < $1").integer(lastSeenBefore).run();
    return toInteger(PQcmdTuples(r.get()));
}

Library PostgresRepository::listTracks(const std::string& accountId) {
    auto db = lease();
    Result r = db.query("SELECT id, title, filename, size_bytes, uploaded_at FROM tracks "
                        "WHERE account_id = $1 AND complete ORDER BY seq")
                   .text(accountId)
                   .run();
    Library library;
    const int n = PQntuples(r.get());
    library.tracks.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto v = [&](int c) { return PQgetvalue(r.get(), i, c); };
        library.tracks.push_back({v(0), v(1), v(2), toInteger(v(3)), toInteger(v(4))});
        library.usedBytes += library.tracks.back().sizeBytes;
    }
    return library;
}

LibraryStamp PostgresRepository::libraryStamp(const std::string& accountId) {
    auto db = lease();
    Result r =
        db.query("SELECT COUNT(*), COALESCE(MAX(seq), 0) FROM tracks WHERE account_id = $1 AND complete")
            .text(accountId)
            .run();
    return {toInteger(PQgetvalue(r.get(), 0, 0)), toInteger(PQgetvalue(r.get(), 0, 1))};
}

std::optional<SessionStamp> PostgresRepository::findSessionStamp(const TokenDigest& digest) {
    auto db = lease();
    Result r = db.query("SELECT s.id, s.account_id, s.device_name, s.created_at, s.last_seen_at, "
                        "(SELECT COUNT(*) FROM tracks t WHERE t.account_id = s.account_id AND t.complete), "
                        "(SELECT COALESCE(MAX(seq), 0) FROM tracks t WHERE t.account_id = s.account_id "
                        "AND t.complete) FROM sessions s WHERE s.token_hash = $1")
                   .bytes(digest.data(), digest.size())
                   .run();
    if (PQntuples(r.get()) == 0) return std::nullopt;
    const auto v = [&](int c) { return PQgetvalue(r.get(), 0, c); };
    return SessionStamp{{v(0), v(1), v(2), toInteger(v(3)), toInteger(v(4))},
                        {toInteger(v(5)), toInteger(v(6))}};
}

namespace {
// Locks the account row so that reservations of one account are decided one at a time across processes,
// then gives the account's stored sizes plus running reservations (other than `exceptTrack`).
std::int64_t lockedReservedTotal(PGconn* conn, const std::string& accountId, const std::string& exceptTrack) {
    auto lockAccount = [&] {
        const char* values[] = {accountId.c_str()};
        return Result(PQexecParams(conn, "SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", 1, nullptr,
                                   values, nullptr, nullptr, 0));
    }();
    if (PQresultStatus(lockAccount.get()) != PGRES_TUPLES_OK) failed(conn, lockAccount.get());
    const char* values[] = {accountId.c_str(), exceptTrack.c_str()};
    Result r(
        PQexecParams(conn,
                     "SELECT COALESCE(SUM(CASE WHEN complete THEN size_bytes ELSE reserved_bytes END), 0) "
                     "FROM tracks WHERE account_id = $1 AND id <> $2",
                     2, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) failed(conn, r.get());
    return toInteger(PQgetvalue(r.get(), 0, 0));
}
} // namespace

bool PostgresRepository::beginUpload(const std::string& accountId, const std::string& trackId,
                                     std::int64_t reserveBytes, std::int64_t quotaBytes) {
    // Listed as running before its row exists, so that no clearing of this process can take it.
    m_running.add(trackId);
    try {
        const int pid = livenessPid();
        auto db = lease();
        db.begin();
        const auto fits = [&] {
            return grantedReservation(lockedReservedTotal(db.conn(), accountId, trackId), 0, reserveBytes,
                                      reserveBytes, quotaBytes)
                .has_value();
        };
        if (!fits() && (clearGivenUp(db, accountId) == 0 || !fits())) {
            db.commit();
            m_running.remove(trackId);
            return false;
        }
        // Made only while this process provably holds its lock: a process that lost it (a database restart)
        // could otherwise own an upload that another one takes for abandoned.
        Result r = db.query("INSERT INTO tracks (id, account_id, reserved_bytes, owner) "
                            "SELECT $1::text, $2::text, $3::bigint, $4::integer WHERE EXISTS ("
                            "SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND pid = $5::integer "
                            "AND classid = $6::integer::oid AND objid = $4::integer::oid AND objsubid = 2 "
                            "AND granted)")
                       .text(trackId)
                       .text(accountId)
                       .integer(reserveBytes)
                       .integer(m_instance)
                       .integer(pid)
                       .integer(kLockNamespace)
                       .run();
        if (toInteger(PQcmdTuples(r.get())) != 1)
            throw DatabaseUnavailable("PostgreSQL: this process's liveness lock was lost");
        db.commit();
        return true;
    } catch (...) {
        m_running.remove(trackId);
        throw;
    }
}

std::optional<std::int64_t> PostgresRepository::growUpload(const std::string& accountId,
                                                           const std::string& trackId, std::int64_t wantBytes,
                                                           std::int64_t needBytes, std::int64_t quotaBytes) {
    auto db = lease();
    db.begin();
    Result r =
        db.query("SELECT reserved_bytes FROM tracks WHERE id = $1 AND NOT complete").text(trackId).run();
    if (PQntuples(r.get()) != 1) return std::nullopt;
    const std::int64_t current = toInteger(PQgetvalue(r.get(), 0, 0));
    const auto grant = [&] {
        return grantedReservation(lockedReservedTotal(db.conn(), accountId, trackId), current, wantBytes,
                                  needBytes, quotaBytes);
    };
    auto granted = grant();
    if (!granted && clearGivenUp(db, accountId) > 0) granted = grant();
    if (granted && *granted != current)
        db.query("UPDATE tracks SET reserved_bytes = $1 WHERE id = $2").integer(*granted).text(trackId).run();
    db.commit();
    return granted;
}

std::int64_t PostgresRepository::clearGivenUp(Lease& db, const std::string& accountId) {
    std::int64_t cleared = 0;
    // This process's own uploads that no request runs any more (their clean-up failed).
    std::string running = "{";
    for (const auto& id : m_running.list())
        running += (running.size() > 1 ? "," : "") + id;
    running += "}";
    Result own = db.query("DELETE FROM tracks WHERE account_id = $1 AND owner = $2 AND NOT complete "
                          "AND NOT (id = ANY($3::text[]))")
                     .text(accountId)
                     .integer(m_instance)
                     .text(running)
                     .run();
    cleared += toInteger(PQcmdTuples(own.get()));
    // Those of processes that are gone: their lock is free (taken here until the transaction ends).
    Result owners = db.query("SELECT DISTINCT owner FROM tracks WHERE account_id = $1 AND NOT complete "
                             "AND owner <> $2")
                        .text(accountId)
                        .integer(m_instance)
                        .run();
    for (int i = 0, n = PQntuples(owners.get()); i < n; ++i) {
        const std::int64_t owner = toInteger(PQgetvalue(owners.get(), i, 0));
        Result locked =
            db.query("SELECT pg_try_advisory_xact_lock($1, $2)").integer(kLockNamespace).integer(owner).run();
        if (PQgetvalue(locked.get(), 0, 0)[0] != 't') continue;
        Result d = db.query("DELETE FROM tracks WHERE account_id = $1 AND owner = $2 AND NOT complete")
                       .text(accountId)
                       .integer(owner)
                       .run();
        cleared += toInteger(PQcmdTuples(d.get()));
    }
    return cleared;
}

void PostgresRepository::appendChunk(const std::string& trackId, std::int64_t index,
                                     std::span<const char> bytes) {
    auto db = lease();
    db.query("INSERT INTO track_chunks (track_id, n, data) VALUES ($1, $2, $3)")
        .text(trackId)
        .integer(index)
        .bytes(bytes.data(), bytes.size())
        .run();
}

TrackRecord PostgresRepository::finishUpload(const std::string& trackId, const std::string& title,
                                             const std::string& filename, std::int64_t sizeBytes,
                                             std::int64_t now) {
    auto db = lease();
    Result r =
        db.query("UPDATE tracks SET complete = true, seq = nextval('track_seq'), title = $1, filename = $2, "
                 "size_bytes = $3, reserved_bytes = 0, uploaded_at = $4 WHERE id = $5 AND NOT complete")
            .text(title)
            .text(filename)
            .integer(sizeBytes)
            .integer(now)
            .text(trackId)
            .run();
    if (toInteger(PQcmdTuples(r.get())) != 1) throw RepositoryError("The upload " + trackId + " is gone");
    m_running.remove(trackId);
    return TrackRecord{trackId, title, filename, sizeBytes, now};
}

void PostgresRepository::abortUpload(const std::string& trackId) {
    m_running.remove(trackId);
    auto db = lease();
    db.query("DELETE FROM tracks WHERE id = $1 AND NOT complete").text(trackId).run();
}

std::int64_t PostgresRepository::clearAbandonedUploads() {
    std::int64_t cleared = 0;
    std::vector<std::string> accounts;
    {
        auto db = lease();
        Result r = db.query("SELECT DISTINCT account_id FROM tracks WHERE NOT complete").run();
        for (int i = 0, n = PQntuples(r.get()); i < n; ++i)
            accounts.emplace_back(PQgetvalue(r.get(), i, 0));
    }
    for (const auto& account : accounts) {
        auto db = lease();
        db.begin();
        cleared += clearGivenUp(db, account);
        db.commit();
    }
    return cleared;
}

std::optional<TrackRecord> PostgresRepository::findTrack(const std::string& accountId,
                                                         const std::string& trackId) {
    auto db = lease();
    Result r = db.query("SELECT title, filename, size_bytes, uploaded_at FROM tracks "
                        "WHERE id = $1 AND account_id = $2 AND complete")
                   .text(trackId)
                   .text(accountId)
                   .run();
    if (PQntuples(r.get()) == 0) return std::nullopt;
    const auto v = [&](int c) { return PQgetvalue(r.get(), 0, c); };
    return TrackRecord{trackId, v(0), v(1), toInteger(v(2)), toInteger(v(3))};
}

bool PostgresRepository::readChunk(const std::string& trackId, std::int64_t index, std::string& out) {
    auto db = lease();
    Result r = db.query("SELECT data FROM track_chunks WHERE track_id = $1 AND n = $2")
                   .text(trackId)
                   .integer(index)
                   .run(true);
    if (PQntuples(r.get()) == 0) return false;
    out.append(PQgetvalue(r.get(), 0, 0), static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
    return true;
}

bool PostgresRepository::deleteTrack(const std::string& accountId, const std::string& trackId) {
    auto db = lease();
    Result r = db.query("DELETE FROM tracks WHERE id = $1 AND account_id = $2 AND complete")
                   .text(trackId)
                   .text(accountId)
                   .run();
    return toInteger(PQcmdTuples(r.get())) > 0;
}

bool PostgresRepository::healthy() {
    try {
        auto db = lease();
        db.query("SELECT 1").run();
        return true;
    } catch (const RepositoryError&) {
        return false;
    }
}

} // namespace parvolane::server
