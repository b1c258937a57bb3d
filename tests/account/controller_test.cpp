#include <QSignalSpy>

#include <gtest/gtest.h>

#include "account/auth_service.h"
#include "account/backend_base_url.h"
#include "account/cloud_storage_service.h"
#include "library/storage_service.h"
#include "platform/user_folders.h"
#include "scripted_server.h"
#include "state/auth_controller.h"
#include "state/cloud_controller.h"
#include "support/await.h"
#include "support/logged_warnings.h"
#include "support/temp_dir.h"

namespace parvolane::test {
namespace {

const QByteArray kListing =
    R"({"tracks":[{"id":"t1","title":"Cadence","filename":"cadence.wav","sizeBytes":3,"uploadedAt":"2026-12-01T10:00:00Z"}],"usedBytes":3,"quotaBytes":12})";

class ControllerTest : public TempDirTest {
protected:
    void SetUp() override {
        platform::UserFolders::overrideDocuments(path(QStringLiteral("Documents")));
        platform::UserFolders::overrideAppData(path(QStringLiteral("AppData")));
        storage = std::make_unique<StorageService>();
        await(storage->init());
        authService = std::make_unique<AuthService>(baseUrl);
        cloudService = std::make_unique<CloudStorageService>(baseUrl);
        auth = std::make_unique<AuthController>(*authService, *storage);
        cloud = std::make_unique<CloudController>(*cloudService, *auth);
    }
    void TearDown() override {
        platform::UserFolders::overrideDocuments({});
        platform::UserFolders::overrideAppData({});
    }

