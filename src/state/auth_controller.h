#pragma once

#include <optional>

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include "models/device_session.h"
#include "state/value_list_model.h"

namespace parvolane {

class AuthService;
class StorageService;

// The observable account state: the session's token and email, restored at start, saved on a successful
// login or registration together with the server's address, cleared on logout.
class AuthController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY changed)
    Q_PROPERTY(QString email READ emailText NOTIFY changed)
    // The server of the session, or of the last one; what the login page offers first.
    Q_PROPERTY(QString backendBaseUrl READ backendBaseUrlText NOTIFY changed)
    // The server stopped accepting the session (signed out elsewhere, or expired) and this device was
    // signed out for it; cleared by the next login.
    Q_PROPERTY(bool sessionEnded READ sessionEnded NOTIFY changed)
    // The account's devices (DeviceSession values) as the last successful listSessions found them; empty
    // while signed out.
    Q_PROPERTY(QAbstractListModel* sessions READ sessionModel CONSTANT)
public:
    AuthController(AuthService& service, StorageService& storage, QObject* parent = nullptr);

    // Restores the stored session and server address; notifies once when a token was stored.
    QCoro::Task<> init();

    const std::optional<QString>& token() const { return m_token; }
    const std::optional<QString>& email() const { return m_email; }
    bool isLoggedIn() const { return m_token.has_value(); }
    bool sessionEnded() const { return m_sessionEnded; }
    QString emailText() const { return m_email.value_or(QString()); }
    QString backendBaseUrlText() const;
    QAbstractListModel* sessionModel() { return &m_sessions; }
    // The e-mail as the server keeps it: trimmed, ASCII letters in lower case.
    static QString normalizedEmail(const QString& email);

    // `server` is the address the user typed (checked, a trailing slash dropped); empty keeps the current
    // one. Failures pass to the caller unchanged.
    QCoro::Task<> loginAsync(QString email, QString password, QString server = {});
    QCoro::Task<> registerAsync(QString email, QString password, QString server = {});
    // Never fails because of the server: the local sign-out follows whatever it answers.
    QCoro::Task<> logoutAsync();
    // Throw AuthException "Not logged in" before any request when signed out. The answer also fills
    // `sessions`.
    QCoro::Task<QList<DeviceSession>> listSessionsAsync();
    // Signs this device out locally after the server refused its token; nothing is sent.
    QCoro::Task<> endSession();
    QCoro::Task<> revokeSessionAsync(QString id);

    // For the pages: each resolves to "" on success or the failure's text; listSessions resolves to the
    // list of DeviceSession on success and to the failure's text otherwise.
    Q_INVOKABLE QCoro::QmlTask login(const QString& email, const QString& password,
                                     const QString& server = {});
    // ("register" is a C++ keyword.)
    Q_INVOKABLE QCoro::QmlTask registerAccount(const QString& email, const QString& password,
                                               const QString& server = {});
    Q_INVOKABLE QCoro::QmlTask logout();
    Q_INVOKABLE QCoro::QmlTask listSessions();
    Q_INVOKABLE QCoro::QmlTask revokeSession(const QString& id);

signals:
    // "Notify listeners".
    void changed();

private:
    enum class Request { Login, Register };
    QCoro::Task<> signIn(Request request, QString email, QString password, QString server);

    AuthService& m_service;
    StorageService& m_storage;
    std::optional<QString> m_token;
    std::optional<QString> m_email;
    bool m_sessionEnded = false;
    ValueListModel m_sessions;
};

} // namespace parvolane
