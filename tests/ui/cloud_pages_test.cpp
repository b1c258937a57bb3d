// The account pages driven in the window offscreen: the settings page's account row, the cloud page, the
// login and registration pages. Over the real controllers and stores and a real parvolane-server; a held
// responder stands in for the server where a test needs the state between a request and its answer.
#include <QEventLoop>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "analysis/beat_analysis_service.h"
#include "app.h"
#include "backend_server.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "platform/user_folders.h"
#include "playback/audio_engine.h"
#include "quick_items.h"
#include "session_bus.h"
#include "state/beat_counter.h"
#include "state/display_settings.h"
#include "state/library_controller.h"
#include "state/player_controller.h"
#include "state/practice_controller.h"
#include "support/account_objects.h"
#include "support/await.h"
#include "support/click_track.h"
#include "support/qt_print.h"
#include "support/temp_dir.h"
#include "support/test_player.h"
#include "support/virtual_time.h"
#include "support/window_fixture.h"

namespace parvolane::test {
namespace {

class CloudPagesTest : public WindowFixture {
protected:
    static void SetUpTestSuite() {
        // The token goes into a real keychain on a bus of this test program's own.
        PrivateSessionBus::get().startKeyring();
        serverData = std::make_unique<QTemporaryDir>();
        server = std::make_unique<BackendServer>(serverData->path());
    }
    static void TearDownTestSuite() {
        server.reset();
        serverData.reset();
    }

    void start() {
        startWindow();
        ASSERT_NE(window, nullptr);
        window->resize(480, 900);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        settle();
    }

    // A fresh account on the test server, made from another device.
    static QString newAccount(const QString& password = QStringLiteral("drumline1")) {
        static int number = 0;
        const QString email = QStringLiteral("player%1@band.test").arg(++number);
        BackendBaseUrl url;
        AuthService other(url);
        await(other.registerAccount(email, password, QUrl(server->url())));
        return email;
    }

    void settle() {
        VirtualTime::drainEvents();
        QCoreApplication::processEvents();
        if (window) window->grabWindow();
    }

    // Waits for a network answer or a page change, then lays the window out again. Runs a real event loop:
    // the keychain's answers do not come through QTest::qWaitFor's processEvents().
    bool waitFor(const std::function<bool()>& done, int ms = 20000) {
        settle();
        if (done()) return true;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            settle();
            if (done()) loop.quit();
        });
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        poll.start(20);
        loop.exec();
        settle();
        return done();
    }

