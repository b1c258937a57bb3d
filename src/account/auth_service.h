#pragma once

#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include "account/backend_protocol.h"
#include "models/device_session.h"

namespace parvolane {

class BackendBaseUrl;

// The account requests: log in, create an account, log out, list and sign out devices. Failure answers
// throw AuthException with the server's `error` or the request's fallback; time-outs, transport and
// format failures pass through.
class AuthService {
public:
    explicit AuthService(BackendBaseUrl& backendBaseUrl, backend::Timeouts timeouts = {},
                         QList<QSslCertificate> extraCaCertificates = {});

    BackendBaseUrl& backendBaseUrl() const { return m_baseUrl; }

    // On an empty `server` the current base URL is used.
    QCoro::Task<AuthResult> login(QString email, QString password, QUrl server = {});
    QCoro::Task<AuthResult> registerAccount(QString email, QString password, QUrl server = {});
    // Completes when the request ends, whatever the status; a transport failure or time-out throws.
    QCoro::Task<> logout(QString token);
    QCoro::Task<QList<DeviceSession>> listSessions(QString token);
    QCoro::Task<> revokeSession(QString token, QString id);

private:
    QCoro::Task<AuthResult> signIn(QString path, QString email, QString password, QUrl server,
                                   QString fallback);

    BackendBaseUrl& m_baseUrl;
    backend::Client m_client;
};

} // namespace parvolane
