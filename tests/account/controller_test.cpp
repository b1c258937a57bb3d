/*
 * Exercises AuthController and CloudController against a ScriptedServer, which answers requests in
 * the order its answers were queued, with a StorageService kept in a temporary user folder. SetUp
 * builds the services and controllers fresh for each test, and all of them share one
 * BackendBaseUrl; a sign-in sets it from the address it is given, so later requests go to the
 * scripted server. The tests count change signals, read what reached storage, check which requests
 * were sent and in what order, and compare failure texts. Asynchronous calls are run to completion
 * with await, and failure() turns a thrown exception into its message.
 */
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "account/auth_service.h"
#include "account/backend_base_url.h"
#include "account/cloud_storage_service.h"
#include "library/storage_service.h"
#include "scripted_server.h"
#include "state/auth_controller.h"
#include "state/cloud_controller.h"
#include "support/await.h"
#include "support/logged_warnings.h"
#include "support/temp_dir.h"
#include "support/user_folders_override.h"

namespace parvolane::test {
namespace {

// One 3-byte track against a 12-byte quota, so after a refresh with it usageFraction reads 3 / 12
// = 0.25.
const QByteArray kListing =
    R"({"tracks":[{"id":"t1","title":"Cadence","filename":"cadence.wav","sizeBytes":3,"uploadedAt":"2026-12-01T10:00:00Z"}],"usedBytes":3,"quotaBytes":12})";

class ControllerTest : public TempDirTest {
protected:
    // Points the documents and app-data folders into this test's temporary directory, so the
    // storage that is read and written belongs to this test alone.
    UserFoldersOverride folders{path(QStringLiteral("Documents")), path(QStringLiteral("AppData"))};

    // The order follows the references: each controller holds references to services and storage,
    // and the cloud controller holds one to the auth controller, so each must exist before what
    // uses it. Storage is initialised before anything reads it.
    void SetUp() override {
        storage = std::make_unique<StorageService>();
        await(storage->init());
        authService = std::make_unique<AuthService>(baseUrl);
        cloudService = std::make_unique<CloudStorageService>(baseUrl);
        auth = std::make_unique<AuthController>(*authService, *storage);
        cloud = std::make_unique<CloudController>(*cloudService, *auth);
    }