    // Looks in the page on top of the window (and the popups above it) unless told where.
    QQuickItem* find(const QString& name, QQuickItem* under = nullptr) const {
        if (under) return findItem(under, name);
        if (QQuickItem* found = findItem(topPage(), name)) return found;
        return findItem(window->contentItem(), name);
    }
    QQuickItem* item(const QString& name, QQuickItem* under = nullptr) const {
        QQuickItem* found = find(name, under);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    QString text(const QString& name, QQuickItem* under = nullptr) const {
        QQuickItem* found = item(name, under);
        return found ? found->property("text").toString() : QString();
    }
    bool shown(const QString& name, QQuickItem* under = nullptr) const {
        QQuickItem* found = find(name, under);
        return found && found->isVisible();
    }
    QQuickItem* stack() const { return findItem(window->contentItem(), QStringLiteral("pageStack")); }
    int depth() const { return stack()->property("depth").toInt(); }
    QQuickItem* topPage() const { return stack()->property("currentItem").value<QQuickItem*>(); }
    QObject* popup(const char* name) const { return topPage()->findChild<QObject*>(QString::fromUtf8(name)); }
    // Cards of a repeated kind ("cloudTrack", "device") on the top page, in order.
    QList<QQuickItem*> cards(const QString& prefix) const {
        QList<QQuickItem*> out;
        while (QQuickItem* card = findItem(topPage(), prefix + QString::number(out.size())))
            out.append(card);
        return out;
    }
    // The notice shown and those waiting their turn.
    QStringList notices() const {
        QStringList out;
        const QString current =
            findItem(window->contentItem(), QStringLiteral("noticeText"))->property("text").toString();
        if (!current.isEmpty()) out.append(current);
        for (const QVariant& v : window->property("pendingNotices").toList())
            out.append(v.toString());
        return out;
    }

    void click(QQuickItem* target) {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible());
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        settle();
    }
    void click(const QString& name) { click(item(name)); }
    // Clicks and waits until the page stack has `expectedDepth` pages and stands still.
    void navigate(const QString& name, int expectedDepth) {
        click(name);
        ASSERT_TRUE(waitFor([&] { return depth() == expectedDepth && !stack()->property("busy").toBool(); }))
            << name.toStdString() << " left " << depth() << " pages";
    }
    void type(const QString& field, const QString& value) {
        QQuickItem* input = item(QStringLiteral("input"), item(field));
        ASSERT_NE(input, nullptr);
        input->setProperty("text", value);
    }
    QString typed(const QString& field) const {
        return item(QStringLiteral("input"), item(field))->property("text").toString();
    }
    // Focuses a field and presses Enter in it.
    void enterIn(const QString& field) {
        QQuickItem* input = item(QStringLiteral("input"), item(field));
        input->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_Return);
        settle();
    }

    void openCloudPage() {
        click(QStringLiteral("nav2"));
        navigate(QStringLiteral("accountRow"), 2);
    }

    // The failure's text of a task, or "" when it succeeds.
    template <typename T> static QString failure(QCoro::Task<T> task) {
        try {
            await(std::move(task));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

    // Signs this device in through its controller.
    void signIn(const QString& email, const QString& url = server->url()) {
        await(account->auth.loginAsync(email, QStringLiteral("drumline1"), url));
    }

    QString audioFile(const QString& name) {
        ClickTrack click;
        click.seconds = 3.0;
        click.sampleRate = 22050;
        click.channels = 1;
        for (double t = 0.1; t < click.seconds; t += 0.5)
            click.clickTimes.push_back(t);
        const QString file = path(name);
        writeClickTrack(file, click);
        return file;
    }

    static inline std::unique_ptr<QTemporaryDir> serverData;
    static inline std::unique_ptr<BackendServer> server;
};

TEST_F(CloudPagesTest, TheAccountRowLeadsThroughTheLoginToTheSignedInPage) {
    // A password that ends in a blank: it must reach the server as typed.
    const QString email = newAccount(QStringLiteral("snare drum "));
    start();
    click(QStringLiteral("nav2"));
    EXPECT_EQ(text(QStringLiteral("accountTitle")), "Not signed in");
    EXPECT_EQ(item(QStringLiteral("accountIcon"))->property("name").toString(), "cloud");
    EXPECT_EQ(item(QStringLiteral("accountIcon"))->property("color").value<QColor>(),
              QColor::fromRgbF(1, 1, 1, 0.54));

    navigate(QStringLiteral("accountRow"), 2);
    EXPECT_TRUE(shown(QStringLiteral("signedOutView")));
    EXPECT_FALSE(shown(QStringLiteral("signedInView")));
    EXPECT_FALSE(shown(QStringLiteral("refreshButton")));

    navigate(QStringLiteral("loginButton"), 3);
    EXPECT_EQ(typed(QStringLiteral("serverField")), "") << "no server stored yet";
    EXPECT_FALSE(shown(QStringLiteral("errorText")));
    type(QStringLiteral("serverField"), server->url());
    type(QStringLiteral("emailField"), QStringLiteral("  ") + email + QStringLiteral(" \t"));
    type(QStringLiteral("passwordField"), QStringLiteral("snare drum "));
    enterIn(QStringLiteral("passwordField"));

    // The login page closes; the cloud page reloads and shows both devices of the account.
    ASSERT_TRUE(waitFor([&] { return depth() == 2 && cards(QStringLiteral("device")).size() == 2; }))
        << depth() << " pages; busy " << topPage()->property("busy").toBool() << " signed in "
        << account->auth.isLoggedIn()
        << (depth() == 3 ? text(QStringLiteral("errorText")).toStdString() : "");
    EXPECT_EQ(account->auth.emailText(), email);
    EXPECT_TRUE(shown(QStringLiteral("signedInView")));
    EXPECT_TRUE(shown(QStringLiteral("refreshButton")));
    EXPECT_EQ(text(QStringLiteral("signedInAs")), "Signed in as " + email);
    // Named for the machine, active today in local time; only this device is marked, and it has no
    // sign-out of its own (the button below is for it).
    const QRegularExpression lastActive(QStringLiteral(R"(^Last active (Today|Yesterday) \d\d:\d\d$)"));
    int marked = 0;
    for (QQuickItem* device : cards(QStringLiteral("device"))) {
        EXPECT_EQ(text(QStringLiteral("deviceName"), device), "Parvolane on " + QSysInfo::machineHostName());
        EXPECT_TRUE(lastActive.match(text(QStringLiteral("lastActive"), device)).hasMatch())
            << text(QStringLiteral("lastActive"), device).toStdString();
        const bool current = shown(QStringLiteral("thisDevice"), device);
        marked += current;
        EXPECT_NE(current, shown(QStringLiteral("revokeButton"), device));
    }
    EXPECT_EQ(marked, 1);

    // Back on the settings page, the row names the account under the gold cloud.
    navigate(QStringLiteral("backButton"), 1);
    EXPECT_EQ(text(QStringLiteral("accountTitle")), "Signed in as " + email);
    EXPECT_EQ(item(QStringLiteral("accountIcon"))->property("name").toString(), "cloudDone");
    EXPECT_EQ(item(QStringLiteral("accountIcon"))->property("color").value<QColor>(), QColor("#E3B341"));

    // The next login page offers the server of the session.
    navigate(QStringLiteral("accountRow"), 2);
    navigate(QStringLiteral("logoutButton"), 2);
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("signedOutView")); }));
    navigate(QStringLiteral("loginButton"), 3);
    EXPECT_EQ(typed(QStringLiteral("serverField")), server->url());
}

