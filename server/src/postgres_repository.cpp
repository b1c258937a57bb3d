/*
 * Stores accounts, sessions and uploaded tracks in PostgreSQL over a fixed pool of libpq
 * connections. Public methods lease a connection and run parameterized statements through Query,
 * which prepares them once per connection and waits under a deadline; the Lease returns the
 * connection when it ends. The constructor migrates the schema, then takes an advisory lock under
 * a fresh instance number on a separate liveness connection, and a watcher thread retakes that
 * lock whenever it drops. Unfinished uploads are tagged with their process's instance number, so
 * uploads whose owner's lock is free can be cleared as abandoned. Session checks and health checks
 * pass through batching helpers.
 */
#include "postgres_repository.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include <libpq-fe.h>
#include <poll.h>

#include "quota_policy.h"

namespace parvolane::server {

namespace {

// The advisory-lock namespace of this server ("PVLS"); the second key is a process's instance number,
// and 0 guards the migrations.
constexpr std::int32_t kLockNamespace = 0x50564C53;

// Entry i moves the schema from version i to version i+1. migrate compares only the count of
// entries with the recorded version, so an entry a database has already applied is never run
// again; changes go in new entries appended at the end.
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
    // The library's stamp: raised with every change of the listed tracks.
    R"sql(
    ALTER TABLE accounts ADD COLUMN library_version BIGINT NOT NULL DEFAULT 0;
    )sql",
};

// Lets Result free a PGresult with PQclear on every return and throw path.
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Query::run throws this for a unique violation, so createAccount can tell a duplicate apart from
// other failures.
struct UniqueViolation {};

