// The cloud library: upload, list, download, delete; quota under concurrency; uploads cut off midway.
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_fixture.h"

namespace parvolane::server::test {
namespace {

using Tracks = ServerTest;
// The row counts below imply one track_chunks row per full MiB: a 15 MiB file leaves 15 rows, and
// 3 MiB + 4096 bytes sent leave 3.
constexpr std::size_t kMiB = 1024 * 1024;

TEST_P(Tracks, UploadListDownloadDelete) {
    auto server = startServer();
    const auto port = server->port();
    // A second account checks that one account can neither see nor touch the other's tracks.
    const std::string token = registerAccount(port, "tuba@band.example");
    const std::string other = registerAccount(port, "flute@band.example");
    // Listed once before anything is stored: later listings must not be that one.
    EXPECT_EQ(authed(port, "GET", "/cloud/tracks", token).body,
              R"({"tracks":[],"usedBytes":0,"quotaBytes":209715200})");

    // More than two chunks, and one empty file.
    const std::string first = fileBytes(2 * kMiB + 12345, 7);
    // The filename part is a Windows path; only its last component, "cadence 1.mp3", is stored.
    HttpAnswer a =
        upload(port, token, multipart("Cadence — 128", "C:\\Music\\drill set\\cadence 1.mp3", first));
    ASSERT_EQ(a.status, 200) << a.body;
    simdjson::dom::parser parser;
    auto track = object(parser, a)["track"].get_object().value();
    const std::string id(track["id"].get_string().value());
    EXPECT_EQ(track["title"].get_string().value(), "Cadence — 128");
    EXPECT_EQ(track["filename"].get_string().value(), "cadence 1.mp3");
    EXPECT_EQ(track["sizeBytes"].get_int64().value(), static_cast<std::int64_t>(first.size()));
    // 24 characters is an ISO UTC time with milliseconds, as in 1970-01-01T00:00:00.000Z.
    EXPECT_EQ(track["uploadedAt"].get_string().value().size(), 24u);
    HttpAnswer b = upload(port, token, multipart("Empty", "empty.wav", ""));
    ASSERT_EQ(b.status, 200) << b.body;

    HttpAnswer list = authed(port, "GET", "/cloud/tracks", token);
    ASSERT_EQ(list.status, 200);
    simdjson::dom::parser listParser;
    auto library = object(listParser, list);
    auto tracks = library["tracks"].get_array().value();
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks.at(0)["id"].get_string().value(), id); // upload order
    EXPECT_EQ(tracks.at(1)["sizeBytes"].get_int64().value(), 0);
    // usedBytes equals the first file alone because the empty one adds 0; the 200 MiB quota is the
    // 209715200 of the empty listing above.
    EXPECT_EQ(library["usedBytes"].get_int64().value(), static_cast<std::int64_t>(first.size()));
    EXPECT_EQ(library["quotaBytes"].get_int64().value(), 200 * static_cast<std::int64_t>(kMiB));

    HttpAnswer download = authed(port, "GET", "/cloud/tracks/" + id + "/download", token);
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(download.headers["content-length"], std::to_string(first.size()));
    // EXPECT_TRUE keeps a failure from printing two megabytes of body.
    EXPECT_TRUE(download.body == first) << "the downloaded bytes differ";

    // Another account: the same id answers 404 as an unknown one does, and its library is empty.
    HttpAnswer foreign = authed(port, "GET", "/cloud/tracks/" + id + "/download", other);
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(errorOf(foreign), "That cloud track does not exist.");
    EXPECT_EQ(authed(port, "DELETE", "/cloud/tracks/" + id, other).status, 404);
    HttpAnswer otherList = authed(port, "GET", "/cloud/tracks", other);
    EXPECT_EQ(otherList.body, R"({"tracks":[],"usedBytes":0,"quotaBytes":209715200})");

