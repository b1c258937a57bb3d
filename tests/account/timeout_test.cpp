/*
 * Checks that AuthService and CloudStorageService abandon a request with backend::TimeoutError
 * under the shortened limits in kShort. Each test scripts the ScriptedServer's next answer and
 * then awaits one client call, so calls and scripts must alternate in that order. An answer either
 * never comes or sends its headers at once and the rest after a stall. The tests expect uploads to
 * be limited only until the answer's headers arrive, and a download that times out to leave no
 * file.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include "account/auth_service.h"
#include "account/backend_base_url.h"
#include "account/cloud_storage_service.h"
#include "scripted_server.h"
#include "support/await.h"
#include "support/temp_dir.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

// Limits shortened to about a second, with room for a loaded machine, so the rules show without long waits.
const backend::Timeouts kShort{1000ms, 1000ms, 1000ms, 1500ms};

class TimeoutTest : public TempDirTest {
protected:
    // Members are built in declaration order, so server exists before its URL is read here, and
    // auth and cloud are built after baseUrl.
    TimeoutTest() : baseUrl(server.baseUrl()) {}

    // Returns true only for TimeoutError. A completed task gives false, and any other exception
    // propagates and fails the test.
    template <typename T> bool timesOut(QCoro::Task<T> task) {
        try {
            await(std::move(task));
        } catch (const backend::TimeoutError&) {
            return true;
        }
        return false;
    }

    ScriptedServer server;
    BackendBaseUrl baseUrl;
    AuthService auth{baseUrl, kShort};
    CloudStorageService cloud{baseUrl, kShort};
};

// Headers at once, the body only after twice the limit.
ScriptedServer::Answer slowBody(const QByteArray& body, std::chrono::milliseconds stall) {
    // The Content-Length matches the full body, so the answer stays incomplete until the stalled
    // bytes arrive.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    // Head, rest and delay, in the same order as the literal answer in ALateDownloadWritesNothing.
    return {head, body, stall};
}

TEST_F(TimeoutTest, EveryRequestButTheUploadIsLimitedAsAWhole) {
    const QByteArray sessions = R"({"sessions":[]})";
    server.script({.neverAnswer = true});
    EXPECT_TRUE(timesOut(auth.login(QStringLiteral("e"), QStringLiteral("p"))));
    // The headers come at once and only the body is late, so a timeout here means the limit covers
    // the whole request, not just the wait for the first byte.
    server.script(slowBody(sessions, 2 * kShort.session));
    EXPECT_TRUE(timesOut(auth.listSessions(QStringLiteral("t"))));
    server.script(slowBody(R"({"tracks":[],"usedBytes":0,"quotaBytes":1})", 2 * kShort.library));
    EXPECT_TRUE(timesOut(cloud.listTracks(QStringLiteral("t"))));
    server.script({.neverAnswer = true});
    EXPECT_TRUE(timesOut(cloud.deleteTrack(QStringLiteral("t"), QStringLiteral("x"))));
    // Within the limit it succeeds.
    server.script(slowBody(sessions, kShort.session / 20));
    EXPECT_NO_THROW(await(auth.listSessions(QStringLiteral("t"))));
}

TEST_F(TimeoutTest, TheUploadLimitEndsWithTheAnswersHeaders) {
    QFile f(path(QStringLiteral("rep.wav")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("abc");
    f.close();
    const QByteArray answer =
        R"({"track":{"id":"t1","title":"T","filename":"rep.wav","sizeBytes":3,"uploadedAt":"2026-01-01T00:00:00Z"}})";
    // The body stalls for 3000 ms, twice the 1500 ms transfer limit, yet the upload is expected to
    // succeed because its headers came in time.
    server.script(slowBody(answer, 2 * kShort.transfer));
    EXPECT_EQ(await(cloud.upload(QStringLiteral("t"), f.fileName(), QStringLiteral("T"))).id,
              QStringLiteral("t1"));
    server.script({.neverAnswer = true});
    EXPECT_TRUE(timesOut(cloud.upload(QStringLiteral("t"), f.fileName(), QStringLiteral("T"))));
}

TEST_F(TimeoutTest, ALateDownloadWritesNothing) {
    const QString dest = path(QStringLiteral("cloud_downloads/t1_rep.wav"));
    // Content-Length 10 is "half-" (5 bytes) now plus "done!" (5 bytes) after 3000 ms.
    server.script({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhalf-", "done!",
                   2 * kShort.transfer});
    EXPECT_TRUE(timesOut(cloud.download(QStringLiteral("t"), dest, QStringLiteral("t1"))));
    // The rest arrives after the limit; nothing may be written from it.
    QElapsedTimer wait;
    wait.start();
    // Keeps the event loop running past the stall, so the late bytes are delivered if anything
    // still listens for them.
    while (wait.elapsed() < 2 * kShort.transfer.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(QFile::exists(dest));
    // Hidden entries are listed too, so even a hidden partial file fails the test.
    EXPECT_TRUE(
        QDir(path(QStringLiteral("cloud_downloads"))).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

} // namespace
} // namespace parvolane::test
