#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parvolane::platform {

// Protects short secrets (the session token) so that only the same user on the same machine can read them.
// Two forms, both text:
// - "pv-secretbox-v1:" + base64(nonce + ciphertext): libsodium secretbox under a random key kept in
//   `token.key` (owner-only) in the key folder, made on first use. What POSIX systems write.
// - "pv-dpapi-v1:" + base64(blob): sealed by the system for this user (Windows DPAPI). What Windows writes;
//   only Windows opens it.
// Every system opens the key-file form.
class SecretProtector {
public:
    // keyFolder: where the key file is (the app-data folder).
    explicit SecretProtector(std::filesystem::path keyFolder);

    // The secret in this system's form. Throws std::runtime_error when the key cannot be read or made.
    std::string protect(std::string_view secret) const;
    // The secret of a protected text; a text without a protected form is returned as it is (a value stored
    // before protection existed). None when it is protected but cannot be opened here (key lost or changed,
    // text damaged, another system's form): the secret is gone, and the user signs in again.
    std::optional<std::string> unprotect(std::string_view stored) const;
    static bool isProtected(std::string_view stored);

    // The key-file form, on any system. Throws std::runtime_error when the key cannot be read or made.
    std::string sealWithKeyFile(std::string_view secret) const;

private:
    std::optional<std::string> openWithKeyFile(std::string_view payload) const;
    // The system's own sealing (secret_protector_<system>.cpp); none where there is none.
    static std::optional<std::string> sealWithSystem(std::string_view secret);
    static std::optional<std::string> openWithSystem(std::string_view sealed);

    std::filesystem::path m_keyFolder;
};

} // namespace parvolane::platform