    // Queues one successful login answer and signs in against the scripted server. This uses
    // request 0, so tests that call it count their own requests from 1.
    void signIn() {
        server.answer(200, R"({"token":"tok"})");
        await(auth->loginAsync(QStringLiteral("drum@example.org"), QStringLiteral("pw"),
                               server.baseUrl().toString()));
    }
    // Returns the message of the exception the task ends with, or a marker text when it completes,
    // so an unexpected success fails the comparison with a readable value.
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
    // Members are destroyed in reverse order, so the controllers go before the services and
    // storage they refer to, and the server outlives them all.
    std::unique_ptr<StorageService> storage;
    std::unique_ptr<AuthService> authService;
    std::unique_ptr<CloudStorageService> cloudService;
    std::unique_ptr<AuthController> auth;
    std::unique_ptr<CloudController> cloud;
};

// An empty store holds no session, so init changes nothing, emits nothing and leaves the base URL
// unset.
TEST_F(ControllerTest, InitWithAnEmptyStoreStaysSignedOutSilently) {
    QSignalSpy changed(auth.get(), &AuthController::changed);
    await(auth->init());
    EXPECT_FALSE(auth->isLoggedIn());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(baseUrl.get().isEmpty());
}

// Token, email and server all come from storage, with a single change signal and no request to the
// server.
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

// A login gives two change notifications. The email in the answer is ignored in favour of the
// typed one, and the trailing slash on the address is dropped before the address is stored and set
// as the base URL.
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

// A 401 with an error field rethrows that text. The server address is not stored, because only a
// successful login stores it.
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
    // A plain http address elsewhere than loopback is refused before sending, so the request count
    // stays at the single login.
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(server.requests().size(), 1);
}

// Nothing listens on port 1 of loopback, so the logout request fails; the session and the stored
// token and email are still cleared, with one notification.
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

// Request 0 is the sign-in, so the logout is request 1. Its 500 answer with an HTML body is not
// raised to the caller.
TEST_F(ControllerTest, LogoutSendsTheTokenAndIgnoresARefusal) {
    signIn();
    server.answer(500, "<html>oops</html>", "text/html");
    await(auth->logoutAsync());
    EXPECT_EQ(server.requestLine(1), "POST /auth/logout HTTP/1.1");
    EXPECT_EQ(server.header(1, "Authorization"), "Bearer tok");
    EXPECT_FALSE(auth->isLoggedIn());
}

// Without a token the auth calls fail with a fixed text and the cloud calls throw NotLoggedIn. A
// refresh does nothing and emits nothing, and the server sees no request.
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

// 209715200 bytes is 200 × 1024 × 1024; with nothing used the fraction is 0.
TEST_F(ControllerTest, CloudStartsWithTheDefaultQuota) {
    EXPECT_TRUE(cloud->tracks().isEmpty());
    EXPECT_EQ(cloud->usedBytes(), 0);
    EXPECT_EQ(cloud->quotaBytes(), 209715200);
    EXPECT_EQ(cloud->usageFraction(), 0.0);
}

// A listing sets the list, the model's single row and the usage at once: 3 used of 12 gives 0.25.
// The later calls must leave every spy where it is.
TEST_F(ControllerTest, RefreshReplacesTheListAndAFailedOneKeepsIt) {
    signIn();
    QSignalSpy tracks(cloud.get(), &CloudController::tracksChanged);
    QSignalSpy usage(cloud.get(), &CloudController::usageChanged);
    QSignalSpy progress(cloud.get(), &CloudController::transfersChanged);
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
    // Made after the repeated listing, so only the failed refresh's warning is counted.
    LoggedWarnings warnings(QStringLiteral("parvolane.cloud"));
    server.answer(500, "");
    await(cloud->refreshAsync());
    EXPECT_EQ(warnings.messages().size(), 1); // kept, but not without a trace
    EXPECT_EQ(tracks.count(), 1);
    EXPECT_EQ(usage.count(), 1);
    // A refresh touches neither the transfer list nor the stale reason.
    EXPECT_EQ(progress.count() + stale.count(), 0);
    EXPECT_EQ(cloud->tracks().size(), 1);
    EXPECT_EQ(cloud->usedBytes(), 3);
    EXPECT_EQ(cloud->quotaBytes(), 12);
}

// 50 used of 10 would give 5.0 and is clamped to 1.0; a zero quota gives 0 instead of dividing by
// zero.
TEST_F(ControllerTest, UsageFractionIsClampedAndZeroWithoutQuota) {
    signIn();
    server.answer(200, R"({"tracks":[],"usedBytes":50,"quotaBytes":10})");
    await(cloud->refreshAsync());
    EXPECT_EQ(cloud->usageFraction(), 1.0);
    server.answer(200, R"({"tracks":[],"usedBytes":50,"quotaBytes":0})");
    await(cloud->refreshAsync());
    EXPECT_EQ(cloud->usageFraction(), 0.0);
}

// The 404 text is rethrown and no listing follows it: two requests in all, the sign-in and the
// delete. A successful delete is followed by a listing at request 3.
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

// Each transfer row as "title direction fraction".
QStringList transferRows(const QAbstractListModel& model) {
    // The fraction goes through its own arg() call as a double, so 0 and 1 print as "0" and "1".
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex i = model.index(row, 0);
        rows << QStringLiteral("%1 %2 %3")
                    .arg(i.data(TransferListModel::TitleRole).toString(),
                         i.data(TransferListModel::DirectionRole).toString())
                    .arg(i.data(TransferListModel::FractionRole).toDouble());
    }
    return rows;
}