// Trailing newlines and spaces are trimmed from libpq's message so it reads as one line inside an
// exception.
std::string errorOf(PGconn* conn) {
    std::string message = PQerrorMessage(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return "PostgreSQL: " + message;
}

// The failure of a statement as the request should see it: a full disk, a database out of reach or too
// slow (503, try again), or another fault.
[[noreturn]] void failed(PGconn* conn, const PGresult* r) {
    // r is null when the statement never produced a result, for example when sending failed. Then
    // only the connection status can pick DatabaseUnavailable.
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = state ? state : "";
    const std::string message = errorOf(conn);
    if (code == "53100") throw StorageFull(message);
    // Connection lost, cancelled by the statement time-out, the server shutting down or starting.
    if (PQstatus(conn) != CONNECTION_OK || code.rfind("08", 0) == 0 || code == "57014" ||
        code.rfind("57P", 0) == 0)
        throw DatabaseUnavailable(message);
    // Any other failure becomes a plain RepositoryError.
    throw RepositoryError(message);
}

// Text that is not a number gives 0. PQgetvalue returns an empty string for a NULL column, so
// NULLs such as the uploaded_at of an unfinished track read as 0.
std::int64_t toInteger(const char* text) {
    return std::strtoll(text, nullptr, 10);
}

using Clock = std::chrono::steady_clock;

// Waits for the result of the statement sent on the connection, up to the deadline (none when nullopt).
// Past it, the server is asked to cancel the statement and the connection is given up: a server that
// accepts but never answers must not hold the request. Returns the last result, as PQexec does.
Result awaitResult(PGconn* conn, std::optional<Clock::time_point> deadline, bool& gaveUp) {
    // Returns false once the deadline has passed. Otherwise it polls the socket for at most the
    // time left, capped at 60 s so the count fits poll's int; -1 means no limit. Example: 2.3 s
    // left gives 2300 ms. The poll's own result is ignored because the callers check libpq's state
    // again after every wake.
    const auto waitFor = [&](short events) {
        int ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd p{PQsocket(conn), events, 0};
        ::poll(&p, 1, ms);
        return true;
    };
    // Sets gaveUp, so a pooled connection is reset when it is released. The cancel runs on a
    // detached thread that owns and frees the cancel object, and the request fails at once with
    // DatabaseUnavailable.
    const auto giveUp = [&] {
        gaveUp = true;
        // The cancel request waits for the server's reply; a frozen one never sends it.
        if (PGcancel* cancel = PQgetCancel(conn)) {
            std::thread([cancel] {
                char error[256];
                PQcancel(cancel, error, sizeof error);
                PQfreeCancel(cancel);
            }).detach();
        }
        throw DatabaseUnavailable("PostgreSQL did not answer in time");
    };
    // PQflush returns 1 while queued output remains. Input is consumed on each pass because the
    // server may not accept more data until its replies are read.
    for (int flushed; (flushed = PQflush(conn)) != 0;) {
        if (flushed < 0) break; // the connection failed: PQgetResult says so
        if (!waitFor(POLLIN | POLLOUT)) giveUp();
        if (PQconsumeInput(conn) == 0) break;
    }
    Result last;
    // Results are drained until PQgetResult returns null, which leaves the connection ready for
    // the next statement. Only the last result is kept.
    for (;;) {
        // Waiting only while PQisBusy keeps PQgetResult from blocking without a deadline. On a bad
        // connection it returns its error at once.
        while (PQisBusy(conn) && PQstatus(conn) != CONNECTION_BAD) {
            if (!waitFor(POLLIN)) giveUp();
            if (PQconsumeInput(conn) == 0) break;
        }
        PGresult* r = PQgetResult(conn);
        if (!r) break;
        last.reset(r);
        // After the connection has failed, the loop stops at the first result instead of waiting
        // for a null.
        if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    return last;
}

} // namespace

// One statement with its parameters; text parameters are copied, byte parameters are referenced. Given the
// connection's state, the statement is prepared on first use and then only executed, which spares the
// database parsing and planning it on every request; given a wait, it is bounded by it.
class PostgresRepository::Query {
public:
    // Preparing needs a connection state, because prepared names are tracked per connection. A
    // Query without one, like those on the liveness connection or in migrate, always runs
    // unprepared.
    Query(PGconn* conn, const char* sql, Connection* state = nullptr, std::chrono::milliseconds wait = {},
          bool prepare = true)
        : m_conn(conn), m_sql(sql), m_state(state), m_wait(wait), m_prepare(prepare && state) {}

    // The copy goes into a deque, which never moves its elements as more are added, so the
    // pointers in m_values stay valid until run.
    Query& text(std::string_view value) {
        m_owned.emplace_back(value);
        return add(m_owned.back().c_str(), static_cast<int>(m_owned.back().size()), 0);
    }
    Query& integer(std::int64_t value) {
        m_owned.push_back(std::to_string(value));
        return add(m_owned.back().c_str(), static_cast<int>(m_owned.back().size()), 0);
    }
    // Only the pointer is kept, so the caller's buffer must outlive run. Format 1 sends the bytes
    // as binary, so they need no escaping and zero bytes pass through.
    Query& bytes(const void* data, std::size_t size) {
        return add(static_cast<const char*>(data), static_cast<int>(size), 1);
    }

    Result run(bool binaryResult = false) {
        const int n = static_cast<int>(m_values.size());
        // A zero wait means no deadline.
        const std::optional<Clock::time_point> deadline =
            m_wait.count() > 0 ? std::optional(Clock::now() + m_wait) : std::nullopt;
        Result r;
        bool gaveUp = false;
        // With a connection state, giving up marks the pooled connection broken so release resets
        // it. Without one, the flag lands in a local that nothing reads.
        bool& broken = m_state ? m_state->broken : gaveUp;
        if (m_prepare) {
            // The text's address names it: every statement is a literal.
            const std::string name = "p" + std::to_string(reinterpret_cast<std::uintptr_t>(m_sql));
            // The set lives in the connection's state and release clears it on reset, so after a
            // reconnect every statement is prepared again.
            if (!m_state->prepared.contains(m_sql)) {
                Result prepared = PQsendPrepare(m_conn, name.c_str(), m_sql, n, nullptr)
                                      ? awaitResult(m_conn, deadline, broken)
                                      : Result();
                // A failed prepare throws before the text is recorded, so its next use tries the
                // prepare again.
                if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
                    failed(m_conn, prepared.get());
                m_state->prepared.insert(m_sql);
            }
            if (PQsendQueryPrepared(m_conn, name.c_str(), n, m_values.data(), m_lengths.data(),
                                    m_formats.data(), binaryResult ? 1 : 0))
                r = awaitResult(m_conn, deadline, broken);
        } else {
            if (PQsendQueryParams(m_conn, m_sql, n, nullptr, m_values.data(), m_lengths.data(),
                                  m_formats.data(), binaryResult ? 1 : 0))
                r = awaitResult(m_conn, deadline, broken);
        }
        // A failed send leaves r empty, and it is treated as a fatal error.
        const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
        const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        if (state && std::strcmp(state, "23505") == 0) throw UniqueViolation();
        failed(m_conn, r.get());
    }

private:
    // The three vectors stay in step: index i of each describes parameter $(i+1).
    Query& add(const char* value, int length, int format) {
        m_values.push_back(value);
        m_lengths.push_back(length);
        m_formats.push_back(format);
        return *this;
    }

    PGconn* m_conn;
    const char* m_sql;
    Connection* m_state;
    std::chrono::milliseconds m_wait;
    bool m_prepare;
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
    // The moved-from lease is left with a null connection, so only one destructor hands the
    // connection back.
    Lease(Lease&& other) noexcept : m_repo(other.m_repo), m_conn(std::exchange(other.m_conn, nullptr)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (!m_conn) return;
        // A connection given up is closed, which ends its transaction too.
        if (m_inTransaction && !state().broken) {
            try {
                query("ROLLBACK", false).run();
            } catch (const std::exception&) {
            }
        }
        m_repo.release(m_conn);
    }

    PGconn* conn() const { return m_conn; }
    Query query(const char* sql, bool prepare = true) {
        // Each statement on a lease gets the statement deadline, which is two seconds past
        // statement_timeout. The server's own timeout normally fires first, and the client gives
        // up only on a server that does not answer.
        return Query(m_conn, sql, &state(), m_repo.statementDeadline(), prepare);
    }
    // BEGIN and COMMIT run unprepared, as plain commands.
    void begin() {
        query("BEGIN", false).run();
        m_inTransaction = true;
    }
    void commit() {
        query("COMMIT", false).run();
        m_inTransaction = false;
    }

private:
    // at() finds every pooled connection, because the constructor creates each entry before the
    // pool is used.
    Connection& state() { return m_repo.m_connections.at(m_conn); }

    PostgresRepository& m_repo;
    PGconn* m_conn;
    bool m_inTransaction = false;
};

PostgresRepository::PostgresRepository(const std::string& url, int connections,
                                       unsigned statementTimeoutSeconds)
    : m_url(url), m_statementTimeoutSeconds(statementTimeoutSeconds),
      // One statement at a time, and every check that arrived while it ran goes in the next: with two, the
      // batches were smaller and the backend spent about twice the time per listing.
      m_sessionLookups([this](const std::vector<TokenDigest>& d) { return findSessionStamps(d); }, 1, 64),
      m_healthChecks(
          [this](const std::vector<char>& asked) { return std::vector<bool>(asked.size(), healthy()); }, 1,
          1024) {
    // On any failure, each connection opened so far is closed and the exception is rethrown.
    try {
        for (int i = 0; i < std::max(1, connections); ++i) {
            m_all.push_back(connect());
            // Entries are created only here, before other threads start. release and Lease::state
            // only look them up in a map that no longer changes.
            m_connections[m_all.back()];
        }
        m_idle = m_all;
        // Migration comes before the instance lock and before the clearing, so both run against
        // the current schema.
        migrate();
        m_liveness = connect();
        m_instance = newInstanceNumber();
        // A number whose lock is already held belongs to a live process, so another number is
        // drawn until the lock can be taken.
        while (!takeInstanceLock())
            m_instance = newInstanceNumber();
        // Runs with an empty running list, so it also removes unfinished uploads that a past
        // process left under this instance number.
        clearAbandonedUploads();
        // The watcher starts only after the lock is held.
        m_watcher = std::thread([this] { watchLiveness(); });
    } catch (...) {
        for (PGconn* c : m_all)
            PQfinish(c);
        // The liveness connection is closed only if it was opened.
        if (m_liveness) PQfinish(m_liveness);
        throw;
    }
}

PostgresRepository::~PostgresRepository() {
    // Their fetches use the connections closed below.
    m_sessionLookups.stop();
    m_healthChecks.stop();
    {
        std::lock_guard lock(m_livenessMutex);
        // The watcher sees the flag at the top of its loop or wakes from its 250 ms wait.
        m_stopping = true;
    }
    m_livenessChanged.notify_all();
    // The join comes before m_liveness is closed, because the watcher uses that connection.
    if (m_watcher.joinable()) m_watcher.join();
    for (PGconn* c : m_all)
        PQfinish(c);
    PQfinish(m_liveness);
}

PGconn* PostgresRepository::connect() {
    // A bounded wait for a server that accepts but does not answer, unless the URL sets its own.
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"10", m_url.c_str(), nullptr};
    // With expand_dbname = 1, the URL given as dbname is expanded into its own settings. Coming
    // later in the list, they override the connect_timeout given first.
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    // Even on failure libpq returns a connection object that holds the message, so the message is
    // read first and the object then freed.
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = errorOf(conn);
        PQfinish(conn);
        throw DatabaseUnavailable(message);
    }
    // New and reset connections get the same settings.
    configure(conn);
    return conn;
}

