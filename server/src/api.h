#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http_server.h"
#include "leaky_buckets.h"
#include "listing_cache.h"
#include "login_throttle.h"
#include "password_hasher.h"
#include "repository.h"
#include "shared_check.h"

// The requests of the program's account and cloud library, routed by method and path.
namespace parvolane::server {

struct ApiRules {
    std::int64_t quotaBytes = 200LL * 1024 * 1024;
    std::int64_t sessionIdleMs = 180LL * 24 * 3600 * 1000;
    std::int64_t lastSeenStepMs = 60 * 1000;
    // Closed: accounts are made by other means (a band's private server); open: new accounts per address
    // within the window, hashed on their own workers so that they cannot hold logins up.
    bool registrationOpen = true;
    int registrationsPerAddress = 5;
    std::int64_t registrationWindowMs = 3600LL * 1000;
};

// Messages the user reads, shared by the routes.
namespace messages {
inline constexpr const char* kServerFault = "The server could not complete the request.";
inline constexpr const char* kSessionEnded = "Your session has ended. Please log in again.";
inline constexpr const char* kTrackNotFound = "That cloud track does not exist.";
} // namespace messages

class Api {
public:
    Api(Repository& repository, PasswordHasher& hasher, PasswordHasher& registrationHasher, ApiRules rules,
        ThrottleRules throttle);

    Route route(RequestHead& head);

    Repository& repository() { return m_repository; }
    const ApiRules& rules() const { return m_rules; }

    // Records a fault of the server itself on the error log (never a secret) and gives the 500 answer.
    static Response fault(const std::exception& e);

private:
    // The session of the bearer token, or none (401) when it is missing, unknown, revoked or expired.
    std::optional<SessionRecord> authenticate(const RequestHead& head);
    // The session found for a token, or none when it has expired (then it is deleted); its last activity
    // is recorded at most once per step.
    std::optional<SessionRecord> admit(std::optional<SessionRecord> session);

    Route login(RequestHead& head, bool create);
    Route logout(const SessionRecord& session);
    Route listSessions(const SessionRecord& session);
    Route revokeSession(const SessionRecord& session, const std::string& id);
    // Checks its session itself, in the same step as the listing; answered later when the database does.
    Route listTracks(const RequestHead& head);
    // The listing for the token's session and library stamp, or 401 without a session.
    Response listing(std::optional<SessionStamp> found);
    Route upload(RequestHead& head, const SessionRecord& session);
    Route download(const SessionRecord& session, const std::string& id);
    Route deleteTrack(const SessionRecord& session, const std::string& id);
    Route health();

    Repository& m_repository;
    PasswordHasher& m_hasher;
    PasswordHasher& m_registrationHasher;
    ApiRules m_rules;
    LoginThrottle m_throttle;
    std::mutex m_registrationsMutex;
    LeakyBuckets m_registrations;
    ListingCache m_listings;
    SharedCheck m_health;
};

} // namespace parvolane::server