TEST_F(ControllerTest, UploadShowsItsProgressUnderItsTitleAndReloads) {
    signIn();
    // 256 KiB of filler, written and closed before the upload starts so the whole file is on disk.
    QFile f(path(QStringLiteral("rep.wav")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(256 * 1024, 'x'));
    f.close();
    QList<QStringList> seen;
    // Takes a snapshot of the rows at every transfersChanged signal, so each intermediate state
    // can be checked afterwards.
    QObject::connect(cloud.get(), &CloudController::transfersChanged,
                     [&] { seen.append(transferRows(*cloud->transfers())); });
    server.answer(
        200,
        R"({"track":{"id":"t1","title":"Rep","filename":"rep.wav","sizeBytes":262144,"uploadedAt":"2026-01-01T00:00:00Z"}})");
    server.answer(200, kListing);
    await(cloud->uploadLocalFileAsync(f.fileName(), QStringLiteral("Rep")));
    // Only the first row at fraction 0, some row at 1 and the empty list at the end are checked,
    // because the number of steps in between is not fixed.
    ASSERT_GE(seen.size(), 3);
    EXPECT_EQ(seen.first(), QStringList{"Rep upload 0"});
    EXPECT_TRUE(seen.contains(QStringList{"Rep upload 1"}));
    EXPECT_TRUE(seen.last().isEmpty());
    EXPECT_TRUE(cloud->downloads().isEmpty()) << "an upload is no download";
    EXPECT_EQ(cloud->tracks().size(), 1);
}

TEST_F(ControllerTest, TheDevicesLoadedKeepTheirListAcrossAFailureUntilSignOut) {
    signIn();
    QSignalSpy changes(auth.get(), &AuthController::sessionsChanged);
    // State is "loaded [error] rows". A failure before any load gives an error but no rows. A
    // success sets loaded, adds one row and clears the error. A later failure keeps the row and
    // loaded but sets the error again. Sign-out clears everything.
    const auto state = [&] {
        return QStringLiteral("%1 [%2] %3")
            .arg(auth->sessionsLoaded())
            .arg(auth->sessionsError())
            .arg(auth->sessionModel()->rowCount());
    };
    EXPECT_EQ(state(), "0 [] 0");
    server.answer(500, R"({"error":"The database is resting"})");
    await(auth->loadSessionsAsync());
    EXPECT_EQ(state(), "0 [The database is resting] 0");
    server.answer(
        200,
        R"({"sessions":[{"id":"s1","deviceName":"Snare laptop","createdAt":"2026-12-01T10:00:00Z","lastSeenAt":"2026-12-15T20:43:15Z"}]})");
    await(auth->loadSessionsAsync());
    EXPECT_EQ(state(), "1 [] 1");
    server.answer(500, R"({"error":"The database is resting"})");
    await(auth->loadSessionsAsync());
    EXPECT_EQ(state(), "1 [The database is resting] 1");
    // One sessionsChanged signal for each of the three loads, failed or not.
    EXPECT_EQ(changes.count(), 3);
    server.answer(200, "");
    await(auth->logoutAsync());
    EXPECT_EQ(state(), "0 [] 0");
}

// A reload lists the tracks, then the devices; a second one asked meanwhile adds no requests.
TEST_F(ControllerTest, AReloadListsTracksThenDevicesOnceAtATime) {
    signIn();
    server.answer(200, kListing);
    server.answer(200, R"({"sessions":[]})");
    QSignalSpy reloading(cloud.get(), &CloudController::reloadingChanged);
    // Started but not awaited, so reloading is already true when the second call arrives. The
    // second call adds no requests, and the flag changes only twice, on and off.
    QCoro::Task<> first = cloud->reloadAsync();
    EXPECT_TRUE(cloud->reloading());
    await(cloud->reloadAsync());
    await(std::move(first));
    EXPECT_FALSE(cloud->reloading());
    EXPECT_EQ(reloading.count(), 2);
    // Sign-in, tracks, then sessions.
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.requestLine(1), "GET /cloud/tracks HTTP/1.1");
    EXPECT_EQ(server.requestLine(2), "GET /auth/sessions HTTP/1.1");
    EXPECT_TRUE(auth->sessionsLoaded());
}