TEST_F(CloudPagesTest, UsageTracksAndDevicesFollowEachAnswer) {
    HeldResponder held;
    start();
    {
        auto login =
            account->auth.loginAsync(QStringLiteral("a@band.test"), QStringLiteral("drumline1"), held.url());
        ASSERT_TRUE(waitFor([&] { return held.waiting() == 1; }));
        held.answer(200, R"({"token":"held-token"})");
        ASSERT_TRUE(waitFor([&] { return login.isReady(); }));
        ASSERT_TRUE(account->auth.isLoggedIn());
    }
    openCloudPage();

    // Nothing answered yet: the controller's starting values, and the spinner where the devices go.
    EXPECT_EQ(text(QStringLiteral("usageText")), "0.0 MB of 200 MB used");
    EXPECT_TRUE(shown(QStringLiteral("noCloudTracks")));
    EXPECT_EQ(text(QStringLiteral("noCloudTracks")), "No cloud tracks yet.");
    EXPECT_TRUE(shown(QStringLiteral("devicesSpinner")));

    // The listing comes first, then the device list.
    ASSERT_TRUE(waitFor([&] { return held.waiting() == 1; }));
    held.answer(200,
                R"({"tracks":[{"id":"7d1b","title":"Rep warmup","filename":"warmup.wav","sizeBytes":3145728,
                        "uploadedAt":"2026-12-01T10:00:00Z"}],"usedBytes":1572864,"quotaBytes":209715200})");
    ASSERT_TRUE(waitFor([&] { return cards(QStringLiteral("cloudTrack")).size() == 1; }));
    EXPECT_EQ(text(QStringLiteral("usageText")), "1.5 MB of 200 MB used");
    EXPECT_NEAR(item(QStringLiteral("fill"), item(QStringLiteral("usageBar")))->width() /
                    item(QStringLiteral("usageBar"))->width(),
                1572864.0 / 209715200.0, 1e-6);
    QQuickItem* track = cards(QStringLiteral("cloudTrack"))[0];
    EXPECT_EQ(text(QStringLiteral("cloudTitle"), track), "Rep warmup");
    EXPECT_EQ(text(QStringLiteral("cloudSize"), track), "3.0 MB");
    EXPECT_FALSE(shown(QStringLiteral("noCloudTracks")));
    EXPECT_TRUE(shown(QStringLiteral("devicesSpinner"))) << "the devices are still loading";

    ASSERT_TRUE(waitFor([&] { return held.waiting() == 1; }));
    held.answer(500, R"({"error":"The database is resting"})");
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("devicesError")); }));
    EXPECT_EQ(text(QStringLiteral("devicesError")), "The database is resting");
    EXPECT_EQ(item(QStringLiteral("devicesError"))->property("color").value<QColor>(), QColor("#E0644B"));
    EXPECT_FALSE(shown(QStringLiteral("devicesSpinner")));

    // The refresh action: a listing without the track, then the devices at last.
    click(QStringLiteral("refreshButton"));
    ASSERT_TRUE(waitFor([&] { return held.waiting() == 1; }));
    held.answer(200, R"({"tracks":[],"usedBytes":262144,"quotaBytes":104857600})");
    ASSERT_TRUE(waitFor([&] { return held.waiting() == 1; }));
    EXPECT_EQ(text(QStringLiteral("usageText")), "0.3 MB of 100 MB used");
    EXPECT_TRUE(shown(QStringLiteral("noCloudTracks")));
    EXPECT_TRUE(shown(QStringLiteral("devicesError"))) << "the error stands until a load succeeds";
    held.answer(200, R"({"sessions":[
        {"id":"s1","deviceName":"Windows device","createdAt":"2026-12-01T10:00:00Z","lastSeenAt":"2026-12-15T20:43:15.123Z"},
        {"id":"s2","deviceName":"Linux device","createdAt":"2026-12-01T10:00:00","lastSeenAt":"2026-12-15T21:43:15.123456+01:00"}]})");
    ASSERT_TRUE(waitFor([&] { return cards(QStringLiteral("device")).size() == 2; }));
    EXPECT_FALSE(shown(QStringLiteral("devicesError")));
    EXPECT_EQ(text(QStringLiteral("deviceName"), cards(QStringLiteral("device"))[0]), "Windows device");
    // Both in local time; the offset of the second is applied.
    const QString local = QDateTime(QDate(2026, 12, 15), QTime(20, 43), Qt::UTC)
                              .toLocalTime()
                              .toString(QStringLiteral("HH:mm"));
    for (QQuickItem* device : cards(QStringLiteral("device")))
        EXPECT_TRUE(text(QStringLiteral("lastActive"), device).endsWith(" " + local))
            << text(QStringLiteral("lastActive"), device).toStdString();

    // The number forms: one decimal or none, an exact half rounding up.
    const struct {
        double bytes;
        int decimals;
        const char* text;
    } forms[] = {{0, 1, "0.0"},
                 {262144, 1, "0.3"},
                 {52428, 1, "0.0"},
                 {52429, 1, "0.1"},
                 {1572864, 1, "1.5"},
                 {3145728, 1, "3.0"},
                 {1048575, 0, "1"},
                 {524287, 0, "0"},
                 {524288, 0, "1"},
                 {209715200, 0, "200"},
                 {10485759999.0, 1, "10000.0"}};
    for (const auto& form : forms)
        EXPECT_EQ(CloudController::megabytes(form.bytes, form.decimals), form.text) << form.bytes;

    // Logging out with the server gone still signs this device out; the login is offered again.
    held.close();
    click(QStringLiteral("logoutButton"));
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("signedOutView")); }));
    EXPECT_FALSE(account->auth.isLoggedIn());
    EXPECT_FALSE(shown(QStringLiteral("signedInView")));
    navigate(QStringLiteral("loginButton"), 3);
}