    void signIn() {
        server.answer(200, R"({"token":"tok"})");
        await(auth->loginAsync(QStringLiteral("drum@example.org"), QStringLiteral("pw"),
                               server.baseUrl().toString()));
    }
    template <typename T> QString failure(QCoro::Task<T> task) {
        try {
            await(std::move(task));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QStringLiteral("(no failure)");
    }

    ScriptedServer server;
    BackendBaseUrl baseUrl;
    std::unique_ptr<StorageService> storage;
    std::unique_ptr<AuthService> authService;
    std::unique_ptr<CloudStorageService> cloudService;
    std::unique_ptr<AuthController> auth;
    std::unique_ptr<CloudController> cloud;
};

TEST_F(ControllerTest, InitWithAnEmptyStoreStaysSignedOutSilently) {
    QSignalSpy changed(auth.get(), &AuthController::changed);
    await(auth->init());
    EXPECT_FALSE(auth->isLoggedIn());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(baseUrl.get().isEmpty());
}

TEST_F(ControllerTest, InitRestoresTheStoredSessionAndServerWithoutARequest) {
    await(storage->saveAuthSession(QStringLiteral("tok"), QStringLiteral("drum@example.org")));
    await(storage->saveBackendBaseUrl(QStringLiteral("https://music.example.org")));
    QSignalSpy changed(auth.get(), &AuthController::changed);
    await(auth->init());
    EXPECT_TRUE(auth->isLoggedIn());
    EXPECT_EQ(auth->token(), QStringLiteral("tok"));
    EXPECT_EQ(auth->emailText(), QStringLiteral("drum@example.org"));
    EXPECT_EQ(auth->backendBaseUrlText(), QStringLiteral("https://music.example.org"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ControllerTest, LoginNotifiesTwiceAndStoresTheSessionWithItsServer) {
    QSignalSpy changed(auth.get(), &AuthController::changed);
    server.answer(200, R"({"token":"tok","email":"ignored@example.org"})");
    await(auth->loginAsync(QStringLiteral("drum@example.org"), QStringLiteral("pw"),
                           server.baseUrl().toString() + QStringLiteral("/")));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(auth->token(), QStringLiteral("tok"));
    EXPECT_EQ(storage->loadAuthToken(), QStringLiteral("tok"));
    EXPECT_EQ(storage->loadAuthEmail(), QStringLiteral("drum@example.org"));
    EXPECT_EQ(storage->loadBackendBaseUrl(), server.baseUrl().toString());
    EXPECT_EQ(baseUrl.get(), server.baseUrl());
}

TEST_F(ControllerTest, ARejectedLoginNotifiesTwiceAndChangesNothing) {
    QSignalSpy changed(auth.get(), &AuthController::changed);
    server.answer(401, R"({"error":"Wrong email or password"})");
    EXPECT_EQ(
        failure(auth->loginAsync(QStringLiteral("a"), QStringLiteral("b"), server.baseUrl().toString())),
        QStringLiteral("Wrong email or password"));
    EXPECT_FALSE(auth->isLoggedIn());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(storage->loadBackendBaseUrl());
    // An address that is not allowed fails before any request, also notified twice.
    EXPECT_TRUE(failure(auth->registerAsync(QStringLiteral("a"), QStringLiteral("b"),
                                            QStringLiteral("http://music.example.org")))
                    .contains(QLatin1String("https://")));
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(ControllerTest, LogoutWithTheServerUnreachableStillSignsOutLocally) {
    signIn();
    QSignalSpy changed(auth.get(), &AuthController::changed);
    baseUrl.set(QUrl(QStringLiteral("http://127.0.0.1:1")));
    await(auth->logoutAsync());
    EXPECT_FALSE(auth->isLoggedIn());
    EXPECT_FALSE(storage->loadAuthToken());
    EXPECT_FALSE(storage->loadAuthEmail());
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ControllerTest, LogoutSendsTheTokenAndIgnoresARefusal) {
    signIn();
    server.answer(500, "<html>oops</html>", "text/html");
    await(auth->logoutAsync());
    EXPECT_EQ(server.requestLine(1), "POST /auth/logout HTTP/1.1");
    EXPECT_EQ(server.header(1, "Authorization"), "Bearer tok");
    EXPECT_FALSE(auth->isLoggedIn());
}

TEST_F(ControllerTest, SignedOutOperationsFailBeforeAnyRequest) {
    EXPECT_EQ(failure(auth->listSessionsAsync()), QStringLiteral("Not logged in"));
    EXPECT_EQ(failure(auth->revokeSessionAsync(QStringLiteral("s"))), QStringLiteral("Not logged in"));
    EXPECT_THROW(await(cloud->deleteCloudTrackAsync(QStringLiteral("t1"))), NotLoggedIn);
    EXPECT_THROW(await(cloud->uploadLocalFileAsync(path(QStringLiteral("x.wav")), QStringLiteral("x"))),
                 NotLoggedIn);
    QSignalSpy changed(cloud.get(), &CloudController::changed);
    await(cloud->refreshAsync());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ControllerTest, CloudStartsWithTheDefaultQuota) {
    EXPECT_TRUE(cloud->tracks().isEmpty());
    EXPECT_EQ(cloud->usedBytes(), 0);
    EXPECT_EQ(cloud->quotaBytes(), 209715200);
    EXPECT_EQ(cloud->usageFraction(), 0.0);
}

TEST_F(ControllerTest, RefreshReplacesTheListAndAFailedOneKeepsIt) {
    signIn();
    QSignalSpy tracks(cloud.get(), &CloudController::tracksChanged);
    QSignalSpy usage(cloud.get(), &CloudController::usageChanged);
    QSignalSpy progress(cloud.get(), &CloudController::progressChanged);
    QSignalSpy stale(cloud.get(), &CloudController::staleReasonChanged);
    server.answer(200, kListing);
    await(cloud->refreshAsync());
    EXPECT_EQ(tracks.count(), 1);
    EXPECT_EQ(usage.count(), 1);
    ASSERT_EQ(cloud->tracks().size(), 1);
    ASSERT_EQ(cloud->trackModel()->rowCount(), 1);
    EXPECT_EQ(cloud->trackModel()->index(0).data(Qt::UserRole).value<CloudTrack>(), cloud->tracks().front());
    EXPECT_EQ(cloud->usageFraction(), 0.25);
    // The same listing again, and a failed one, change nothing that is shown.
    server.answer(200, kListing);
    await(cloud->refreshAsync());
    LoggedWarnings warnings(QStringLiteral("parvolane.cloud"));
    server.answer(500, "");
    await(cloud->refreshAsync());
    EXPECT_EQ(warnings.messages().size(), 1); // kept, but not without a trace
    EXPECT_EQ(tracks.count(), 1);
    EXPECT_EQ(usage.count(), 1);
    EXPECT_EQ(progress.count() + stale.count(), 0);
    EXPECT_EQ(cloud->tracks().size(), 1);
    EXPECT_EQ(cloud->usedBytes(), 3);
    EXPECT_EQ(cloud->quotaBytes(), 12);
}

TEST_F(ControllerTest, UsageFractionIsClampedAndZeroWithoutQuota) {
    signIn();
    server.answer(200, R"({"tracks":[],"usedBytes":50,"quotaBytes":10})");
    await(cloud->refreshAsync());
    EXPECT_EQ(cloud->usageFraction(), 1.0);
    server.answer(200, R"({"tracks":[],"usedBytes":50,"quotaBytes":0})");
    await(cloud->refreshAsync());
    EXPECT_EQ(cloud->usageFraction(), 0.0);
}

TEST_F(ControllerTest, AFailedDeleteIsPassedOnWithoutReloading) {
    signIn();
    server.answer(404, R"({"error":"Track not found"})");
    EXPECT_EQ(failure(cloud->deleteCloudTrackAsync(QStringLiteral("t9"))), QStringLiteral("Track not found"));
    EXPECT_EQ(server.requests().size(), 2);
    server.answer(200, "");
    server.answer(200, kListing);
    await(cloud->deleteCloudTrackAsync(QStringLiteral("t1")));
    EXPECT_EQ(server.requestLine(3), "GET /cloud/tracks HTTP/1.1");
    EXPECT_EQ(cloud->tracks().size(), 1);
}

TEST_F(ControllerTest, UploadShowsItsProgressAndReloads) {
    signIn();
    QFile f(path(QStringLiteral("rep.wav")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(256 * 1024, 'x'));
    f.close();
    QList<QVariantMap> seen;
    QObject::connect(cloud.get(), &CloudController::changed, [&] { seen.append(cloud->progress()); });
    server.answer(
        200,
        R"({"track":{"id":"t1","title":"Rep","filename":"rep.wav","sizeBytes":262144,"uploadedAt":"2026-01-01T00:00:00Z"}})");
    server.answer(200, kListing);
    await(cloud->uploadLocalFileAsync(f.fileName(), QStringLiteral("Rep")));
    ASSERT_GE(seen.size(), 3);
    EXPECT_EQ(seen.first().value(f.fileName()).toDouble(), 0.0);
    bool full = false;
    for (const QVariantMap& p : seen)
        full = full || p.value(f.fileName()).toDouble() == 1.0;
    EXPECT_TRUE(full);
    EXPECT_TRUE(cloud->progress().isEmpty());
    EXPECT_EQ(cloud->tracks().size(), 1);
}

} // namespace
} // namespace parvolane::test