void PostgresRepository::configure(PGconn* conn) {
    PQclear(PQexec(conn, "SET client_min_messages = warning"));
    // Seconds become milliseconds: 30 gives "SET statement_timeout = 30000". The results of both
    // SETs are not checked.
    const std::string timeout = "SET statement_timeout = " + std::to_string(m_statementTimeoutSeconds * 1000);
    PQclear(PQexec(conn, timeout.c_str()));
}

std::chrono::milliseconds PostgresRepository::statementDeadline() const {
    // Example: a 30 s statement_timeout gives a 32 s client deadline.
    return std::chrono::seconds(m_statementTimeoutSeconds + 2);
}

PostgresRepository::Lease PostgresRepository::lease() {
    std::unique_lock lock(m_poolMutex);
    // Each statement on a leased connection is bounded by this same time, so waiting longer for a
    // free connection means the holders are stuck.
    if (!m_poolFree.wait_for(lock, statementDeadline(), [&] { return !m_idle.empty(); }))
        throw DatabaseUnavailable("PostgreSQL: every connection is busy with statements that do not end");
    // The connection returned last is handed out first.
    PGconn* conn = m_idle.back();
    m_idle.pop_back();
    return Lease(*this, conn);
}

void PostgresRepository::release(PGconn* conn) {
    // A connection that broke (the server restarted, the network dropped) is reopened for the next user.
    Connection& state = m_connections.at(conn);
    if (state.broken || PQstatus(conn) != CONNECTION_OK) {
        // PQreset blocks while it reconnects. If it fails, the connection still rejoins the pool,
        // keeping the count fixed; its status stays bad, so its next release tries again.
        PQreset(conn);
        if (PQstatus(conn) == CONNECTION_OK) configure(conn);
        state.prepared.clear(); // a new session has none
        state.broken = false;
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
    // The advisory lock lasts until the transaction ends, so migrations by processes that start
    // together run one after another. These Query objects have no connection state, so they run
    // unprepared and without a client deadline.
    Query(db.conn(), "SELECT pg_advisory_xact_lock($1, 0)").integer(kLockNamespace).run();
    Query(db.conn(), "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)").run();
    Result r = Query(db.conn(), "SELECT COALESCE(MAX(version), 0) FROM schema_version").run();
    // Example: an empty table gives 0 and every entry runs. With version 1 recorded, only
    // kMigrations[1] runs and version 2 is inserted.
    std::int64_t version = toInteger(PQgetvalue(r.get(), 0, 0));
    const auto known = static_cast<std::int64_t>(std::size(kMigrations));
    if (version > known)
        throw RepositoryError("The database has schema version " + std::to_string(version) +
                              ", newer than this server knows (" + std::to_string(known) + ")");
    for (; version < known; ++version) {
        // PQexec is used because an entry holds several statements, which a parameterized send
        // does not accept.
        Result applied(PQexec(db.conn(), kMigrations[version]));
        if (PQresultStatus(applied.get()) != PGRES_COMMAND_OK) throw RepositoryError(errorOf(db.conn()));
        Query(db.conn(), "INSERT INTO schema_version (version) VALUES ($1)").integer(version + 1).run();
    }
    // Entries and version rows commit together. If any step throws, the lease's destructor rolls
    // back all of them.
    db.commit();
}

bool PostgresRepository::takeInstanceLock() {
    // pg_try_advisory_lock takes a session lock, held for as long as the liveness connection's
    // session lasts.
    Result r = Query(m_liveness, "SELECT pg_try_advisory_lock($1, $2)")
                   .integer(kLockNamespace)
                   .integer(m_instance)
                   .run();
    // 't' is the text form of boolean true.
    if (PQgetvalue(r.get(), 0, 0)[0] != 't') return false;
    std::lock_guard lock(m_livenessMutex);
    // The backend pid is published so beginUpload can check pg_locks for the lock under this pid.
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
            // poll returns early when the server sends something, such as a termination notice,
            // and otherwise after 500 ms, which also paces the loop and its m_stopping check.
            if (::poll(&p, 1, 500) != 0) alive = PQconsumeInput(m_liveness) == 1;
            // Every 5 s a round trip detects a connection that was lost silently.
            if (alive && steady_clock::now() - lastCheck > seconds(5)) {
                lastCheck = steady_clock::now();
                try {
                    Query(m_liveness, "SELECT 1", nullptr, statementDeadline()).run();
                } catch (const RepositoryError&) {
                    alive = false;
                }
            }
            alive = alive && PQstatus(m_liveness) == CONNECTION_OK;
            if (alive) continue;
        }
        {
            std::lock_guard lock(m_livenessMutex);
            // The pid is cleared before reconnecting, so livenessPid callers wait instead of using
            // a lock that is gone.
            m_livenessPid = 0;
        }
        // Reconnect and take the same lock again, so that this process's uploads stay its own.
        PQreset(m_liveness);
        bool relocked = false;
        if (PQstatus(m_liveness) == CONNECTION_OK) {
            configure(m_liveness);
            try {
                // The same instance number is used again. If another process holds it meanwhile,
                // relocking fails and is retried every 250 ms.
                relocked = takeInstanceLock();
            } catch (const RepositoryError&) {
            }
        }
        if (!relocked) {
            std::unique_lock lock(m_livenessMutex);
            // The destructor's notify ends this wait early.
            m_livenessChanged.wait_for(lock, milliseconds(250), [&] { return m_stopping; });
        }
    }
}