TEST_F(CloudPagesTest, UploadFromThePlaylistDownloadAndDelete) {
    const QString email = newAccount();
    start();
    signIn(email);
    openCloudPage();
    ASSERT_TRUE(waitFor([&] { return cards(QStringLiteral("device")).size() == 2; }));

    // An empty playlist: a notice and no sheet.
    click(QStringLiteral("uploadButton"));
    EXPECT_EQ(notices(), QStringList{"Add a track to your playlist first."});
    EXPECT_FALSE(popup("uploadSheet")->property("opened").toBool());

    await(library->addTrack(audioFile(QStringLiteral("Cadence.wav"))));
    settle();
    // Dismissed without a choice: nothing sent, no notice.
    click(QStringLiteral("uploadButton"));
    ASSERT_TRUE(waitFor([&] { return popup("uploadSheet")->property("opened").toBool(); }));
    EXPECT_EQ(item(QStringLiteral("sheetRow0"))->property("text").toString(), "Cadence");
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !popup("uploadSheet")->property("visible").toBool(); }));
    EXPECT_EQ(depth(), 2) << "closing the sheet leaves the page open";
    await(account->cloud.refreshAsync());
    EXPECT_TRUE(account->cloud.tracks().isEmpty());

    // A row chosen from the keyboard: the sheet's list has the focus, and Space there chooses the row
    // instead of starting playback behind the sheet. Uploaded, listed, and the usage grows.
    click(QStringLiteral("uploadButton"));
    ASSERT_TRUE(waitFor([&] { return popup("uploadSheet")->property("opened").toBool(); }));
    EXPECT_TRUE(item(QStringLiteral("sheetList"))->hasActiveFocus());
    QTest::keyClick(window, Qt::Key_Space);
    settle();
    EXPECT_FALSE(player->isPlaying());
    ASSERT_TRUE(waitFor([&] { return cards(QStringLiteral("cloudTrack")).size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return notices().contains("Uploaded to cloud."); }));
    EXPECT_EQ(text(QStringLiteral("cloudTitle"), cards(QStringLiteral("cloudTrack"))[0]), "Cadence");
    EXPECT_NE(text(QStringLiteral("usageText")), "0.0 MB of 200 MB used");
    EXPECT_FALSE(shown(QStringLiteral("downloadProgress"), cards(QStringLiteral("cloudTrack"))[0]));

    // The same track again: asked first; Cancel sends nothing.
    ASSERT_TRUE(waitFor([&] { return !popup("uploadSheet")->property("visible").toBool(); }));
    click(QStringLiteral("uploadButton"));
    ASSERT_TRUE(waitFor([&] { return popup("uploadSheet")->property("opened").toBool(); }));
    click(QStringLiteral("sheetRow0"));
    QObject* again = popup("duplicateDialog");
    ASSERT_TRUE(waitFor([&] { return again->property("opened").toBool(); }));
    EXPECT_EQ(text(QStringLiteral("duplicateDialogText")),
              "\"Cadence\" is already in your cloud library with the same size. Upload another copy?");
    click(QStringLiteral("duplicateDialogCancel"));
    ASSERT_TRUE(waitFor([&] { return !again->property("visible").toBool(); }));
    await(account->cloud.refreshAsync());
    EXPECT_EQ(account->cloud.tracks().size(), 1);

    // Its content is in the playlist already: no second row, and the notice says so.
    ASSERT_TRUE(waitFor([&] { return !popup("uploadSheet")->property("visible").toBool(); }));
    click(item(QStringLiteral("downloadButton"), cards(QStringLiteral("cloudTrack"))[0]));
    ASSERT_TRUE(
        waitFor([&] { return notices().contains("\"Cadence\" is already in your playlist."); }, 60000))
        << notices().join(u'|').toStdString();
    EXPECT_EQ(library->count(), 1);

    // Without it, the download comes in under the cloud track's title, not its file's name.
    await(library->removeTrack(library->tracks().first().id));
    click(item(QStringLiteral("downloadButton"), cards(QStringLiteral("cloudTrack"))[0]));
    ASSERT_TRUE(waitFor([&] { return notices().contains("Added \"Cadence\" to your playlist."); }, 60000))
        << notices().join(u'|').toStdString();
    ASSERT_EQ(library->count(), 1);
    EXPECT_EQ(library->tracks().first().title, "Cadence");
    EXPECT_NE(library->tracks().first().filePath, path(QStringLiteral("Cadence.wav")));
    EXPECT_FALSE(shown(QStringLiteral("downloadProgress"), cards(QStringLiteral("cloudTrack"))[0]));

    // The delete dialog: a tap outside it is no, "Delete" is yes.
    click(item(QStringLiteral("deleteButton"), cards(QStringLiteral("cloudTrack"))[0]));
    QObject* dialog = popup("deleteDialog");
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(dialog->property("title").toString(), "Delete from cloud?");
    EXPECT_EQ(text(QStringLiteral("deleteText")), "\"Cadence\" will be permanently removed.");
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(5, window->height() - 5));
    ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    await(account->cloud.refreshAsync());
    EXPECT_EQ(account->cloud.tracks().size(), 1);

    click(item(QStringLiteral("deleteButton"), cards(QStringLiteral("cloudTrack"))[0]));
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    click(QStringLiteral("confirmDelete"));
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("noCloudTracks")); }));
    EXPECT_TRUE(account->cloud.tracks().isEmpty());
    EXPECT_EQ(text(QStringLiteral("usageText")), "0.0 MB of 200 MB used");
}

