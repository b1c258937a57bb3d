// Faults of the machine under the server: a full disk refuses what it cannot hold, loses nothing and keeps
// the server serving.
#include <fstream>
#include <thread>

#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include "server_fixture.h"

namespace parvolane::server::test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// The data folder on a small file system of its own (a tmpfs: mounting needs root, as CI runs).
class DiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/parvolane-server-disk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_disk = m_dir / "disk";
        std::filesystem::create_directories(m_disk);
        if (::mount("tmpfs", m_disk.c_str(), "tmpfs", 0, "size=24m") != 0) {
            std::filesystem::remove_all(m_dir);
            GTEST_SKIP() << "cannot mount a small file system here (needs root)";
        }
        m_mounted = true;
    }
    void TearDown() override {
        if (m_mounted) ::umount2(m_disk.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!HasFailure()) std::filesystem::remove_all(m_dir, ec);
    }

    std::unique_ptr<ServerProcess> start() {
        std::vector<std::string> args = {"--data", (m_disk / "data").string()};
        for (auto& a : cheapHashing())
            args.push_back(a);
        return std::make_unique<ServerProcess>(args, m_dir / "server.log");
    }
    long long count(const std::string& sql) {
        return sqliteNumber(m_disk / "data" / "parvolane.sqlite3", sql);
    }
    // Writes a file until the disk is full.
    void fill() {
        std::ofstream out(m_disk / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_disk;
    bool m_mounted = false;
};

TEST_F(DiskFull, UploadsAreRefusedWith507AndNothingIsLost) {
    // Ballast that is removed later to make room: SQLite cannot even delete on a disk that is full.
    std::ofstream(m_disk / "ballast") << std::string(4 * kMiB, 'b');
    auto server = start();
    const auto port = server->port();
    const std::string token = registerAccount(port, "full@band.example");
    std::vector<std::string> files;
    std::vector<std::string> ids;
    HttpAnswer refused;
    for (unsigned i = 0; i < 12; ++i) {
        files.push_back(fileBytes(4 * kMiB, i));
        refused = upload(port, token, multipart("T" + std::to_string(i), "t.wav", files.back()));
        if (refused.status != 200) break;
        simdjson::dom::parser parser;
        ids.emplace_back(object(parser, refused)["track"]["id"].get_string().value());
    }
    ASSERT_GE(ids.size(), 1u);
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_NE(errorOf(refused).find("storage is full"), std::string::npos) << refused.body;
    // Usage is the sum of the stored sizes; the refused upload left no reservation once its clean-up has run
    // (retried when it failed).
    simdjson::dom::parser parser;
    auto library = object(parser, authed(port, "GET", "/cloud/tracks", token));
    EXPECT_EQ(library["usedBytes"].get_int64().value(), static_cast<std::int64_t>(ids.size() * 4 * kMiB));
    // With room again, the next upload goes through.
    std::filesystem::remove(m_disk / "ballast");
    ASSERT_EQ(authed(port, "DELETE", "/cloud/tracks/" + ids.front(), token).status, 200);
    const HttpAnswer again = upload(port, token, multipart("Again", "a.wav", fileBytes(2 * kMiB, 99)));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE complete = 0"), 0);
    const HttpAnswer download = authed(port, "GET", "/cloud/tracks/" + ids.back() + "/download", token);
    EXPECT_EQ(download.body == files[ids.size() - 1], true);
}

TEST_F(DiskFull, AServerStartedOnAFullDiskServesReads) {
    std::string token, id;
    const std::string file = fileBytes(2 * kMiB, 5);
    {
        auto server = start();
        token = registerAccount(server->port(), "reads@band.example");
        const HttpAnswer stored = upload(server->port(), token, multipart("Kept", "k.wav", file));
        ASSERT_EQ(stored.status, 200);
        simdjson::dom::parser parser;
        id = std::string(object(parser, stored)["track"]["id"].get_string().value());
        // An upload is half written when the disk fills up and the server is killed.
        const std::string big = fileBytes(8 * kMiB);
        const Multipart body = multipart("Half", "h.wav", big);
        const int fd = sendOnly(server->port(),
                                "POST /cloud/tracks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                    "\r\nContent-Type: " + body.contentType() + "\r\nContent-Length: " +
                                    std::to_string(body.head.size() + big.size() + body.tail.size()) +
                                    "\r\n\r\n" + body.head + big.substr(0, 3 * kMiB + 100));
        // The kept track's two chunks and three of the half-sent one.
        for (int i = 0; i < 100 && count("SELECT COUNT(*) FROM track_chunks") < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(count("SELECT COUNT(*) FROM track_chunks"), 5);
        server->kill();
        ::close(fd);
    }
    // The write-ahead log emptied and the disk filled but for the database's shared-memory index: its
    // clean-up at start cannot be written.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((m_disk / "data" / "parvolane.sqlite3").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    fill();
    std::filesystem::resize_file(m_disk / "filler", std::filesystem::file_size(m_disk / "filler") - 40960);
    auto server = start();
    simdjson::dom::parser parser;
    auto library = object(parser, authed(server->port(), "GET", "/cloud/tracks", token));
    EXPECT_EQ(library["tracks"].get_array().size(), 1u);
    EXPECT_EQ(authed(server->port(), "GET", "/cloud/tracks/" + id + "/download", token).body == file, true);
    // Once there is room again, the unfinished upload is cleared and uploads go through.
    std::filesystem::remove(m_disk / "filler");
    EXPECT_EQ(upload(server->port(), token, multipart("New", "n.wav", fileBytes(kMiB))).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE complete = 0"), 0);
}

} // namespace
} // namespace parvolane::server::test
