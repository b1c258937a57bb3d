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
    Q_PROPERTY(parvolane::ValueListModel* sessions READ sessionModel CONSTANT)
    // Whether `sessions` holds a listing of this sign-in, and why the last listing failed ("" when it
    // did not); both set by loadSessionsAsync.
    Q_PROPERTY(bool sessionsLoaded READ sessionsLoaded NOTIFY sessionsChanged)
    Q_PROPERTY(QString sessionsError READ sessionsError NOTIFY sessionsChanged)
    // The account form's request: whether one runs, and why the last one failed ("" when it did not).
    Q_PROPERTY(bool signingIn READ signingIn NOTIFY signInChanged)
    Q_PROPERTY(QString signInError READ signInError NOTIFY signInChanged)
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
    ValueListModel* sessionModel() { return &m_sessions; }
    bool sessionsLoaded() const { return m_sessionsLoaded; }
    QString sessionsError() const { return m_sessionsError; }
    bool signingIn() const { return m_signingIn; }
    QString signInError() const { return m_signInError; }
    // What keeps a new account's password from being sent, checked in this order; "" when nothing does.
    static QString passwordProblem(const QString& password, const QString& confirmation);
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
    // listSessionsAsync, its failure kept in sessionsError instead of thrown; nothing while signed out.
    QCoro::Task<> loadSessionsAsync();
    // Signs this device out locally after the server refused its token; nothing is sent.
    QCoro::Task<> endSession();
    QCoro::Task<> revokeSessionAsync(QString id);

    // For the pages: resolves to "" on success or the failure's text.
    Q_INVOKABLE QCoro::QmlTask logout();
    // Signs another device out, then loads the devices again; a failure is only logged.
    Q_INVOKABLE void signOutDevice(const QString& id);

    // The account form. The e-mail goes trimmed, the password exactly as typed, `server` as for
    // loginAsync. Success emits signedIn; a failure is signInError. A registration whose password
    // fails passwordProblem sends nothing.
    Q_INVOKABLE void submitLogin(const QString& email, const QString& password, const QString& server);
    Q_INVOKABLE void submitRegistration(const QString& email, const QString& password,
                                        const QString& confirmation, const QString& server);
    // A form opened afresh shows no earlier failure.
    Q_INVOKABLE void clearSignInError();

signals:
    // "Notify listeners".
    void changed();
    void sessionsChanged();
    void signInChanged();
    // The account form's request succeeded; `newAccount` for a registration.
    void signedIn(bool newAccount);

private:
    enum class Request { Login, Register };
    QCoro::Task<> signIn(Request request, QString email, QString password, QString server);
    QCoro::Task<> submitAsync(Request request, QString email, QString password, QString server);
    void setSessionsState(bool loaded, const QString& error);
    void setSignInState(bool running, const QString& error);
    QCoro::Task<> signOutDeviceAsync(QString id);

    AuthService& m_service;
    StorageService& m_storage;
    std::optional<QString> m_token;
    std::optional<QString> m_email;
    bool m_sessionEnded = false;
    ValueListModel m_sessions;
    bool m_sessionsLoaded = false;
    QString m_sessionsError;
    bool m_signingIn = false;
    QString m_signInError;
};

} // namespace parvolane
