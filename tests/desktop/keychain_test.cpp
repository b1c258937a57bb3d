/*
 * Tests how StorageService stores the sign-in token when a keychain is available, using
 * gnome-keyring's Secret Service on a private session bus started in SetUp. In the settings store,
 * authToken holds the prefix "pv-keychain-v1:" followed by a keychain entry name, while the token
 * itself lives in the keychain. Helpers reopen the settings store, or read its file, only after
 * the service has been destroyed. The tests cover saving, restarting, replacing and clearing a
 * session, and the migration of older sealed or plain values. They also cover a reference whose
 * keychain entry no longer exists.
 */
#include <QFile>

#include <gtest/gtest.h>

#include "kvstore/store.h"
#include "library/storage_service.h"
#include "platform/keychain.h"
#include "platform/secret_protector.h"
#include "platform/user_folders.h"
#include "session_bus.h"
#include "support/await.h"
#include "support/temp_dir.h"
#include "support/user_folders_override.h"

namespace parvolane::test {
namespace {

using kvstore::Value;

// The session token against gnome-keyring's Secret Service on a private session bus.
class KeychainTest : public TempDirTest {
protected:
    // As a member, the override is set up before SetUp runs, so every service started here uses
    // the temporary Documents and AppData folders.
    UserFoldersOverride folders{path(QStringLiteral("Documents")), path(QStringLiteral("AppData"))};

    void SetUp() override { PrivateSessionBus::get().startKeyring(); }

    // The service is returned only after init has finished, so its loaders can be called at once.
    std::unique_ptr<StorageService> start() {
        auto service = std::make_unique<StorageService>();
        await(service->init());
        return service;
    }
    // The raw text under authToken, read from the file with the service closed.
    std::string storedToken() {
        auto box = kvstore::Store::open(path(QStringLiteral("Documents")).toStdString(), "settings");
        const auto value = box->get("authToken");
        // An absent key reads as an empty string.
        return value ? std::string(value->asText()) : std::string();
    }
    QByteArray settingsFile() const {
        QFile f(path(QStringLiteral("Documents/settings.kvs")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Returns the text after the first colon: "pv-keychain-v1:abc" gives "abc". With no colon,
    // find returns npos, npos + 1 wraps to 0, and the whole string is returned.
    static std::string entryOf(const std::string& stored) { return stored.substr(stored.find(':') + 1); }
};

TEST_F(KeychainTest, TokenLivesInTheKeychainAndSurvivesARestart) {
    const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.keychain-session");
    {
        auto storage = start();
        await(storage->saveAuthSession(token, QStringLiteral("drum@band.example")));
        EXPECT_EQ(storage->loadAuthToken(), token);
    }
    // The raw settings file must not contain the token's bytes anywhere.
    EXPECT_FALSE(settingsFile().contains(token.toUtf8()));
    const std::string stored = storedToken();
    ASSERT_EQ(stored.rfind("pv-keychain-v1:", 0), 0u) << stored;
    EXPECT_EQ(await(platform::Keychain::read(QString::fromStdString(entryOf(stored)))), token);
    // No key file is made when the keychain keeps the token.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("AppData/token.key"))));

    auto storage = start();
    EXPECT_EQ(storage->loadAuthToken(), token);
    EXPECT_EQ(storage->loadAuthEmail(), QStringLiteral("drum@band.example"));

    // A new session reuses the entry; signing out removes it.
    await(storage->saveAuthSession(QStringLiteral("second-token"), QStringLiteral("drum@band.example")));
    EXPECT_EQ(storage->loadAuthToken(), QStringLiteral("second-token"));
    await(storage->clearAuthSession());
    EXPECT_FALSE(storage->loadAuthToken());
    storage.reset();
    // After signing out, authToken is gone from the store and the keychain entry is deleted as
    // well.
    EXPECT_EQ(storedToken(), "");
    EXPECT_EQ(await(platform::Keychain::read(QString::fromStdString(entryOf(stored)))), std::nullopt);
}

TEST_F(KeychainTest, OlderStoredFormsAreReadAndMovedIntoTheKeychainOnTheNextSave) {
    const QString token = QStringLiteral("older-session-token");
    // The sealed form is protected with a SecretProtector rooted at the app data folder, which the
    // service reads like a plain value.
    const std::vector<std::pair<const char*, QString>> forms = {
        {"sealed",
         QString::fromStdString(platform::SecretProtector(platform::UserFolders::appData().toStdString())
                                    .protect(token.toStdString()))},
        {"plain", token},
    };
    for (const auto& [name, form] : forms) {
        SCOPED_TRACE(name);
        {
            auto box = kvstore::Store::open(path(QStringLiteral("Documents")).toStdString(), "settings");
            box->putAll({{"authToken", Value::text(form.toStdString())},
                         {"authEmail", Value::text("old@band.example")}});
        }
        auto storage = start();
        ASSERT_EQ(storage->loadAuthToken(), token);
        // Saving the loaded values again rewrites authToken as a keychain reference.
        await(storage->saveAuthSession(*storage->loadAuthToken(), *storage->loadAuthEmail()));
        storage.reset();

        EXPECT_EQ(storedToken().rfind("pv-keychain-v1:", 0), 0u) << storedToken();
        EXPECT_EQ(start()->loadAuthToken(), token);
        // Deleting the settings file gives the next form an empty store.
        QFile::remove(path(QStringLiteral("Documents/settings.kvs")));
    }
}

TEST_F(KeychainTest, AReferenceWhoseEntryIsGoneReadsAsNoSession) {
    {
        auto box = kvstore::Store::open(path(QStringLiteral("Documents")).toStdString(), "settings");
        box->put("authToken", Value::text("pv-keychain-v1:session-that-was-removed"));
    }
    auto storage = start();
    // A missing keychain entry reads as no session rather than an error.
    EXPECT_FALSE(storage->loadAuthToken());
    // Signing in again works and replaces it.
    await(storage->saveAuthSession(QStringLiteral("fresh"), QStringLiteral("a@b.example")));
    EXPECT_EQ(storage->loadAuthToken(), QStringLiteral("fresh"));
}

} // namespace
} // namespace parvolane::test