TEST_F(CloudPagesTest, SigningAnotherDeviceOutIsAskedThenReloadsTheDevices) {
    const QString email = newAccount();
    start();
    signIn(email);
    openCloudPage();
    ASSERT_TRUE(waitFor([&] { return cards(QStringLiteral("device")).size() == 2; }));
    // The other device registered first; this one is listed after it.
    QObject* dialog = popup("revokeDialog");
    click(item(QStringLiteral("revokeButton"), cards(QStringLiteral("device"))[0]));
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    click(QStringLiteral("revokeDialogCancel"));
    ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_EQ(await(account->auth.listSessionsAsync()).size(), 2) << "cancelled: nobody signed out";

    click(item(QStringLiteral("revokeButton"), cards(QStringLiteral("device"))[0]));
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    click(QStringLiteral("revokeDialogAccept"));
    ASSERT_TRUE(waitFor([&] { return cards(QStringLiteral("device")).size() == 1; }));
    EXPECT_FALSE(shown(QStringLiteral("devicesError")));
    EXPECT_TRUE(shown(QStringLiteral("thisDevice"), cards(QStringLiteral("device"))[0]));
}

TEST_F(CloudPagesTest, ASessionEndedElsewhereSignsThisDeviceOutAndSaysWhy) {
    const QString email = newAccount();
    // Signed in here, then signed out by another device.
    start();
    signIn(email);
    BackendBaseUrl url;
    AuthService other(url);
    const AuthResult b = await(other.login(email, QStringLiteral("drumline1"), QUrl(server->url())));
    url.set(QUrl(server->url()));
    for (const DeviceSession& s : await(other.listSessions(b.token)))
        if (!s.isCurrent) await(other.revokeSession(b.token, s.id));

    openCloudPage();
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("signedOutView")); }));
    EXPECT_EQ(text(QStringLiteral("signedOutText")),
              "You were signed out (from another device, or the session expired). Log in again.");
    EXPECT_TRUE(shown(QStringLiteral("loginButton")));
    EXPECT_FALSE(shown(QStringLiteral("uploadButton")));
    EXPECT_FALSE(shown(QStringLiteral("signedInView")));
    EXPECT_FALSE(account->auth.isLoggedIn());
    for (const QString& n : notices())
        EXPECT_FALSE(n.contains("Unknown error")) << n.toStdString();
    // Back on the settings page the account row agrees.
    navigate(QStringLiteral("backButton"), 1);
    EXPECT_EQ(text(QStringLiteral("accountTitle")), "Not signed in");
}