int PostgresRepository::livenessPid() {
    std::unique_lock lock(m_livenessMutex);
    // Waits up to 5 s for the watcher to retake the lock, so a short reconnect does not fail the
    // request.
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
        // A duplicate email or id returns false instead of throwing.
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
    // PQcmdTuples gives the affected row count as text. A session of another account is not
    // deleted, so the result is false.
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
        // accountId comes from the argument because the statement does not select it.
        out.push_back({v(0), accountId, v(1), toInteger(v(2)), toInteger(v(3))});
    }
    return out;
}

std::int64_t PostgresRepository::deleteIdleSessions(std::int64_t lastSeenBefore) {
    auto db = lease();
    Result r = db.query("DELETE FROM sessions WHERE last_seen_at < $1").integer(lastSeenBefore).run();
    // Returns the number of sessions deleted.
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
        // usedBytes counts only complete tracks; reservations of running uploads are not in it.
        library.usedBytes += library.tracks.back().sizeBytes;
    }
    return library;
}

std::optional<SessionStamp> PostgresRepository::findSessionStamp(const TokenDigest& digest) {
    // Lookups that arrive together share one statement through the batch helper.
    return m_sessionLookups.find(digest);
}

void PostgresRepository::findSessionStampLater(const TokenDigest& digest, SessionStampDone done) {
    m_sessionLookups.submit(digest, std::move(done));
}

