/*
 * These tests drive the auth, cloud and library controllers from JavaScript, the way the pages do,
 * against a ScriptedServer that gives out its queued answers in the order requests arrive. run()
 * puts a test's body inside a component's Component.onCompleted. The body reports one value
 * through done(), which emits finished, and run() returns that value. SetUp initializes storage
 * before AccountObjects is built from it, and initializes the library before any body runs. Each
 * test queues one answer for each request its body will send, in sending order.
 */
#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>

#include <QCoroQml>
#include <gtest/gtest.h>

#include "analysis/beat_analysis_service.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "models/device_session.h"
#include "scripted_server.h"
#include "state/library_controller.h"
#include "support/account_objects.h"
#include "support/await.h"
#include "support/click_track.h"
#include "support/temp_dir.h"
#include "support/user_folders_override.h"

namespace parvolane::test {
namespace {

// The controllers as the pages use them, from QML: each operation's outcome reaches the page's then().
class QmlApiTest : public TempDirTest {
protected:
    // Declared first, so the folder overrides are in place before every member below is
    // constructed, and they stay until those members are destroyed.
    UserFoldersOverride folders{path(QStringLiteral("Documents")), path(QStringLiteral("AppData"))};

    void SetUp() override {
        await(storage.init());
        account = std::make_unique<AccountObjects>(storage);
        await(library.init());
        // Lets JavaScript call then() on the QCoro tasks that the controller methods return.
        QCoro::Qml::registerTypes();
    }

    // Runs `body`, JavaScript with auth, cloud, library and server in scope, until it calls done(value).
    QVariant run(const QString& body) {
        // A fresh engine for each call, so no connections or objects carry over from one body to
        // the next. The created object is declared later and is destroyed before the engine.
        QQmlEngine engine;
        QQmlContext* context = engine.rootContext();
        context->setContextProperty(QStringLiteral("auth"), &account->auth);
        context->setContextProperty(QStringLiteral("cloud"), &account->cloud);
        context->setContextProperty(QStringLiteral("library"), &library);
        // Passed as a plain string, so a body can compare it with auth.backendBaseUrl and build
        // login URLs by concatenation.
        context->setContextProperty(QStringLiteral("server"), server.baseUrl().toString());
        QQmlComponent component(&engine);
        // The body is spliced in as %1, so it runs once creation completes. Any value it passes to
        // done() comes back out through the finished signal.
        component.setData(QStringLiteral("import QtQml\nQtObject {\n  signal finished(var value)\n"
                                         "  function done(value) { finished(value) }\n"
                                         "  Component.onCompleted: {\n%1\n  }\n}\n")
                              .arg(body)
                              .toUtf8(),
                          QUrl(QStringLiteral("file:///qml_api_test.qml")));
        // beginCreate does not run onCompleted yet, which lets the spy attach before the body can
        // call done().
        std::unique_ptr<QObject> object(component.beginCreate(context));
        if (!object) {
            ADD_FAILURE() << component.errorString().toStdString();
            return {};
        }
        QSignalSpy finished(object.get(), SIGNAL(finished(QVariant)));
        component.completeCreate();
        // done() may already have fired during completeCreate when the body finishes
        // synchronously. Otherwise the wait spins the event loop, for up to 20 s, so replies and
        // task continuations can arrive.
        if (finished.isEmpty() && !finished.wait(20000)) {
            ADD_FAILURE() << "done() was never called";
            return {};
        }
        return finished.first().first();
    }