TEST_F(CloudPagesTest, AServerThatIsDownIsNamedAndTriedAgainUntilItIsBack) {
    // A server of this test's own, so that it can go down and come back on the same port.
    QTemporaryDir data;
    auto own = std::make_unique<BackendServer>(data.path());
    const quint16 port = own->port();
    const QString url = own->url();
    {
        BackendBaseUrl base;
        AuthService other(base);
        await(
            other.registerAccount(QStringLiteral("quads@band.test"), QStringLiteral("drumline1"), QUrl(url)));
    }
    start();
    account->cloud.setRetryInterval(std::chrono::milliseconds(300));
    signIn(QStringLiteral("quads@band.test"), url);
    openCloudPage();
    ASSERT_TRUE(waitFor([&] { return cards(QStringLiteral("device")).size() == 2; }));

    own->stop();
    click(QStringLiteral("refreshButton"));
    const QString words = "Could not reach the server at " + url +
                          ". Check your connection; Parvolane tries again when it is back.";
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("staleNotice")); }));
    EXPECT_TRUE(text(QStringLiteral("staleNotice")).startsWith(words))
        << text(QStringLiteral("staleNotice")).toStdString();
    EXPECT_TRUE(text(QStringLiteral("staleNotice")).contains("last time"));
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("devicesError")); }));
    EXPECT_EQ(text(QStringLiteral("devicesError")), words);
    EXPECT_TRUE(account->auth.isLoggedIn()) << "an unreachable server ends no session";

    // Back on the same address: the next try finds it and the mark goes.
    own = std::make_unique<BackendServer>(data.path(), port);
    ASSERT_TRUE(waitFor([&] { return !shown(QStringLiteral("staleNotice")); }));
    EXPECT_TRUE(account->auth.isLoggedIn());
}

