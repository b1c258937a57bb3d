/*
 * Turns a short secret into storable text and back, sealed either by the system's own per-user
 * facility or by libsodium secretbox under a random key kept in a file in the key folder. protect
 * prefers the system form and falls back to the key-file form. unprotect picks the opener by the
 * text's prefix and hands back text without a prefix unchanged. The key is loaded or created on
 * each seal, read on each open, and wiped from memory when its Key goes out of scope. Each seal
 * draws a fresh nonce, which is stored ahead of the ciphertext.
 */
#include "platform/secret_protector.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <sodium.h>

#include "platform/file.h"

namespace parvolane::platform {

namespace {

constexpr std::string_view kKeyFilePrefix = "pv-secretbox-v1:";
constexpr std::string_view kSystemPrefix = "pv-dpapi-v1:";

// Holds the key bytes on the stack; the destructor wipes them so that the key does not stay in
// memory after a seal or an open.
struct Key {
    unsigned char bytes[crypto_secretbox_KEYBYTES];
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

void initSodium() {
    // sodium_init may be called repeatedly; only a negative result means the library cannot be
    // used.
    if (sodium_init() < 0) throw std::runtime_error("The cryptography library could not be initialised");
}

enum class KeyFile { ok, missing, damaged };

KeyFile readKey(const std::filesystem::path& path, Key& key) {
    if (!platform::exists(path)) return KeyFile::missing;
    try {
        File file(path, OpenMode::readOnly);
        // Only a file of exactly the key's length counts as ok: a short read or any extra bytes
        // mark it damaged, and loadOrCreateKey then replaces it.
        return file.readAt(0, reinterpret_cast<char*>(key.bytes), sizeof key.bytes) == sizeof key.bytes &&
                       file.size() == sizeof key.bytes
                   ? KeyFile::ok
                   : KeyFile::damaged;
    } catch (const FileError& e) {
        throw std::runtime_error(std::string("Cannot read the key file: ") + e.what());
    }
}

// Made exclusively so two copies of the program starting together agree on one key. A damaged key file
// opens nothing, so it is replaced.
void loadOrCreateKey(const std::filesystem::path& path, Key& key) {
    const KeyFile state = readKey(path, key);
    if (state == KeyFile::ok) return;
    try {
        // Removing the damaged file first lets the create below make a new one in its place.
        if (state == KeyFile::damaged) platform::remove(path);
        randombytes_buf(key.bytes, sizeof key.bytes);
        File file;
        try {
            // When the create fails, a key that another process wrote meanwhile is read and used
            // in place of the random bytes; otherwise the error goes on.
            file = File(path, OpenMode::createNewPrivate);
        } catch (const FileError&) {
            if (readKey(path, key) == KeyFile::ok) return; // the other copy's key
            throw;
        }
        try {
            file.writeAt(0, reinterpret_cast<const char*>(key.bytes), sizeof key.bytes);
            file.flush();
        } catch (const FileError&) {
            file.close();
            // A half-written key file would later read as damaged, so it is removed before the
            // error goes on.
            platform::remove(path);
            throw;
        }
    } catch (const FileError& e) {
        throw std::runtime_error(std::string("Cannot make the key file: ") + e.what());
    }
}

std::string toBase64(const unsigned char* data, std::size_t size) {
    // ENCODED_LEN counts the terminating zero that sodium_bin2base64 writes: 3 bytes give 4
    // characters plus 1, and resize drops the zero.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

std::optional<std::vector<unsigned char>> fromBase64(std::string_view text) {
    // An upper bound on the decoded size: 8 characters leave room for 9 bytes, above the 6 they
    // can encode.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t size = 0;
    const char* end = nullptr;
    // Characters left unparsed at the end make the whole text invalid, not just shorter.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(size);
    return out;
}

} // namespace

SecretProtector::SecretProtector(std::filesystem::path keyFolder) : m_keyFolder(std::move(keyFolder)) {}

bool SecretProtector::isProtected(std::string_view stored) {
    return stored.starts_with(kKeyFilePrefix) || stored.starts_with(kSystemPrefix);
}

std::string SecretProtector::protect(std::string_view secret) const {
    // Where system sealing yields nothing, the key-file form is written instead.
    if (auto sealed = sealWithSystem(secret)) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
        return std::string(kSystemPrefix) + toBase64(bytes, sealed->size());
    }
    return sealWithKeyFile(secret);
}

std::string SecretProtector::sealWithKeyFile(std::string_view secret) const {
    initSodium();
    Key key;
    loadOrCreateKey(m_keyFolder / "token.key", key);
    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                      secret.size());
    unsigned char* nonce = sealed.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nonce,
                          key.bytes);
    return std::string(kKeyFilePrefix) + toBase64(sealed.data(), sealed.size());
}

std::optional<std::string> SecretProtector::unprotect(std::string_view stored) const {
    // The key-file form is opened on every system; the system form opens only where openWithSystem
    // can open it.
    if (stored.starts_with(kKeyFilePrefix)) return openWithKeyFile(stored.substr(kKeyFilePrefix.size()));
    if (stored.starts_with(kSystemPrefix)) {
        const auto blob = fromBase64(stored.substr(kSystemPrefix.size()));
        if (!blob) return std::nullopt;
        return openWithSystem(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    }
    // Text with neither prefix is taken as the plain secret itself.
    return std::string(stored);
}

std::optional<std::string> SecretProtector::openWithKeyFile(std::string_view payload) const {
    initSodium();
    Key key;
    try {
        // Opening never creates a key: a missing, damaged or unreadable key file means the secret
        // cannot be recovered, and this is reported as none rather than thrown.
        if (readKey(m_keyFolder / "token.key", key) != KeyFile::ok) return std::nullopt;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const auto sealed = fromBase64(payload);
    // Anything shorter than the nonce plus the MAC cannot hold even an empty secret; this is
    // checked before the subtractions below.
    if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::nullopt;
    const unsigned char* nonce = sealed->data();
    const std::size_t cipherSize = sealed->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(cipherSize - crypto_secretbox_MACBYTES, '\0');
    // A wrong key or altered text fails authentication and yields none; on success, plain holds
    // exactly cipherSize minus the MAC bytes.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES, cipherSize, nonce, key.bytes) != 0)
        return std::nullopt;
    return plain;
}

} // namespace parvolane::platform
