/*
 * Keeps the session token in the system keychain, storing only the prefix plus an entry name, or
 * sealed by SecretProtector when the keychain throws Unavailable. restore fills m_keychainToken
 * from the entry that a reference names, so the synchronous tokenOf can answer a reference from
 * that cache. protect writes the token and refreshes the cache; forget clears the cache and
 * deletes the entry. Any stored value that is not a reference is read as the sealed form.
 */
#include "account/token_protection.h"

#include <cstdio>
#include <filesystem>

#include <QUuid>

#include "platform/keychain.h"
#include "platform/secret_protector.h"
#include "platform/user_folders.h"

namespace parvolane {

namespace {

constexpr char kKeychainPrefix[] = "pv-keychain-v1:";

QString entryOf(const QString& stored) {
    // sizeof counts the terminating NUL, hence the minus one: the entry name is everything after
    // the 15-character prefix.
    return stored.mid(int(sizeof kKeychainPrefix) - 1);
}

// A bare session has no keychain at all; one line says so, not one per save.
void sayKeychainUnavailable(const std::exception& why, const char* consequence) {
    // The flag is static across all three callers, so the console gets only the first failure and
    // its consequence.
    static bool said = false;
    if (said) return;
    said = true;
    std::fprintf(stderr, "The system keychain is not available (%s); %s\n", why.what(), consequence);
    std::fflush(stderr);
}

platform::SecretProtector sealer() {
    return platform::SecretProtector(
        std::filesystem::path(platform::UserFolders::appData().toStdU16String()));
}

} // namespace

bool TokenProtection::isKeychainReference(const QString& stored) {
    // A value that is exactly the prefix, with no entry name after it, is not a reference.
    return stored.startsWith(QLatin1String(kKeychainPrefix)) &&
           stored.size() > int(sizeof kKeychainPrefix) - 1;
}

QCoro::Task<> TokenProtection::restore(std::optional<QString> stored) {
    // The cache is cleared first, so a token cached for an earlier value never answers for this
    // one, even when the read fails.
    m_keychainToken.reset();
    if (!stored || !isKeychainReference(*stored)) co_return;
    try {
        m_keychainToken = co_await platform::Keychain::read(entryOf(*stored));
    } catch (const platform::Keychain::Unavailable& e) {
        sayKeychainUnavailable(e, "the stored session cannot be read, so signing in is needed again.");
    }
}

std::optional<QString> TokenProtection::tokenOf(const QString& stored) const {
    // A reference is answered only from the cache that restore or protect filled; the stored text
    // itself holds no token.
    if (isKeychainReference(stored)) return m_keychainToken;
    const auto token = sealer().unprotect(stored.toStdString());
    if (!token) return std::nullopt;
    return QString::fromStdString(*token);
}

QCoro::Task<QString> TokenProtection::protect(QString token, std::optional<QString> previous) {
    // A previous reference's entry is overwritten in place; any other previous value gets a fresh
    // entry name from a random UUID.
    const QString entry =
        previous && isKeychainReference(*previous)
            ? entryOf(*previous)
            : QStringLiteral("session-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    try {
        co_await platform::Keychain::write(entry, token);
        m_keychainToken = token;
        co_return QLatin1String(kKeychainPrefix) + entry;
    } catch (const platform::Keychain::Unavailable& e) {
        sayKeychainUnavailable(e, "the session token is kept sealed in the settings store instead.");
    }
    // Reached only after Unavailable, as other keychain errors propagate; the sealed text is
    // returned and m_keychainToken is left as it was.
    co_return QString::fromStdString(sealer().protect(token.toStdString()));
}

QCoro::Task<> TokenProtection::forget(std::optional<QString> stored) {
    m_keychainToken.reset();
    if (!stored || !isKeychainReference(*stored)) co_return;
    try {
        co_await platform::Keychain::remove(entryOf(*stored));
    } catch (const platform::Keychain::Unavailable& e) {
        sayKeychainUnavailable(e, "the session token stays in it until it is removed there.");
    }
}

} // namespace parvolane