void PostgresRepository::healthyLater(std::function<void(bool)> done) {
    // The key 0 is ignored: the fetch gives every ask in a batch the same healthy() answer, so
    // only the count matters and the error argument is dropped.
    m_healthChecks.submit(0, [done = std::move(done)](bool ok, std::exception_ptr) { done(ok); });
}

std::vector<std::optional<SessionStamp>>
PostgresRepository::findSessionStamps(const std::vector<TokenDigest>& digests) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto hexOf = [](const unsigned char* p, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            // High nibble then low nibble: the byte 0xA3 becomes "a3".
            out.push_back(kHex[p[i] >> 4]);
            out.push_back(kHex[p[i] & 0xF]);
        }
        return out;
    };
    // A bytea[] literal: {"\\xHEX",...}; the digests are bytes of our own, never text from a client.
    std::vector<std::string> hexes;
    std::string array = "{";
    for (const TokenDigest& d : digests) {
        hexes.push_back(hexOf(d.data(), d.size()));
        // A comma goes before every element but the first.
        if (array.size() > 1) array.push_back(',');
        array += "\"\\\\x" + hexes.back() + "\"";
    }
    array.push_back('}');
    // The lease is taken only after the literal is built, so the connection is held only for the
    // statement.
    auto db = lease();
    Result r =
        db.query("SELECT s.token_hash, s.id, s.account_id, s.device_name, s.created_at, s.last_seen_at, "
                 "a.library_version FROM sessions s JOIN accounts a ON a.id = s.account_id "
                 "WHERE s.token_hash = ANY($1::bytea[])")
            .text(array)
            .run();
    // One slot per digest, in the asked order. A digest with no session stays nullopt.
    std::vector<std::optional<SessionStamp>> out(digests.size());
    for (int row = 0, n = PQntuples(r.get()); row < n; ++row) {
        const auto v = [&](int c) { return PQgetvalue(r.get(), row, c); };
        // In text results, bytea comes as \x followed by lowercase hex, so substr(2) is compared
        // with the lowercase hexes.
        const std::string_view hash = v(0); // \xHEX
        // Every slot is checked, so a digest asked twice in one batch gets both slots filled.
        for (std::size_t i = 0; i < digests.size(); ++i) {
            if (hash.substr(2) != hexes[i]) continue;
            out[i] = SessionStamp{{v(1), v(2), v(3), toInteger(v(4)), toInteger(v(5))}, {toInteger(v(6))}};
        }
    }
    return out;
}

