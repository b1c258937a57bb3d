#pragma once

#include <optional>
#include <stdexcept>

#include <QCoroTask>
#include <QString>

namespace parvolane::platform {

// The system's secret store through QtKeychain: the Secret Service on Linux (gnome-keyring, KWallet),
// the Credential Manager on Windows. Entries belong to the service "Parvolane".
class Keychain {
public:
    // The store did not answer or refused (no service running, locked, access denied, timed out).
    class Unavailable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The secret under this key; none when there is no such entry. Throws Unavailable.
    static QCoro::Task<std::optional<QString>> read(QString key);
    // Throws Unavailable.
    static QCoro::Task<> write(QString key, QString secret);
    // Removing an absent entry is not a failure. Throws Unavailable.
    static QCoro::Task<> remove(QString key);
};

} // namespace parvolane::platform