// Signing another device out loads the devices again; a refusal loads nothing.
TEST_F(ControllerTest, SigningADeviceOutReloadsTheDevicesOnlyOnSuccess) {
    signIn();
    server.answer(500, R"({"error":"The database is resting"})");
    // signOutDevice returns no task, so the checks wait, up to 10 seconds, for the revoke to reach
    // the server. After the refusal no sessions request follows, which leaves the count at 2.
    auth->signOutDevice(QStringLiteral("s2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 2; }, 10000));
    server.answer(200, "");
    server.answer(200, R"({"sessions":[]})");
    auth->signOutDevice(QStringLiteral("s2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return auth->sessionsLoaded(); }, 10000));
    ASSERT_EQ(server.requests().size(), 4);
    // The second revoke is request 2, and the sessions reload that follows it is request 3.
    EXPECT_EQ(server.requestLine(2), "POST /auth/sessions/s2/revoke HTTP/1.1");
    EXPECT_EQ(server.requestLine(3), "GET /auth/sessions HTTP/1.1");
    EXPECT_EQ(auth->sessionsError(), "");
}

// The account form: its checks, its failure kept for the page, success told to the form of its kind.
TEST_F(ControllerTest, TheAccountFormChecksNewPasswordsAndKeepsTheFailure) {
    // The length is checked before equality, so a 7-character pair fails on length even though it
    // matches. Eight accented characters pass, just as eight ASCII ones do.
    const struct {
        const char* password;
        const char* confirmation;
        const char* problem;
    } checks[] = {
        {"", "", "Password must be at least 8 characters."},
        {"drumlin", "drumlin", "Password must be at least 8 characters."},
        {"drumline", "drumlinE", "Passwords don't match."},
        {"drumline", "drumline", ""},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", ""},
    };
    for (const auto& c : checks)
        EXPECT_EQ(
            AuthController::passwordProblem(QString::fromUtf8(c.password), QString::fromUtf8(c.confirmation)),
            QString::fromUtf8(c.problem))
            << c.password;

    QSignalSpy signedIn(auth.get(), &AuthController::signedIn);
    // A short password is refused on the spot, with the text kept in signInError for the page.
    auth->submitRegistration(QStringLiteral("a@band.test"), QStringLiteral("short"), QStringLiteral("short"),
                             server.baseUrl().toString());
    EXPECT_EQ(auth->signInError(), "Password must be at least 8 characters.");
    EXPECT_TRUE(server.requests().isEmpty()) << "nothing is sent";

    server.answer(401, R"({"error":"Wrong email or password"})");
    // submitLogin only starts the request: signingIn is already true and the previous failure is
    // cleared before any answer comes back.
    auth->submitLogin(QStringLiteral("a@band.test"), QStringLiteral("pw"), server.baseUrl().toString());
    EXPECT_TRUE(auth->signingIn());
    EXPECT_EQ(auth->signInError(), "") << "a new request clears the last failure";
    // A real event loop: the keychain's answers do not come through processEvents().
    QSignalSpy ended(auth.get(), &AuthController::signInChanged);
    ASSERT_TRUE(ended.wait(10000));
    // The server's text is kept, and signedIn is not emitted for a failure.
    EXPECT_EQ(auth->signInError(), "Wrong email or password");
    EXPECT_EQ(signedIn.count(), 0);
    auth->clearSignInError();
    EXPECT_EQ(auth->signInError(), "");

    server.answer(200, R"({"token":"tok"})");
    // The email and address are trimmed of surrounding whitespace, but the password is sent as
    // typed, trailing space included, as the body of the last request shows.
    auth->submitRegistration(QStringLiteral("  drum@example.org \t"), QStringLiteral("drumline "),
                             QStringLiteral("drumline "), QStringLiteral(" ") + server.baseUrl().toString());
    ended.clear();
    ASSERT_TRUE(ended.wait(10000));
    EXPECT_EQ(auth->signInError(), "");
    ASSERT_EQ(signedIn.count(), 1);
    // A successful registration emits signedIn once, with true as its argument.
    EXPECT_EQ(signedIn[0][0].toBool(), true);
    EXPECT_EQ(auth->emailText(), "drum@example.org");
    EXPECT_TRUE(server.requests().last().contains(R"("password":"drumline ")"))
        << server.requests().last().toStdString();
}

} // namespace
} // namespace parvolane::test
