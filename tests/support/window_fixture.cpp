/*
 * Builds the whole application on an AudioEngine whose players are TestPlayers on virtual time,
 * with storage initialised in the constructor. startWindow seeds storage with tracks and their
 * beat grids, then creates the service, controllers and settings in dependency order and shows the
 * window. The destructor stops virtual time and tears everything down in reverse.
 */
#include "support/window_fixture.h"

#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QTest>

#include "app.h"
#include "library/library_service.h"
#include "playback/audio_engine.h"
#include "state/beat_counter.h"
#include "state/display_settings.h"
#include "state/library_controller.h"
#include "state/player_controller.h"
#include "state/practice_controller.h"
#include "support/account_objects.h"
#include "support/await.h"
#include "support/test_player.h"

namespace parvolane::test {

WindowFixture::WindowFixture() {
    engine = std::make_unique<AudioEngine>(
        [this]() {
            // Each new player is numbered by its index in players, which keeps a raw pointer while
            // the engine owns the player.
            auto p = std::make_unique<TestPlayer>(time, static_cast<int>(players.size()));
            players.push_back(p.get());
            return p;
        },
        time);
    await(storage.init());
}

WindowFixture::~WindowFixture() {
    // The players' waits end before the pages go: a page's task must not finish after its QML engine.
    time.stop();
    VirtualTime::drainEvents();
    // The window first, then what it shows, the engine last.
    app.reset();
    counter.reset();
    display.reset();
    account.reset();
    practice.reset();
    player.reset();
    library.reset();
    service.reset();
    engine.reset();
}

QString WindowFixture::musicFile(const QString& name) const {
    return path(QStringLiteral("music/") + name + QStringLiteral(".wav"));
}

void WindowFixture::startWindow(QList<Track> tracks, const QStringList& absent) {
    QDir().mkpath(path(QStringLiteral("music")));
    for (Track& t : tracks) {
        t.filePath = musicFile(t.title);
        // Titles listed in absent get no file, so their rows point at a missing file. The others
        // get an empty one.
        if (!absent.contains(t.title)) QFile(t.filePath).open(QIODevice::WriteOnly);
    }
    if (!tracks.isEmpty()) {
        for (const Track& t : tracks)
            if (t.beatGrid) await(storage.saveBeatGrid(t.fileHash, *t.beatGrid));
        await(storage.saveLibrary(tracks));
    }
    service = std::make_unique<LibraryService>(storage, analysis);
    library = std::make_unique<LibraryController>(*service);
    player = std::make_unique<PlayerController>(*engine, *library, storage);
    practice = std::make_unique<PracticeController>(*engine, storage);
    await(library->init());
    // Player init is driven by virtual time rather than the plain event loop. Any failure it ends
    // with is rethrown.
    if (auto failure = runOn(time, player->init())) std::rethrow_exception(failure);
    account = std::make_unique<AccountObjects>(storage);
    await(account->auth.init());
    display = std::make_unique<DisplaySettings>(storage, *library->rows());
    counter = std::make_unique<BeatCounter>(*player, *display, time);
    app = std::make_unique<ParvolaneApp>(*library, *player, *practice, account->auth, account->cloud,
                                         *display, *counter);
    app->show();
    window = app->window();
    // A failed assertion returns from startWindow at once and fails the test.
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
}

} // namespace parvolane::test