    EXPECT_EQ(authed(port, "DELETE", "/cloud/tracks/" + id, token).status, 200);
    // A second delete of the same id answers 404, not another success.
    EXPECT_EQ(authed(port, "DELETE", "/cloud/tracks/" + id, token).status, 404);
    EXPECT_EQ(authed(port, "GET", "/cloud/tracks/" + id + "/download", token).status, 404);
    simdjson::dom::parser afterParser;
    EXPECT_EQ(
        object(afterParser, authed(port, "GET", "/cloud/tracks", token))["usedBytes"].get_int64().value(), 0);
    // Deleting the only non-empty track removes every chunk row, so the empty file has none.
    EXPECT_EQ(countRows("track_chunks"), 0);
}

TEST_P(Tracks, QuotaHoldsUnderConcurrentUploads) {
    // Four server threads, so several of the uploads are handled at once.
    auto server = startServer({"--threads", "4"});
    const auto port = server->port();
    const std::string token = registerAccount(port, "quota@band.example");
    const std::string file = fileBytes(15 * kMiB);
    const Multipart body = multipart("Rep", "rep.wav", file);
    std::vector<std::future<HttpAnswer>> uploads;
    for (int i = 0; i < 20; ++i)
        uploads.push_back(std::async(std::launch::async, [&] { return upload(port, token, body); }));
    int stored = 0, refused = 0;
    for (auto& u : uploads) {
        const HttpAnswer a = u.get();
        if (a.status == 200) ++stored;
        if (a.status == 413) {
            ++refused;
            EXPECT_EQ(errorOf(a), "Not enough cloud storage left for this file.");
        }
    }
    // With the 200 MiB quota, 13 files of 15 MiB use 195 MiB and a 14th would need 210. So exactly
    // 13 succeed and the other 7 get 413, in whatever order they finish.
    EXPECT_EQ(stored, 13);
    EXPECT_EQ(refused, 7);
    simdjson::dom::parser parser;
    auto library = object(parser, authed(port, "GET", "/cloud/tracks", token));
    EXPECT_EQ(library["tracks"].get_array().value().size(), 13u);
    EXPECT_EQ(library["usedBytes"].get_int64().value(), 13 * static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(countRows("tracks"), 13);
    // Refused uploads leave no rows: 13 tracks of 15 chunks each.
    EXPECT_EQ(countRows("track_chunks"), 13 * 15);
}

TEST_P(Tracks, UploadsCutOffMidwayLeaveNothing) {
    const std::string file = fileBytes(6 * kMiB);
    const Multipart body = multipart("Half", "half.wav", file);
    // Content-Length declares the whole body, so the server keeps waiting for the rest. The header
    // stops at "Bearer " because the token exists only once the server has started.
    const std::string request =
        "POST /cloud/tracks HTTP/1.1\r\nHost: x\r\nContent-Type: " + body.contentType() +
        "\r\nContent-Length: " + std::to_string(body.head.size() + file.size() + body.tail.size()) +
        "\r\nAuthorization: Bearer ";
    // Three full MiB and 4096 bytes more are enough for three stored chunks but not a fourth.
    const std::string half = body.head + file.substr(0, 3 * kMiB + 4096);
    std::string token;
    {
        auto server = startServer();
        token = registerAccount(server->port(), "cut@band.example");
        // The client goes away after half the body.
        const int gone = sendOnly(server->port(), request + token + "\r\n\r\n" + half);
        // Polls for up to 100 × 50 ms = 5 s for the chunks to land.
        for (int i = 0; i < 100 && countRows("track_chunks") < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(countRows("track_chunks"), 3);
        ::close(gone);
        for (int i = 0; i < 100 && countRows("tracks") > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(countRows("track_chunks"), 0);
        EXPECT_EQ(countRows("tracks"), 0);

        // The server is killed while half a body is stored.
        const int cut = sendOnly(server->port(), request + token + "\r\n\r\n" + half);
        for (int i = 0; i < 100 && countRows("track_chunks") < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(countRows("track_chunks"), 3);
        // While the body is still arriving, the track already has its row.
        EXPECT_EQ(countRows("tracks"), 1);
        server->kill();
        ::close(cut);
    }
    // A new server starts after the kill and the earlier token still works; the half-stored upload
    // must be gone from the library and from both tables.
    auto server = startServer();
    simdjson::dom::parser parser;
    auto library = object(parser, authed(server->port(), "GET", "/cloud/tracks", token));
    EXPECT_EQ(library["tracks"].get_array().value().size(), 0u);
    EXPECT_EQ(library["usedBytes"].get_int64().value(), 0);
    EXPECT_EQ(countRows("track_chunks"), 0);
    EXPECT_EQ(countRows("tracks"), 0);
}

// An upload sent with Transfer-Encoding: chunked, so without a declared length, in pieces of 256 KiB.
HttpAnswer uploadWithoutLength(std::uint16_t port, const std::string& token, const std::string& title,
                               const std::string& file) {
    // The file is named after the title, e.g. "Fits.wav".
    const Multipart body = multipart(title, title + ".wav", file);
    std::string bytes =
        "POST /cloud/tracks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: " + body.contentType() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string whole = body.head + file + body.tail;
    // Each piece is framed by its size in hex, so a full 256 KiB piece starts with "40000\r\n",
    // and only the last piece may be shorter.
    for (std::size_t at = 0; at < whole.size(); at += 256 * 1024) {
        const std::string piece = whole.substr(at, 256 * 1024);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        bytes += size + piece + "\r\n";
    }
    // A zero-size piece ends a chunked body.
    bytes += "0\r\n\r\n";
    return sendRaw(port, bytes);
}

TEST_P(Tracks, AnUploadWithoutLengthIsCutOffWhenItOutgrowsTheQuota) {
    // With a 3 MiB quota and a 12 MiB body, the refusal must come with nothing stored.
    auto server = startServer({"--quota-bytes", std::to_string(3 * kMiB)});
    const std::string token = registerAccount(server->port(), "chunked@band.example");
    // Far beyond the quota: the rest of the body is read and dropped so that the client gets its answer.
    const HttpAnswer refused = uploadWithoutLength(server->port(), token, "Chunked", fileBytes(12 * kMiB));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(errorOf(refused), "Not enough cloud storage left for this file.");
    EXPECT_EQ(countRows("tracks"), 0);
    EXPECT_EQ(countRows("track_chunks"), 0);

    // A file that fits goes through the same way.
    const std::string small = fileBytes(2 * kMiB + 5);
    // sizeBytes must equal the file's own length, 2 MiB + 5, not the length of the multipart body.
    const HttpAnswer stored = uploadWithoutLength(server->port(), token, "Fits", small);
    ASSERT_EQ(stored.status, 200) << stored.body;
    simdjson::dom::parser parser;
    EXPECT_EQ(object(parser, stored)["track"]["sizeBytes"].get_int64().value(),
              static_cast<std::int64_t>(small.size()));
}

TEST_P(Tracks, AReservationPartlyGrantedIsNotOverrun) {
    // The reservation runs a chunk ahead; at 3 MiB only half of the next chunk fits, so the fourth MiB must
    // ask again and be refused.
    auto server = startServer({"--quota-bytes", std::to_string(3 * kMiB + kMiB / 2)});
    const std::string token = registerAccount(server->port(), "ahead@band.example");
    const HttpAnswer refused = uploadWithoutLength(server->port(), token, "Over", fileBytes(4 * kMiB));
    EXPECT_EQ(refused.status, 413) << refused.body;
    EXPECT_EQ(countRows("tracks"), 0);
}

// Every Tracks test runs once per backend, SQLite and PostgreSQL, named by backendName.
INSTANTIATE_TEST_SUITE_P(, Tracks, ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

} // namespace
} // namespace parvolane::server::test