TEST_F(CloudPagesTest, TheDownloadButtonIsBusyWhileItsDownloadRuns) {
    HeldResponder held;
    start();
    {
        auto login =
            account->auth.loginAsync(QStringLiteral("a@band.test"), QStringLiteral("drumline1"), held.url());
        ASSERT_TRUE(waitFor([&] { return held.waiting() == 1; }));
        held.answer(200, R"({"token":"held-token"})");
        ASSERT_TRUE(waitFor([&] { return login.isReady(); }));
    }
    openCloudPage();
    ASSERT_TRUE(waitFor([&] { return held.waiting() == 1; }));
    held.answer(200, R"({"tracks":[{"id":"7d1b","title":"Rep warmup","filename":"warmup.wav","sizeBytes":3,
                        "uploadedAt":"2026-12-01T10:00:00Z"}],"usedBytes":3,"quotaBytes":209715200})");
    ASSERT_TRUE(waitFor([&] { return held.waiting() == 1; }));
    held.answer(200, R"({"sessions":[]})");
    ASSERT_TRUE(waitFor([&] { return cards(QStringLiteral("cloudTrack")).size() == 1; }));

    QQuickItem* card = cards(QStringLiteral("cloudTrack"))[0];
    click(item(QStringLiteral("downloadButton"), card));
    ASSERT_TRUE(waitFor([&] { return held.waiting() == 1; }));
    EXPECT_TRUE(shown(QStringLiteral("downloadBusy"), card));
    EXPECT_FALSE(shown(QStringLiteral("downloadButton"), card)) << "nothing to press twice";
    // A second request for it (from elsewhere than the button) is refused without a request.
    EXPECT_EQ(failure(account->cloud.downloadToLibraryAsync(account->cloud.tracks().first(), *library)),
              "This track is already being downloaded");
    EXPECT_EQ(held.waiting(), 1);

    // The answer is not audio: the import says so, and the button is back.
    held.answer(200, R"({"not":"audio"})");
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("downloadButton"), card); }, 60000));
    EXPECT_FALSE(shown(QStringLiteral("downloadBusy"), card));
    EXPECT_EQ(library->count(), 0);
}

TEST_F(CloudPagesTest, LoginShowsItsRequestAndItsFailures) {
    start();
    openCloudPage();
    auto fillLogin = [&](const QString& url) {
        navigate(QStringLiteral("loginButton"), 3);
        type(QStringLiteral("serverField"), url);
        type(QStringLiteral("emailField"), QStringLiteral("a@band.test"));
        type(QStringLiteral("passwordField"), QStringLiteral("drumline1"));
    };

    // While the request runs: the button is a spinner and takes no clicks; the fields stay editable.
    HeldResponder slow;
    fillLogin(slow.url());
    click(QStringLiteral("submitButton"));
    ASSERT_TRUE(waitFor([&] { return slow.waiting() == 1; }));
    EXPECT_FALSE(item(QStringLiteral("submitButton"))->isEnabled());
    EXPECT_TRUE(shown(QStringLiteral("buttonSpinner")));
    EXPECT_FALSE(shown(QStringLiteral("buttonLabel")));
    EXPECT_TRUE(item(QStringLiteral("input"), item(QStringLiteral("emailField")))->isEnabled());

    // Back during the running login: the page goes at once; the late answer still signs in.
    navigate(QStringLiteral("backButton"), 2);
    EXPECT_FALSE(account->auth.isLoggedIn());
    slow.answer(200, R"({"token":"late-token"})");
    // The cloud page below follows the account once the controller notifies.
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("signedInView")); }));
    EXPECT_TRUE(account->auth.isLoggedIn());
    click(QStringLiteral("logoutButton"));
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("signedOutView")); }));

    // A refusal shows the server's words under the fields and keeps what was typed.
    HeldResponder refusing;
    fillLogin(refusing.url());
    enterIn(QStringLiteral("passwordField"));
    ASSERT_TRUE(waitFor([&] { return refusing.waiting() == 1; }));
    refusing.answer(401, R"({"error":"Wrong email or password"})");
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("errorText")); }));
    EXPECT_EQ(text(QStringLiteral("errorText")), "Wrong email or password");
    EXPECT_EQ(item(QStringLiteral("errorText"))->property("color").value<QColor>(), QColor("#E0644B"));
    EXPECT_TRUE(item(QStringLiteral("submitButton"))->isEnabled());
    EXPECT_EQ(typed(QStringLiteral("emailField")), "a@band.test");
    EXPECT_EQ(typed(QStringLiteral("serverField")), refusing.url());
    EXPECT_EQ(depth(), 3);

    // An address the program does not accept fails like any other login.
    type(QStringLiteral("serverField"), QStringLiteral("http://band.example.org"));
    click(QStringLiteral("submitButton"));
    ASSERT_TRUE(waitFor([&] {
        return shown(QStringLiteral("errorText")) &&
               text(QStringLiteral("errorText")) != "Wrong email or password";
    }));
    EXPECT_FALSE(text(QStringLiteral("errorText")).isEmpty());
    EXPECT_TRUE(item(QStringLiteral("submitButton"))->isEnabled());
    EXPECT_FALSE(account->auth.isLoggedIn());
}

