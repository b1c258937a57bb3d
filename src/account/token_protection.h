#pragma once

#include <optional>

#include <QCoroTask>
#include <QString>

namespace parvolane {

// How the session token is kept. In the system keychain (platform/keychain.h), with only a reference
// ("pv-keychain-v1:" + entry name) under `authToken` in the settings store. Where no keychain answers (a
// bare server session), sealed in the store as before (platform/secret_protector.h), which the console
// is told once. Older stored forms (sealed, or plain text) are still read, and the next save moves the
// token into the keychain.
class TokenProtection {
public:
    // Reads the keychain entry that the stored value refers to, so that tokenOf answers at once.
    // A keychain that cannot be read leaves no token (the user signs in again); nothing is deleted.
    QCoro::Task<> restore(std::optional<QString> stored);

    // The token that a stored value stands for; none when it cannot be recovered.
    std::optional<QString> tokenOf(const QString& stored) const;

    // Puts the token away and returns the value to store under `authToken`. The entry that `previous`
    // refers to is reused. Throws only when neither the keychain nor the sealed form can be written.
    QCoro::Task<QString> protect(QString token, std::optional<QString> previous);

    // Deletes the keychain entry that a stored value refers to; a keychain that cannot be reached leaves
    // it (the console is told).
    QCoro::Task<> forget(std::optional<QString> stored);

    static bool isKeychainReference(const QString& stored);

private:
    std::optional<QString> m_keychainToken;
};

} // namespace parvolane
