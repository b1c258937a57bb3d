// Log in and create account: the two requests that hash a password, on the hasher's workers.
#include <cmath>

#include "api.h"
#include "buffered_exchange.h"
#include "input_rules.h"
#include "models/json.h"
#include "secrets.h"
#include "time_text.h"

namespace parvolane::server {

namespace {

// Limit on a login or registration body: a declared length above it is refused before any reading,
// and the buffered exchange is given it as its cap.
constexpr std::size_t kMaxJsonBody = 16 * 1024;

// Held through a shared pointer once read, because the queued hashing work and the session opener
// use it after the request handler has returned.
struct Credentials {
    std::string email; // normalised
    std::string password;
    std::string deviceName;
};

// The request's fields, or the 400 answer.
std::variant<Credentials, Response> readCredentials(const std::string& body) {
    // A body that fails to parse or is not an object gets 400. Email and password must both be
    // strings.
    simdjson::dom::object object;
    try {
        object = json::requireObject(json::parse(body), "The request");
    } catch (const json::DecodeError&) {
        return Response::error(400, "The request is not valid JSON.");
    }
    std::string_view email, password, deviceName;
    if (object["email"].get_string().get(email) || object["password"].get_string().get(password))
        return Response::error(400, "Enter your email and password.");
    // The device name is optional: if it is missing or not a string, it becomes empty before
    // cleaning.
    if (object["deviceName"].get_string().get(deviceName)) deviceName = {};
    auto normalized = normalizedEmail(email);
    if (!normalized) return Response::error(400, "Enter a valid email address.");
    return Credentials{std::move(*normalized), std::string(password), cleanDeviceName(deviceName)};
}

// Rounds up to whole seconds, then to whole minutes from 120 s on. For example, 125000 ms gives
// 125 s and (125+59)/60 = 3 minutes, and 1000 ms gives "1 second".
std::string waitText(std::int64_t ms) {
    const auto seconds = static_cast<std::int64_t>(std::ceil(static_cast<double>(ms) / 1000.0));
    if (seconds >= 120) return std::to_string((seconds + 59) / 60) + " minutes";
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

Response busy() {
    return Response::retryLater(503, "The server is busy. Please try again in a moment.", 5);
}

} // namespace

// With create set, this registers an account; otherwise it logs in. Closed registration and an
// oversized declared length are answered at once, and anything else waits for the whole body.
Route Api::login(RequestHead& head, bool create) {
    if (create && !m_rules.registrationOpen)
        return Response::error(403, "This server does not take new accounts. Ask its administrator for one.");
    if (head.contentLength && *head.contentLength > kMaxJsonBody) return BufferedExchange::tooLarge();
    return std::make_unique<BufferedExchange>(kMaxJsonBody, [this, create, client = head.client](
                                                                std::string body, auto respond) {
        auto read = readCredentials(body);
        if (auto* error = std::get_if<Response>(&read)) return respond(std::move(*error));
        // Copied into the lambdas that run later on hasher threads, so it has to outlive this
        // callback.
        auto credentials = std::make_shared<Credentials>(std::move(std::get<Credentials>(read)));
        // A new session for the account, answered with its token; only the token's digest is kept.
        auto openSession = [this, credentials](const std::string& accountId) {
            const std::string token = newToken();
            const std::int64_t now = nowMs();
            m_repository.createSession({newId(), accountId, credentials->deviceName, now, now},
                                       tokenDigest(token));
            Response r;
            json::Writer w(r.body);
            w.beginObject();
            w.key("token");
            w.string(token);
            w.endObject();
            return r;
        };
        if (create) {
            if (const std::string problem = passwordProblem(credentials->password); !problem.empty())
                return respond(Response::error(400, problem));
            {
                // The check and the add happen under one lock, so two registrations from the same
                // client at the same moment cannot both pass the wait.
                std::lock_guard lock(m_registrationsMutex);
                const std::int64_t now = nowMs();
                if (const std::int64_t wait = m_registrations.wait(client, now); wait > 0)
                    return respond(Response::retryLater(
                        429, "Too many new accounts from this network. Try again in " + waitText(wait) + ".",
                        (wait + 999) / 1000));
                // The attempt is counted before hashing. A registration later refused as a
                // duplicate or as busy still counts against the client.
                m_registrations.add(client, now, 1.0);
            }
            const bool queued = m_registrationHasher.submit([this, credentials, openSession, respond] {
                try {
                    const std::string accountId = newId();
                    const std::string hash = m_registrationHasher.hash(credentials->password);
                    // The id is made before hashing. A false return from createAccount is answered
                    // 409.
                    if (!m_repository.createAccount(accountId, credentials->email, hash, nowMs()))
                        return respond(Response::error(409, "An account with this email already exists."));
                    respond(openSession(accountId));
                } catch (const std::exception& e) {
                    respond(fault(e));
                }
            });
            // A submission the registration hasher refuses is answered 503, asking the client to
            // retry in 5 seconds.
            if (!queued) respond(busy());
            return;
        }
        // A password longer than the limit is answered with the same 401 as a wrong one, without
        // any hashing.
        if (credentials->password.size() > kMaxPasswordBytes)
            return respond(Response::error(401, "Wrong email or password."));
        // The throttle is checked on this thread before the password reaches the hasher's queue.
        if (const std::int64_t wait = m_throttle.admit(credentials->email, client, nowMs()); wait > 0)
            return respond(Response::retryLater(
                429, "Too many failed logins. Try again in " + waitText(wait) + ".", (wait + 999) / 1000));
        const bool queued = m_hasher.submit([this, credentials, openSession, respond, client] {
            try {
                const auto account = m_repository.findAccountByEmail(credentials->email);
                bool ok = false;
                // An unknown email still passes the password to verifyNothing and ends in the same
                // 401 as a wrong password.
                if (account)
                    ok = m_hasher.verify(account->passwordHash, credentials->password);
                else
                    m_hasher.verifyNothing(credentials->password);
                if (!ok) return respond(Response::error(401, "Wrong email or password."));
                // This is reached only when the account exists and the password verified, because
                // ok stays false otherwise.
                m_throttle.succeeded(credentials->email, client, nowMs());
                // A hash made at an older cost is replaced while the password is at hand.
                if (m_hasher.needsRehash(account->passwordHash))
                    m_repository.updatePasswordHash(account->id, m_hasher.hash(credentials->password));
                respond(openSession(account->id));
            } catch (const std::exception& e) {
                respond(fault(e));
            }
        });
        if (!queued) respond(busy());
    });
}

} // namespace parvolane::server
