/*
 * Routes each request of the account and cloud library API to an Api handler, and authenticates
 * the bearer token first when the route needs a session. route looks the request up in a static
 * table of method, path pattern and handler. authenticate and admit turn a token into a live
 * session, deleting it when expired and touching it when stale. Handlers answer with a Response at
 * once, or with an Exchange that answers later from another thread. Listings are cached per
 * account under a library stamp, downloads stream one stored chunk at a time, and any exception
 * below route becomes a logged fault answer.
 */
#include "api.h"

#include <cstdio>

#include "api_json.h"
#include "deferred_exchange.h"
#include "secrets.h"
#include "time_text.h"
#include "upload_exchange.h"

namespace parvolane::server {

namespace {

// The path matches the pattern segment by segment; "{id}" takes any non-empty segment, given back in `id`.
bool matches(std::string_view pattern, std::string_view path, std::string_view& id) {
    // The pattern is assumed to start with '/' as well; every loop pass drops the leading slash of
    // both views before splitting off a segment. Example: "/auth/sessions/{id}/revoke" against
    // "/auth/sessions/abc/revoke" sets id to "abc" and returns true.
    if (path.empty() || path.front() != '/') return false;
    for (;;) {
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        const auto p = pattern.find('/');
        const auto q = path.find('/');
        const std::string_view want = pattern.substr(0, p);
        const std::string_view have = path.substr(0, q);
        if (want == "{id}") {
            if (have.empty()) return false;
            id = have;
        } else if (want != have) {
            return false;
        }
        // Both must end on the same segment. Example: pattern "/cloud/tracks" against path
        // "/cloud/tracks/" ends the pattern while the path has a slash left, so npos != q gives
        // false and a trailing slash is not accepted.
        if (p == std::string_view::npos || q == std::string_view::npos) return p == q;
        pattern.remove_prefix(p);
        path.remove_prefix(q);
    }
}

// The digest of a well-formed bearer token, or none.
std::optional<TokenDigest> bearerDigest(const RequestHead& head) {
    const std::string authorization = head.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The prefix compare is case-sensitive and fails on a header shorter than "Bearer ", including
    // an absent header, which reads as empty.
    if (authorization.compare(0, kBearer.size(), kBearer) != 0) return std::nullopt;
    const std::string_view token = std::string_view(authorization).substr(kBearer.size());
    if (!isTokenForm(token)) return std::nullopt;
    // Only the digest goes on to the repository; the token text itself is not kept.
    return tokenDigest(token);
}

Response notFound() {
    return Response::error(404, "Not found.");
}
Response methodNotAllowed() {
    return Response::error(405, "Method not allowed.");
}
Response sessionEnded() {
    return Response::error(401, messages::kSessionEnded);
}
Response emptyObject() {
    return Response::json("{}");
}

} // namespace

Api::Api(Repository& repository, PasswordHasher& hasher, PasswordHasher& registrationHasher, ApiRules rules,
         ThrottleRules throttle)
    : m_repository(repository), m_hasher(hasher), m_registrationHasher(registrationHasher), m_rules(rules),
      m_throttle(throttle), m_registrations(rules.registrationsPerAddress, rules.registrationWindowMs),
      m_health([&repository] { return repository.healthy(); }) {}

// Each fault is logged with a UTC timestamp. Storage and database failures get their own statuses:
// 507, and 503 with a five-second Retry-After. Every other exception gets the generic 500.
Response Api::fault(const std::exception& e) {
    std::fprintf(stderr, "%s error: %s\n", isoUtc(nowMs()).c_str(), e.what());
    if (dynamic_cast<const StorageFull*>(&e))
        return Response::error(507, "The server's storage is full. Nothing was stored; please tell the "
                                    "server's administrator.");
    if (dynamic_cast<const DatabaseUnavailable*>(&e))
        return Response::retryLater(503, "The server's database is not answering. Please try again shortly.",
                                    5);
    return Response::error(500, messages::kServerFault);
}

Route Api::route(RequestHead& head) {
    // What a handler is given: the request's head, its session when the route needs one, the path's id.
    struct Call {
        RequestHead& head;
        const SessionRecord* session;
        std::string id;
    };
    struct Entry {
        const char* method;
        const char* pattern;
        bool needsSession;
        Route (*handler)(Api&, Call&);
    };
    // A request is matched against every entry in order, and the first entry with both path and
    // method matching wins. GET /cloud/tracks needs no session here because listTracks checks the
    // token itself, together with the library stamp.
    static constexpr Entry kRoutes[] = {
        {"GET", "/healthz", false, [](Api& a, Call&) { return a.health(); }},
        {"POST", "/auth/login", false, [](Api& a, Call& c) { return a.login(c.head, false); }},
        {"POST", "/auth/register", false, [](Api& a, Call& c) { return a.login(c.head, true); }},
        {"POST", "/auth/logout", true, [](Api& a, Call& c) { return a.logout(*c.session); }},
        {"GET", "/auth/sessions", true, [](Api& a, Call& c) { return a.listSessions(*c.session); }},
        {"POST", "/auth/sessions/{id}/revoke", true,
         [](Api& a, Call& c) { return a.revokeSession(*c.session, c.id); }},
        {"GET", "/cloud/tracks", false, [](Api& a, Call& c) { return a.listTracks(c.head); }},
        {"POST", "/cloud/tracks", true, [](Api& a, Call& c) { return a.upload(c.head, *c.session); }},
        {"DELETE", "/cloud/tracks/{id}", true,
         [](Api& a, Call& c) { return a.deleteTrack(*c.session, c.id); }},
        {"GET", "/cloud/tracks/{id}/download", true,
         [](Api& a, Call& c) { return a.download(*c.session, c.id); }},
    };
    try {
        bool pathKnown = false;
        for (const Entry& e : kRoutes) {
            std::string_view id;
            // The id view points into head.path; it is copied into Call before any handler runs.
            if (!matches(e.pattern, head.path, id)) continue;
            pathKnown = true;
            // A path match with the wrong method is remembered, so PUT /cloud/tracks ends in 405
            // rather than 404.
            if (head.method != e.method) continue;
            Call call{head, nullptr, std::string(id)};
            // The session lives in this loop body, so call.session stays valid only for the
            // handler call below.
            std::optional<SessionRecord> session;
            if (e.needsSession) {
                session = authenticate(head);
                // A missing, unknown or expired session ends the request with 401 before the
                // handler runs.
                if (!session) return sessionEnded();
                call.session = &*session;
            }
            return e.handler(*this, call);
        }
        return pathKnown ? methodNotAllowed() : notFound();
    } catch (const std::exception& e) {
        return fault(e);
    }
}

std::optional<SessionRecord> Api::authenticate(const RequestHead& head) {
    const auto digest = bearerDigest(head);
    return digest ? admit(m_repository.findSession(*digest)) : std::nullopt;
}

std::optional<SessionRecord> Api::admit(std::optional<SessionRecord> session) {
    if (!session) return std::nullopt;
    const std::int64_t now = nowMs();
    // The idle limit is strict. With the default of 180 days, a session idle exactly that long is
    // still admitted, and one idle a millisecond longer is deleted.
    if (now - session->lastSeenAt > m_rules.sessionIdleMs) {
        m_repository.deleteSession(session->accountId, session->id);
        return std::nullopt;
    }
    // This limits writes to one per step per session. With the default step of 60 s, a session
    // seen 30 s ago is not written, while one seen 90 s ago gets its lastSeenAt moved to now.
    if (now - session->lastSeenAt >= m_rules.lastSeenStepMs) {
        m_repository.touchSession(session->id, now);
        session->lastSeenAt = now;
    }
    return session;
}

Route Api::logout(const SessionRecord& session) {
    m_repository.deleteSession(session.accountId, session.id);
    return emptyObject();
}

Route Api::listSessions(const SessionRecord& session) {
    // Sessions are listed for the caller's account only; the caller's own entry is flagged as
    // current by comparing ids.
    const auto sessions = m_repository.listSessions(session.accountId);
    Response r;
    json::Writer w(r.body);
    w.beginObject();
    w.key("sessions");
    w.beginArray();
    for (const auto& s : sessions)
        writeSession(w, s, s.id == session.id);
    w.endArray();
    w.endObject();
    return r;
}

Route Api::revokeSession(const SessionRecord& session, const std::string& id) {
    // The id form is checked before any lookup. deleteSession is scoped to the caller's account,
    // so another account's session id gets the same 404 as an unknown one.
    if (!isIdForm(id) || !m_repository.deleteSession(session.accountId, id))
        return Response::error(404, "That device is not signed in to this account.");
    return emptyObject();
}

Route Api::listTracks(const RequestHead& head) {
    const auto digest = bearerDigest(head);
    if (!digest) return sessionEnded();
    // Synchronous repositories answer in the request thread; otherwise the lookup is queued, and
    // the connection waits until the callback responds.
    if (!m_repository.answersLater()) return listing(m_repository.findSessionStamp(*digest));
    // The Exchange captures this, so the Api must outlive every pending deferred lookup.
    return std::make_unique<DeferredExchange>([this, digest = *digest](auto respond) {
        m_repository.findSessionStampLater(
            digest, [this, respond](std::optional<SessionStamp> found, std::exception_ptr error) {
                try {
                    // A lookup failure is rethrown so that it takes the same fault mapping as a
                    // synchronous one.
                    if (error) std::rethrow_exception(error);
                    respond(listing(std::move(found)));
                } catch (const std::exception& e) {
                    respond(fault(e));
                }
            });
    });
}

Response Api::listing(std::optional<SessionStamp> found) {
    // The session that came with the stamp goes through admit, so expiry and last-seen updates
    // apply here as in authenticate.
    if (!found || !admit(found->session)) return sessionEnded();
    const std::string& accountId = found->session.accountId;
    // A cache hit hands back the stored shared body without building the JSON again.
    if (auto body = m_listings.find(accountId, found->stamp)) return Response::json(std::move(body));
    const Library library = m_repository.listTracks(accountId);
    auto body = std::make_shared<std::string>();
    // The reservation is an estimate of about 200 bytes per track; for example, 10 tracks reserve
    // 2064 bytes.
    body->reserve(64 + library.tracks.size() * 200);
    json::Writer w(*body);
    w.beginObject();
    w.key("tracks");
    w.beginArray();
    for (const auto& t : library.tracks)
        writeTrack(w, t);
    w.endArray();
    w.key("usedBytes");
    w.integer(library.usedBytes);
    w.key("quotaBytes");
    w.integer(m_rules.quotaBytes);
    w.endObject();
    // Stored under the stamp read before the listing: a change in between makes the next request miss.
    m_listings.store(accountId, found->stamp, body);
    // The same shared string is both cached and sent, so later hits reuse it without copying.
    return Response::json(std::shared_ptr<const std::string>(std::move(body)));
}

Route Api::download(const SessionRecord& session, const std::string& id) {
    // A malformed id skips the lookup and gets the same 404 as a track the account does not own.
    const auto track = isIdForm(id) ? m_repository.findTrack(session.accountId, id) : std::nullopt;
    if (!track) return Response::error(404, messages::kTrackNotFound);
    // One chunk in memory at a time, whatever the file's size.
    struct Cursor {
        Repository* repository;
        std::string trackId;
        std::int64_t loaded = -1;
        std::string chunk;
    };
    // The cursor is shared by the reader, so it lives as long as the response's reader does.
    auto cursor = std::make_shared<Cursor>(Cursor{&m_repository, id, -1, {}});
    Response r;
    r.contentType = "application/octet-stream";
    // The announced length is the listed size, not a sum of chunk lengths; a shorter stored chunk
    // ends the stream with an error (see below).
    r.streamSize = static_cast<std::uint64_t>(track->sizeBytes);
    r.reader = [cursor](std::uint64_t offset, char* buffer, std::size_t room) -> long {
        // Each read loads chunk index offset / kChunkBytes, so sequential reads within one chunk
        // reuse it. Example: with 1 MiB chunks, offset 1.5 MiB reads chunk 1 at position 0.5 MiB
        // within it.
        const auto index = static_cast<std::int64_t>(offset / kChunkBytes);
        if (index != cursor->loaded) {
            cursor->chunk.clear();
            // loaded is cleared before the read, so a failed or partial load is never taken as a
            // cached chunk on the next call.
            cursor->loaded = -1;
            try {
                if (!cursor->repository->readChunk(cursor->trackId, index, cursor->chunk)) return -1;
            } catch (const std::exception& e) {
                // The fault answer is dropped here; the call only logs, because headers are
                // already sent and -1 ends the stream.
                fault(e);
                return -1;
            }
            cursor->loaded = index;
        }
        const std::size_t within = offset % kChunkBytes;
        if (within >= cursor->chunk.size()) return -1; // the stored chunk is shorter than the listed size
        // A read never crosses a chunk boundary; the next call loads the following chunk.
        const std::size_t n = std::min(room, cursor->chunk.size() - within);
        std::copy_n(cursor->chunk.data() + within, n, buffer);
        return static_cast<long>(n);
    };
    return r;
}

Route Api::upload(RequestHead& head, const SessionRecord& session) {
    return UploadExchange::start(*this, head, session);
}

Route Api::deleteTrack(const SessionRecord& session, const std::string& id) {
    // The id form is checked before the delete; deletion is scoped to the caller's account, as in
    // revokeSession.
    if (!isIdForm(id) || !m_repository.deleteTrack(session.accountId, id))
        return Response::error(404, messages::kTrackNotFound);
    return emptyObject();
}

Route Api::health() {
    const auto answer = [](bool ok) {
        return ok ? Response::json(R"({"status":"ok"})")
                  : Response::retryLater(503, "The database does not answer.", 5);
    };
    // Synchronous repositories run the check through m_health; otherwise healthyLater answers
    // through a deferred exchange.
    if (!m_repository.answersLater()) return answer(m_health.run());
    return std::make_unique<DeferredExchange>([this, answer](auto respond) {
        m_repository.healthyLater([respond, answer](bool ok) { respond(answer(ok)); });
    });
}

} // namespace parvolane::server