std::int64_t PostgresRepository::lockedReservedTotal(Lease& db, const std::string& accountId,
                                                     const std::string& exceptTrack) {
    // The account row lock serializes reservation changes of one account until the transaction
    // ends, so two uploads cannot both count the same free bytes. The caller must already have
    // begun a transaction.
    db.query("SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE").text(accountId).run();
    // Complete tracks count at their size and unfinished ones at their reservation. The given
    // track is left out so its own reservation can be replaced. Example: 100 MB complete plus
    // another upload reserving 20 MB gives 120.
    Result r = db.query("SELECT COALESCE(SUM(CASE WHEN complete THEN size_bytes ELSE reserved_bytes END), 0) "
                        "FROM tracks WHERE account_id = $1 AND id <> $2")
                   .text(accountId)
                   .text(exceptTrack)
                   .run();
    return toInteger(PQgetvalue(r.get(), 0, 0));
}
bool PostgresRepository::beginUpload(const std::string& accountId, const std::string& trackId,
                                     std::int64_t reserveBytes, std::int64_t quotaBytes) {
    // Listed as running before its row exists, so that no clearing of this process can take it.
    m_running.add(trackId);
    try {
        // The lock is checked before leasing, so the wait of up to 5 s does not hold a pool
        // connection.
        const int pid = livenessPid();
        auto db = lease();
        db.begin();
        const auto fits = [&] {
            return grantedReservation(lockedReservedTotal(db, accountId, trackId), 0, reserveBytes,
                                      reserveBytes, quotaBytes)
                .has_value();
        };
        // Abandoned uploads are cleared only when the reservation does not fit, and the fit is
        // checked again only if something was cleared.
        if (!fits() && (clearGivenUp(db, accountId) == 0 || !fits())) {
            // Commit, not rollback, so the deletions made while clearing stay.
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
        // Zero rows means pg_locks showed no granted two-key advisory lock for this instance
        // number under the liveness backend. The throw rolls back through the lease, and the catch
        // drops the id from the running list.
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
    // Returns nullopt when the upload is complete or gone. The open transaction is rolled back by
    // the lease's destructor.
    if (PQntuples(r.get()) != 1) return std::nullopt;
    const std::int64_t current = toInteger(PQgetvalue(r.get(), 0, 0));
    const auto grant = [&] {
        return grantedReservation(lockedReservedTotal(db, accountId, trackId), current, wantBytes, needBytes,
                                  quotaBytes);
    };
    auto granted = grant();
    if (!granted && clearGivenUp(db, accountId) > 0) granted = grant();
    // The row is written only when the grant changed it. The commit also keeps any deletions from
    // clearing.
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
        // This transaction lock is granted only if no session holds that owner's lock, so its
        // process is gone or has lost it. Until commit, a process trying that number fails and
        // draws another.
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
    // A repeated index breaks the primary key, and run throws UniqueViolation.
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
    // One statement, so the library's stamp rises with the change itself.
    Result r =
        db.query("WITH done AS (UPDATE tracks SET complete = true, seq = nextval('track_seq'), title = $1, "
                 "filename = $2, size_bytes = $3, reserved_bytes = 0, uploaded_at = $4 "
                 "WHERE id = $5 AND NOT complete RETURNING account_id) "
                 "UPDATE accounts SET library_version = library_version + 1 "
                 "WHERE id IN (SELECT account_id FROM done)")
            .text(title)
            .text(filename)
            .integer(sizeBytes)
            .integer(now)
            .text(trackId)
            .run();
    // The row count comes from the accounts update. Zero means the track was deleted, by abort or
    // clearing, or was already complete.
    if (toInteger(PQcmdTuples(r.get())) != 1) throw RepositoryError("The upload " + trackId + " is gone");
    // The id leaves the running list only on success; when this throws, the id stays listed.
    m_running.remove(trackId);
    return TrackRecord{trackId, title, filename, sizeBytes, now};
}

void PostgresRepository::abortUpload(const std::string& trackId) {
    // The id leaves the running list before the delete, so if the delete fails, clearGivenUp can
    // still remove the row later as given up.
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
        // One transaction per account, so each account's row lock is held only briefly.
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
    // Only complete tracks are deleted, and the library stamp rises in the same statement.
    Result r = db.query("WITH gone AS (DELETE FROM tracks WHERE id = $1 AND account_id = $2 AND complete "
                        "RETURNING account_id) UPDATE accounts SET library_version = library_version + 1 "
                        "WHERE id IN (SELECT account_id FROM gone)")
                   .text(trackId)
                   .text(accountId)
                   .run();
    // The count is from the accounts update, so it is 1 when a track was deleted.
    return toInteger(PQcmdTuples(r.get())) > 0;
}

bool PostgresRepository::healthy() {
    try {
        // The probe goes through the pool, so a long wait for a free connection delays the answer
        // like a slow round trip.
        auto db = lease();
        db.query("SELECT 1").run();
        return true;
    } catch (const RepositoryError&) {
        return false;
    }
}

} // namespace parvolane::server
