#include "api.h"

#include <cstdio>

#include "api_json.h"
#include "secrets.h"
#include "time_text.h"
#include "upload_exchange.h"

namespace parvolane::server {

namespace {

// "/a/b/c" → {"a", "b", "c"}; at most 4 segments are told apart (more makes the path unknown).
struct Segments {
    std::string_view part[4];
    int count = 0;
};

Segments split(std::string_view path) {
    Segments s;
    if (path.empty() || path.front() != '/') {
        s.count = -1;
        return s;
    }
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        if (s.count == 4) {
            s.count = -1;
            return s;
        }
        s.part[s.count++] = path.substr(0, slash);
        if (slash == std::string_view::npos) return s;
        path.remove_prefix(slash + 1);
    }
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

Api::Api(Repository& repository, PasswordHasher& hasher, ApiRules rules, ThrottleRules throttle)
    : m_repository(repository), m_hasher(hasher), m_rules(rules), m_throttle(throttle) {}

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
    const Segments s = split(head.path);
    const std::string& m = head.method;
    try {
        if (s.count == 1 && s.part[0] == "healthz") return m == "GET" ? health() : methodNotAllowed();
        if (s.count >= 2 && s.part[0] == "auth") {
            if (s.count == 2 && (s.part[1] == "login" || s.part[1] == "register"))
                return m == "POST" ? login(head, s.part[1] == "register") : methodNotAllowed();
            const bool known = (s.count == 2 && (s.part[1] == "logout" || s.part[1] == "sessions")) ||
                               (s.count == 4 && s.part[1] == "sessions" && s.part[3] == "revoke");
            if (!known) return notFound();
            const bool expected = s.part[1] == "sessions" && s.count == 2 ? m == "GET" : m == "POST";
            if (!expected) return methodNotAllowed();
            const auto session = authenticate(head);
            if (!session) return sessionEnded();
            if (s.part[1] == "logout") return logout(*session);
            if (s.count == 2) return listSessions(*session);
            return revokeSession(*session, std::string(s.part[2]));
        }
        if (s.count >= 2 && s.part[0] == "cloud" && s.part[1] == "tracks") {
            const bool known = s.count == 2 || s.count == 3 || (s.count == 4 && s.part[3] == "download");
            if (!known || (s.count > 2 && s.part[2].empty())) return notFound();
            const bool expected = s.count == 2   ? (m == "GET" || m == "POST")
                                  : s.count == 3 ? m == "DELETE"
                                                 : m == "GET";
            if (!expected) return methodNotAllowed();
            const auto session = authenticate(head);
            if (!session) return sessionEnded();
            if (s.count == 2) return m == "GET" ? listTracks(*session) : upload(head, *session);
            const std::string id(s.part[2]);
            return s.count == 3 ? deleteTrack(*session, id) : download(*session, id);
        }
        return notFound();
    } catch (const std::exception& e) {
        return fault(e);
    }
}

std::optional<SessionRecord> Api::authenticate(const RequestHead& head) {
    const std::string authorization = head.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.compare(0, kBearer.size(), kBearer) != 0) return std::nullopt;
    const std::string_view token = std::string_view(authorization).substr(kBearer.size());
    if (!isTokenForm(token)) return std::nullopt;
    auto session = m_repository.findSession(tokenDigest(token));
    if (!session) return std::nullopt;
    const std::int64_t now = nowMs();
    if (now - session->lastSeenAt > m_rules.sessionIdleMs) {
        m_repository.deleteSession(session->accountId, session->id);
        return std::nullopt;
    }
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
    if (!isIdForm(id) || !m_repository.deleteSession(session.accountId, id))
        return Response::error(404, "That device is not signed in to this account.");
    return emptyObject();
}

Route Api::listTracks(const SessionRecord& session) {
    const Library library = m_repository.listTracks(session.accountId);
    Response r;
    r.body.reserve(64 + library.tracks.size() * 200);
    json::Writer w(r.body);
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
    return r;
}

Route Api::download(const SessionRecord& session, const std::string& id) {
    const auto track = isIdForm(id) ? m_repository.findTrack(session.accountId, id) : std::nullopt;
    if (!track) return Response::error(404, messages::kTrackNotFound);
    // One chunk in memory at a time, whatever the file's size.
    struct Cursor {
        Repository* repository;
        std::string trackId;
        std::int64_t loaded = -1;
        std::string chunk;
    };
    auto cursor = std::make_shared<Cursor>(Cursor{&m_repository, id, -1, {}});
    Response r;
    r.contentType = "application/octet-stream";
    r.streamSize = static_cast<std::uint64_t>(track->sizeBytes);
    r.reader = [cursor](std::uint64_t offset, char* buffer, std::size_t room) -> long {
        const auto index = static_cast<std::int64_t>(offset / kChunkBytes);
        if (index != cursor->loaded) {
            cursor->chunk.clear();
            cursor->loaded = -1;
            try {
                if (!cursor->repository->readChunk(cursor->trackId, index, cursor->chunk)) return -1;
            } catch (const std::exception& e) {
                fault(e);
                return -1;
            }
            cursor->loaded = index;
        }
        const std::size_t within = offset % kChunkBytes;
        if (within >= cursor->chunk.size()) return -1; // the stored chunk is shorter than the listed size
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
    if (!isIdForm(id) || !m_repository.deleteTrack(session.accountId, id))
        return Response::error(404, messages::kTrackNotFound);
    return emptyObject();
}

Route Api::health() {
    if (!m_repository.healthy()) return Response::retryLater(503, "The database does not answer.", 5);
    return Response::json(R"({"status":"ok"})");
}

} // namespace parvolane::server