    ScriptedServer server;
    StorageService storage;
    std::unique_ptr<AccountObjects> account;
    BeatAnalysisService analysis{path(QStringLiteral("cache"))};
    LibraryService libraryService{storage, analysis};
    LibraryController library{libraryService};
};

// Signed out, an upload resolves with a message instead of sending anything. A plain-http backend
// is refused with an error that mentions https, and the user stays signed out.
TEST_F(QmlApiTest, SignedOutAndInsecureRequestsTellTheirFailure) {
    EXPECT_EQ(run(QStringLiteral("cloud.uploadLocalFile('/x.wav', 'X').then(done)")).toString(),
              QStringLiteral("Not logged in"));
    EXPECT_EQ(run(QStringLiteral("auth.signInChanged.connect(function() {"
                                 "  if (!auth.signingIn) done(auth.signInError.indexOf('https://') >= 0) });"
                                 "auth.submitLogin('a', 'b', 'http://band.example.org')"))
                  .toBool(),
              true);
    EXPECT_FALSE(account->auth.isLoggedIn());
}

// Answers are used in request order: login token, track list, device sessions, then the file's
// bytes.
TEST_F(QmlApiTest, SignInReloadAndDownloadFromThePages) {
    server.answer(200, R"({"token":"tok"})");
    // usedBytes 3 of quotaBytes 12 is what makes cloud.usageFraction equal 0.25 below.
    server.answer(200, R"({"tracks":[{"id":"t1","title":"Cadence","filename":"cadence.wav","sizeBytes":3,)"
                       R"("uploadedAt":"2026-01-01T00:00:00Z"}],"usedBytes":3,"quotaBytes":12})");
    server.answer(200,
                  R"({"sessions":[{"id":"s1","deviceName":"Linux device","createdAt":"2026-01-01T00:00:00Z",)"
                  R"("lastSeenAt":"2026-01-02T03:04:05.678Z"}]})");
    // A one-second mono click track, whose bytes become the body of the download answer.
    writeClickTrack(path(QStringLiteral("click.wav")),
                    ClickTrack{.sampleRate = 22050, .channels = 1, .seconds = 1.0});
    QFile wav(path(QStringLiteral("click.wav")));
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    server.answer(200, wav.readAll(), "audio/wav");

    // Any sign-in error ends the run early with that error. After sign-in, the body reloads the
    // cloud list, waits until reloading goes false, then downloads the first track into the
    // library and joins every observed value with '|'.
    const QVariant result = run(QStringLiteral(R"(
        auth.signInChanged.connect(function() {
            if (!auth.signingIn && auth.signInError !== '') done('login: ' + auth.signInError)
        })
        auth.signedIn.connect(function(registered) {
            var text = [registered, auth.isLoggedIn, auth.backendBaseUrl === server]
            cloud.reloadingChanged.connect(function() {
                if (cloud.reloading) return
                var track = cloud.tracks[0]
                text.push(auth.sessionsLoaded, auth.sessionsError, auth.sessions.count,
                          track.title, track.sizeBytes, cloud.usageFraction)
                cloud.downloadToLibrary(track, library).then(function(r) {
                    text.push(r.error, r.added, library.count)
                    done(text.join('|'))
                })
            })
            cloud.reload()
        })
        auth.submitLogin(' ignored by the controller ', 'pw', server + '/'))"));
    // Traced in order: registered false (a login, not a registration), logged in, base URL equals
    // server even though the login was given a trailing slash, sessions loaded with no error and
    // one row, title Cadence, 3 bytes, fraction 3/12 = 0.25, empty download error, added true, one
    // library row.
    EXPECT_EQ(result.toString(), QStringLiteral("false|true|true|true||1|Cadence|3|0.25||true|1"));
    const QVariantList sessions = account->auth.sessionModel()->values();
    ASSERT_EQ(sessions.size(), 1);
    const auto session = sessions.first().value<DeviceSession>();
    EXPECT_EQ(session.id, QStringLiteral("s1"));
    EXPECT_EQ(session.deviceName, QStringLiteral("Linux device"));
    // The library row takes the cloud title rather than the file name.
    EXPECT_EQ(library.tracks().first().title, QStringLiteral("Cadence")) << "the cloud track's title";
    ASSERT_EQ(library.tracks().size(), 1);
    // The file lands under AppData/cloud_downloads, named as the track id, an underscore, then the
    // cloud filename.
    EXPECT_EQ(library.tracks().first().filePath,
              path(QStringLiteral("AppData/cloud_downloads/t1_cadence.wav")));
}

} // namespace
} // namespace parvolane::test
