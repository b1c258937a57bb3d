#pragma once

#include <optional>

#include <QString>

namespace parvolane::platform {

// Protects short secrets (the session token) so that only the same user on the same machine can read them.
// Here: libsodium secretbox under a random key kept in `token.key` (mode 0600) in the app-data folder,
// made on first use. The protected form is text: "pv-secretbox-v1:" + base64(nonce + ciphertext).
class SecretProtector {
public:
    // Throws std::runtime_error when the key cannot be read or made.
    static QString protect(const QString& secret);
    // The secret of a protected text; a text without the protected form is returned as it is (a value
    // stored before protection existed). None when it is protected but cannot be opened (key lost or
    // changed, text damaged): the secret is gone, and the user signs in again.
    static std::optional<QString> unprotect(const QString& stored);
    static bool isProtected(const QString& stored);
};

} // namespace parvolane::platform
