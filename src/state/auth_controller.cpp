/*
 * Keeps the signed-in account for the pages: the token, e-mail and server address restored by
 * init, replaced by a successful signIn and cleared by logoutAsync or endSession. Login and
 * registration share signIn; the form's submit calls wrap it in submitAsync, which turns failures
 * into signInError. The session calls send the token through AuthService and, when the server
 * answers SessionEnded, sign this device out locally with endSession before rethrowing. Each state
 * setter notifies only when a value actually changes, and changed is emitted on both the success
 * and failure paths.
 */
#include "state/auth_controller.h"

#include "account/auth_service.h"
#include "account/backend_base_url.h"
#include "account/backend_protocol.h"
#include "library/storage_service.h"
#include "platform/logging.h"
#include "state/qml_task.h"

namespace parvolane {

AuthController::AuthController(AuthService& service, StorageService& storage, QObject* parent)
    : QObject(parent), m_service(service), m_storage(storage) {}

QString AuthController::backendBaseUrlText() const {
    return m_service.backendBaseUrl().get().toString(QUrl::FullyEncoded);
}

QCoro::Task<> AuthController::init() {
    if (const auto stored = m_storage.loadBackendBaseUrl()) {
        // A stored address that no longer passes the check is left unset: the next login asks for one.
        try {
            m_service.backendBaseUrl().set(BackendBaseUrl::parse(*stored));
        } catch (const InvalidBackendUrl& e) {
            qCWarning(lcCloud) << "The stored server address" << *stored << "is not used:" << e.what();
        }
    }
    m_token = m_storage.loadAuthToken();
    m_email = m_storage.loadAuthEmail();
    // Without a stored token, nothing a listener shows has changed from the defaults, so no
    // notification is sent.
    if (m_token) emit changed();
    co_return;
}

QCoro::Task<> AuthController::signIn(Request request, QString email, QString password, QString server) {
    emit changed();
    std::exception_ptr failure;
    try {
        // A malformed typed address throws here, before any request is sent; the catch below still
        // emits changed.
        const QUrl base =
            server.trimmed().isEmpty() ? m_service.backendBaseUrl().get() : BackendBaseUrl::parse(server);
        // Not a conditional around the co_await (docs/coroutines.md).
        AuthResult result;
        if (request == Request::Login)
            result = co_await m_service.login(email, password, base);
        else
            result = co_await m_service.registerAccount(email, password, base);
        // The session is set in memory before the two writes, so a failing write is rethrown while
        // this run stays signed in with the new token.
        m_token = result.token;
        // As the server keeps it: trimmed, its ASCII letters in lower case.
        result.email = normalizedEmail(result.email);
        m_email = result.email;
        m_sessionEnded = false;
        // A new sign-in starts with no device listing and no listing error, so a list from an
        // earlier account is never shown.
        m_sessions.setValues({});
        setSessionsState(false, {});
        m_service.backendBaseUrl().set(base);
        co_await m_storage.saveAuthSession(result.token, result.email);
        const QString address = base.toString(QUrl::FullyEncoded);
        co_await m_storage.saveBackendBaseUrl(address);
    } catch (...) {
        failure = std::current_exception();
    }
    emit changed();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> AuthController::loginAsync(QString email, QString password, QString server) {
    return signIn(Request::Login, std::move(email), std::move(password), std::move(server));
}

QCoro::Task<> AuthController::registerAsync(QString email, QString password, QString server) {
    return signIn(Request::Register, std::move(email), std::move(password), std::move(server));
}

// The server's logout is attempted only when there is a token; the local state is cleared either
// way.
QCoro::Task<> AuthController::logoutAsync() {
    if (m_token) {
        try {
            co_await m_service.logout(*m_token);
        } catch (...) {
            // The server's answer, or its absence, never keeps the user signed in here.
            qCInfo(lcCloud) << "The server did not confirm the logout:"
                            << describeFailure(std::current_exception());
        }
    }
    m_token.reset();
    m_sessions.setValues({});
    setSessionsState(false, {});
    m_email.reset();
    m_sessionEnded = false;
    std::exception_ptr failure;
    try {
        // The local state is already cleared, so a failing store write is rethrown after listeners
        // have seen the sign-out.
        co_await m_storage.clearAuthSession();
    } catch (...) {
        failure = std::current_exception();
    }
    emit changed();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<QList<DeviceSession>> AuthController::listSessionsAsync() {
    if (!m_token) throw AuthException(QStringLiteral("Not logged in"));
    bool ended = false;
    try {
        QList<DeviceSession> sessions = co_await m_service.listSessions(*m_token);
        QVariantList values;
        for (const DeviceSession& session : sessions)
            values.append(QVariant::fromValue(session));
        m_sessions.setValues(values);
        co_return sessions;
    } catch (const backend::SessionEnded&) {
        // C++ does not allow co_await inside a handler, so the flag carries the case out of it.
        // Other failures propagate unchanged.
        ended = true;
    }
    if (ended) co_await endSession();
    throw backend::SessionEnded();
}

QCoro::Task<> AuthController::loadSessionsAsync() {
    if (!m_token) co_return;
    QString error;
    try {
        co_await listSessionsAsync();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // A listing that ended the session leaves the signed-out state as it is.
    if (m_token) setSessionsState(error.isEmpty() || m_sessionsLoaded, error);
}

void AuthController::setSessionsState(bool loaded, const QString& error) {
    if (loaded == m_sessionsLoaded && error == m_sessionsError) return;
    m_sessionsLoaded = loaded;
    m_sessionsError = error;
    emit sessionsChanged();
}

QCoro::Task<> AuthController::revokeSessionAsync(QString id) {
    if (!m_token) throw AuthException(QStringLiteral("Not logged in"));
    bool ended = false;
    try {
        co_await m_service.revokeSession(*m_token, id);
        co_return;
    } catch (const backend::SessionEnded&) {
        ended = true;
    }
    // Same pattern as listSessionsAsync: the local sign-out runs outside the handler, then
    // SessionEnded reaches the caller.
    if (ended) co_await endSession();
    throw backend::SessionEnded();
}

QCoro::Task<> AuthController::endSession() {
    if (!m_token) co_return;
    m_token.reset();
    m_sessions.setValues({});
    setSessionsState(false, {});
    m_email.reset();
    m_sessionEnded = true;
    // Listeners see the signed-out state before the store write is awaited.
    emit changed();
    // The stored token is of no use any more; a failing store write only leaves it to the next logout.
    try {
        co_await m_storage.clearAuthSession();
    } catch (const std::exception& e) {
        qCWarning(lcStore) << "Could not clear the ended session:" << e.what();
    }
}

QString AuthController::passwordProblem(const QString& password, const QString& confirmation) {
    // Counted in UTF-16 code units, as the text is held.
    if (password.size() < 8) return QStringLiteral("Password must be at least 8 characters.");
    if (password != confirmation) return QStringLiteral("Passwords don't match.");
    return {};
}

void AuthController::setSignInState(bool running, const QString& error) {
    if (running == m_signingIn && error == m_signInError) return;
    m_signingIn = running;
    m_signInError = error;
    emit signInChanged();
}

QCoro::Task<> AuthController::submitAsync(Request request, QString email, QString password, QString server) {
    setSignInState(true, {});
    QString error;
    try {
        // Only the e-mail and server are trimmed. A password such as " pw " is sent with its
        // spaces.
        QCoro::Task<> task = signIn(request, email.trimmed(), password, server.trimmed());
        co_await std::move(task);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    setSignInState(false, error);
    if (error.isEmpty()) emit signedIn(request == Request::Register);
}

void AuthController::submitLogin(const QString& email, const QString& password, const QString& server) {
    // The flag blocks a second request while one is running; the returned task is not kept.
    if (m_signingIn) return;
    submitAsync(Request::Login, email, password, server);
}

void AuthController::submitRegistration(const QString& email, const QString& password,
                                        const QString& confirmation, const QString& server) {
    if (m_signingIn) return;
    // The failed check is shown as signInError, and no request is made.
    if (const QString problem = passwordProblem(password, confirmation); !problem.isEmpty()) {
        setSignInState(false, problem);
        return;
    }
    submitAsync(Request::Register, email, password, server);
}

void AuthController::clearSignInError() {
    // Keeps the running flag, so clearing the error never hides a request still in progress.
    setSignInState(m_signingIn, {});
}

QCoro::Task<> AuthController::signOutDeviceAsync(QString id) {
    try {
        co_await revokeSessionAsync(id);
    } catch (const std::exception& e) {
        qCInfo(lcCloud) << "Could not sign the device out:" << e.what();
        // No reload follows a failure. If it was SessionEnded, the session is already gone and
        // loadSessionsAsync would do nothing anyway.
        co_return;
    }
    co_await loadSessionsAsync();
}

void AuthController::signOutDevice(const QString& id) {
    signOutDeviceAsync(id);
}

QString AuthController::normalizedEmail(const QString& email) {
    QString out = email.trimmed();
    for (QChar& c : out)
        if (c.unicode() >= u'A' && c.unicode() <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));
    return out;
}

QCoro::QmlTask AuthController::logout() {
    return toPageTask(logoutAsync());
}

} // namespace parvolane