TEST_F(CloudPagesTest, RegistrationChecksThenClosesToTheMainWindow) {
    const QString taken = newAccount();
    start();
    openCloudPage();
    navigate(QStringLiteral("loginButton"), 3);
    type(QStringLiteral("serverField"), server->url());
    navigate(QStringLiteral("registerLink"), 4);
    EXPECT_EQ(typed(QStringLiteral("serverField")), server->url()) << "the server typed on the login page";
    EXPECT_EQ(typed(QStringLiteral("emailField")), "");
    type(QStringLiteral("emailField"), taken);

    // The checks on the device, in their order; nothing is sent and the button stays.
    const struct {
        const char* password;
        const char* confirmation;
        const char* error;
    } checks[] = {
        {"seven77", "different", "Password must be at least 8 characters."},
        {"seven77", "seven77", "Password must be at least 8 characters."},
        {"eight888", "eight889", "Passwords don't match."},
    };
    for (const auto& check : checks) {
        SCOPED_TRACE(check.password);
        type(QStringLiteral("passwordField"), QString::fromUtf8(check.password));
        type(QStringLiteral("confirmField"), QString::fromUtf8(check.confirmation));
        click(QStringLiteral("submitButton"));
        EXPECT_EQ(text(QStringLiteral("errorText")), check.error);
        EXPECT_TRUE(item(QStringLiteral("submitButton"))->isEnabled());
    }

    // Four characters beyond the Basic Multilingual Plane are eight code units: sent, and the server
    // refuses the taken address in its own words; the fields keep their texts.
    const QString drums = QStringLiteral("\U0001F941\U0001F941\U0001F941\U0001F941");
    type(QStringLiteral("passwordField"), drums);
    type(QStringLiteral("confirmField"), drums);
    click(QStringLiteral("submitButton"));
    ASSERT_TRUE(waitFor([&] {
        const QString e = text(QStringLiteral("errorText"));
        return !e.isEmpty() && e != "Passwords don't match.";
    }));
    EXPECT_NE(text(QStringLiteral("errorText")), "Password must be at least 8 characters.");
    EXPECT_EQ(typed(QStringLiteral("emailField")), taken);
    EXPECT_EQ(typed(QStringLiteral("confirmField")), drums);
    EXPECT_FALSE(account->auth.isLoggedIn());

    // A new address, Enter in the confirmation: signed in, and every page above the window closes.
    type(QStringLiteral("emailField"), QStringLiteral("new.drummer@band.test"));
    enterIn(QStringLiteral("confirmField"));
    ASSERT_TRUE(waitFor([&] { return depth() == 1 && !stack()->property("busy").toBool(); }))
        << text(QStringLiteral("errorText")).toStdString();
    EXPECT_TRUE(account->auth.isLoggedIn());
    EXPECT_EQ(account->auth.emailText(), "new.drummer@band.test");
    EXPECT_EQ(text(QStringLiteral("accountTitle")), "Signed in as new.drummer@band.test");
}

} // namespace
} // namespace parvolane::test
