/*
 * Sends the account requests through backend::Client and turns each answer into a result or an
 * AuthException. Sign-in calls use the account time-out and may target a given server.
 * Device-session calls use the session time-out, the current base URL and a bearer token. login
 * and registerAccount share signIn and differ only in path and fallback message, which
 * failureMessage uses when the status is not 200.
 */
#include "account/auth_service.h"

#include "account/backend_base_url.h"
#include "models/json.h"

namespace parvolane {

AuthService::AuthService(BackendBaseUrl& backendBaseUrl, backend::Timeouts timeouts,
                         QList<QSslCertificate> extraCaCertificates)
    : m_baseUrl(backendBaseUrl), m_client(backendBaseUrl, timeouts, std::move(extraCaCertificates)) {}

// Parameters are taken by value so they live in the coroutine frame across the co_await.
QCoro::Task<AuthResult> AuthService::signIn(QString path, QString email, QString password, QUrl server,
                                            QString fallback) {
    const QUrl url = server.isEmpty() ? m_client.url(path) : m_client.url(server, path);
    QCoro::Task<backend::Answer> request = m_client.send(
        "POST", url, std::nullopt, backend::credentialsBody(email, password), m_client.timeouts().account);
    const backend::Answer answer = co_await std::move(request);
    // The answer is decoded before the status check, so a failure can report the server's error
    // text.
    const backend::Decoded decoded = backend::decode(answer);
    if (answer.status != 200) throw AuthException(backend::failureMessage(decoded, fallback));
    const std::string_view token = json::requireString(decoded.object(), "token");
    // The result pairs the returned token with the email as entered.
    co_return AuthResult{QString::fromUtf8(token.data(), static_cast<qsizetype>(token.size())), email};
}

QCoro::Task<AuthResult> AuthService::login(QString email, QString password, QUrl server) {
    return signIn(QStringLiteral("/auth/login"), std::move(email), std::move(password), std::move(server),
                  QStringLiteral("Login failed"));
}

QCoro::Task<AuthResult> AuthService::registerAccount(QString email, QString password, QUrl server) {
    return signIn(QStringLiteral("/auth/register"), std::move(email), std::move(password), std::move(server),
                  QStringLiteral("Could not create account"));
}

QCoro::Task<> AuthService::logout(QString token) {
    QCoro::Task<backend::Answer> request = m_client.send("POST", m_client.url(QStringLiteral("/auth/logout")),
                                                         token, std::nullopt, m_client.timeouts().session);
    co_await std::move(request);
}

QCoro::Task<QList<DeviceSession>> AuthService::listSessions(QString token) {
    QCoro::Task<backend::Answer> request =
        m_client.send("GET", m_client.url(QStringLiteral("/auth/sessions")), token, std::nullopt,
                      m_client.timeouts().session);
    const backend::Answer answer = co_await std::move(request);
    // requireSession sees every answer before its status is checked, whether it is 200 or not.
    backend::requireSession(answer);
    const backend::Decoded body = backend::decode(answer);
    if (answer.status != 200) {
        throw AuthException(backend::failureMessage(body, QStringLiteral("Could not load devices")));
    }
    simdjson::dom::array sessions;
    // get returns a non-zero error when the member is not an array.
    if (json::requireMember(body.object(), "sessions").get_array().get(sessions)) {
        throw json::DecodeError("Key \"sessions\" is not an array");
    }
    QList<DeviceSession> result;
    result.reserve(static_cast<qsizetype>(sessions.size()));
    // Each element must be an object; the first one that is not throws, and nothing is returned.
    for (simdjson::dom::element session : sessions)
        result.append(DeviceSession::fromJson(json::requireObject(session, "A device session")));
    co_return result;
}

QCoro::Task<> AuthService::revokeSession(QString token, QString id) {
    // The id is escaped by pathSegment so it stays a single segment of /auth/sessions/…/revoke.
    const QString path = QStringLiteral("/auth/sessions/%1/revoke").arg(backend::pathSegment(id));
    QCoro::Task<backend::Answer> request =
        m_client.send("POST", m_client.url(path), token, std::nullopt, m_client.timeouts().session);
    const backend::Answer answer = co_await std::move(request);
    backend::requireSession(answer);
    if (answer.status != 200) {
        throw AuthException(backend::failureMessage(backend::decode(answer),
                                                    QStringLiteral("Could not log out that device")));
    }
}

} // namespace parvolane
