#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/temp_folder.h"
#include "platform/secret_protector.h"

namespace parvolane::test {
namespace {

using platform::SecretProtector;

class SecretProtectorTest : public TempFolderTest {
protected:
    std::filesystem::path keyFile() const { return path("AppData/token.key"); }
    std::string keyBytes() const {
        std::ifstream in(keyFile(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::string flipMiddle(std::string text) {
        const std::size_t middle = text.size() / 2;
        text[middle] = text[middle] == 'A' ? 'B' : 'A';
        return text;
    }

    SecretProtector m_protector{path("AppData")};
};

TEST_F(SecretProtectorTest, ProtectsAndTellsTheFormApart) {
    std::filesystem::create_directories(path("AppData"));
    const std::string a = m_protector.protect("tökén");
    const std::string b = m_protector.protect("tökén");
    EXPECT_NE(a, b); // a fresh nonce (or DPAPI salt) each time
    EXPECT_TRUE(SecretProtector::isProtected(a));
    EXPECT_EQ(m_protector.unprotect(a), "tökén");
    EXPECT_EQ(SecretProtector(path("elsewhere")).unprotect(a).has_value(), a.starts_with("pv-dpapi-v1:"));
    EXPECT_EQ(m_protector.unprotect("plain"), "plain");
    // (A changed byte inside a DPAPI blob is the system's to catch: Wine opens some such blobs.)
    EXPECT_FALSE(m_protector.unprotect(a.substr(0, a.find(':') + 1) + "not base64!"));
#ifdef _WIN32
    EXPECT_TRUE(a.starts_with("pv-dpapi-v1:")) << a;
#else
    EXPECT_TRUE(a.starts_with("pv-secretbox-v1:")) << a;
#endif
}

TEST_F(SecretProtectorTest, KeyFileFormUsesAnOwnerOnlyBinaryKey) {
    std::filesystem::create_directories(path("AppData"));
    const std::string a = m_protector.sealWithKeyFile("tökén");
    EXPECT_TRUE(a.starts_with("pv-secretbox-v1:"));
    EXPECT_EQ(keyBytes().size(), 32u);
    EXPECT_EQ(SecretProtector(path("AppData")).unprotect(a), "tökén");
    EXPECT_FALSE(m_protector.unprotect(flipMiddle(a)));
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(keyFile()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    // Another key (the file lost or another machine's value): the secret is gone, not an error.
    std::filesystem::remove(keyFile());
    EXPECT_FALSE(m_protector.unprotect(a));
    const std::string c = m_protector.sealWithKeyFile("new");
    EXPECT_FALSE(m_protector.unprotect(a));
    EXPECT_EQ(m_protector.unprotect(c), "new");
}

// A key with a line feed and a Ctrl-Z in it is what a text-mode file would turn into 33 bytes written and
// 3 read back: every sealed token would be lost.
TEST_F(SecretProtectorTest, KeyBytesThatTextModeWouldMangleReadBackWhole) {
    std::filesystem::create_directories(path("AppData"));
    std::string key(32, '\0');
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(i % 3 == 0 ? '\n' : i % 3 == 1 ? '\x1a' : '\r');
    std::ofstream(keyFile(), std::ios::binary).write(key.data(), static_cast<std::streamsize>(key.size()));
    const std::string sealed = m_protector.sealWithKeyFile("secret");
    EXPECT_EQ(keyBytes(), key); // the key was read, not replaced
    EXPECT_EQ(SecretProtector(path("AppData")).unprotect(sealed), "secret");
}

TEST_F(SecretProtectorTest, DamagedKeyFileIsReplaced) {
    std::filesystem::create_directories(path("AppData"));
    std::ofstream(keyFile(), std::ios::binary) << "short";
    const std::string sealed = m_protector.sealWithKeyFile("secret");
    EXPECT_EQ(keyBytes().size(), 32u);
    EXPECT_EQ(m_protector.unprotect(sealed), "secret");
}

} // namespace
} // namespace parvolane::test
