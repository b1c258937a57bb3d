/*
 * Tests the player controller that sits between the library and the audio engine. It forwards
 * library changes into the engine's playlist only after init, and it keeps the current track by id
 * across reorders and removals. It writes each setting to both the engine and storage, and it
 * reports changes through separate signal groups. On the next start it brings back the last track
 * and position, paused. Most tests use real mpv decks and wait on the Qt event loop. The
 * notification-count tests use a virtual clock and test decks, so no poll tick adds signals.
 */
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "kvstore/store.h"
#include "library_fixture.h"
#include "playback/audio_engine.h"
#include "state/player_controller.h"
#include "support/test_player.h"
#include "support/virtual_time.h"

using namespace parvolane;
using namespace parvolane::test;

namespace {

// The player controller over the real library stack and an engine on two mpv decks that play to nowhere.
class PlayerControllerTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        engine = std::make_unique<AudioEngine>(AudioEngine::mpvPlayerFactory(QStringLiteral("null")),
                                               TimeSource::system());
        player = std::make_unique<PlayerController>(*engine, *library, *storage);
    }
    void TearDown() override {
        // The controller was built over the engine, so it is destroyed first. The engine goes
        // next, and the base fixture then tears down the library and storage.
        player.reset();
        engine.reset();
        LibraryTest::TearDown();
    }

    // Runs the loop until the engine has published what `done` waits for.
    bool waitFor(const std::function<bool()>& done, int ms = 5000) { return QTest::qWaitFor(done, ms); }

    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<PlayerController> player;
};

} // namespace

TEST_F(PlayerControllerTest, LibraryChangesBeforeInitDoNotReachTheEngine) {
    await(library->addTrack(clickWav(QStringLiteral("early.wav"))));
    // A short spin of the event loop lets any queued library notification arrive. The empty
    // playlist then shows that nothing is forwarded before init.
    QTest::qWait(50);
    EXPECT_TRUE(engine->snapshot().playlist.isEmpty());

    // Init pushes the whole existing library at once and selects the first track without starting
    // it.
    await(player->init());
    EXPECT_EQ(engine->snapshot().playlist.size(), 1);
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    EXPECT_FALSE(engine->snapshot().isPlaying);
}

TEST_F(PlayerControllerTest, FirstTrackBecomesCurrentWithoutPlayingAndLaterOnesOnlyUpdate) {
    await(player->init());
    await(library->addTrack(clickWav(QStringLiteral("one.wav"))));
    // The library change reaches the engine through the event loop, not within addTrack's await,
    // so the test polls.
    ASSERT_TRUE(waitFor([&] { return engine->snapshot().currentIndex == 0; }));
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->currentTitle(), QStringLiteral("one"));

    await(library->addTrack(clickWav(QStringLiteral("two.wav"), 1)));
    ASSERT_TRUE(waitFor([&] { return engine->snapshot().playlist.size() == 2; }));
    EXPECT_EQ(engine->snapshot().currentIndex, 0);

    // Reordering keeps the current track by its id.
    await(library->reorder(0, 2));
    // After reorder(0, 2), "one" is the second row, so keeping it by id means index 1.
    ASSERT_TRUE(waitFor([&] { return engine->snapshot().currentIndex == 1; }));
}

TEST_F(PlayerControllerTest, RemovingTheCurrentTrackLeavesNoCurrentIndexWhileItSounds) {
    await(library->addTrack(clickWav(QStringLiteral("a.wav"))));
    await(library->addTrack(clickWav(QStringLiteral("b.wav"), 1)));
    await(player->init());
    await(player->playAtIndex(0));
    ASSERT_TRUE(player->isPlaying());

    const QString removed = library->tracks().front().id;
    await(library->removeTrack(removed));
    ASSERT_TRUE(waitFor([&] { return engine->snapshot().playlist.size() == 1; }));
    // The removed track still sounds on its deck while the playlist no longer holds it, so there
    // is no index to report.
    EXPECT_EQ(player->currentIndex(), -1);
    EXPECT_TRUE(player->isPlaying());
    // The transport keeps showing what sounds.
    EXPECT_TRUE(player->hasCurrentTrack());
    EXPECT_EQ(player->currentTitle(), QStringLiteral("a"));

    // Put back, it is the current track again, at its old place.
    await(library->restoreTrack(removed));
    ASSERT_TRUE(waitFor([&] { return engine->snapshot().currentIndex == 0; }));
    EXPECT_EQ(library->tracks().front().id, removed);
    // Restoring an id that is already in the list leaves the list at two tracks.
    await(library->restoreTrack(removed)); // a second undo changes nothing
    EXPECT_EQ(library->count(), 2);

    // Removed again, next goes on with the track that followed it, through a crossfade as from any track.
    await(library->removeTrack(removed));
    ASSERT_TRUE(waitFor([&] { return engine->snapshot().currentIndex == -1; }));
    // faded records whether any snapshot published during next() was mid-transition. Using
    // `watching` as the connection context cuts the connection when it leaves scope, before faded
    // does.
    bool faded = false;
    QObject watching;
    QObject::connect(engine.get(), &AudioEngine::snapshotPublished, &watching,
                     [&](const EngineSnapshot& s) { faded = faded || s.isTransitioning; });
    await(player->next());
    // With no current index, next picks the track that followed the removed one, "b", which is now
    // at index 0.
    ASSERT_TRUE(waitFor([&] { return engine->snapshot().currentIndex == 0; }));
    EXPECT_TRUE(faded);
    EXPECT_EQ(player->currentTitle(), QStringLiteral("b"));
    EXPECT_TRUE(player->isPlaying());
}

// How often each group of properties notified.
struct GroupSpies {
    // Each spy counts one signal group. counts() lists them as track, position, transport,
    // transition, settings, the order the expected vectors below use.
    explicit GroupSpies(PlayerController& c)
        : track(&c, &PlayerController::currentTrackChanged), position(&c, &PlayerController::positionChanged),
          transport(&c, &PlayerController::transportChanged),
          transition(&c, &PlayerController::transitionChanged),
          settings(&c, &PlayerController::settingsChanged) {}
    std::vector<int> counts() const {
        return {int(track.count()), int(position.count()), int(transport.count()), int(transition.count()),
                int(settings.count())};
    }
    QSignalSpy track, position, transport, transition, settings;
};

TEST_F(PlayerControllerTest, SettersChangeTheEngineStoreAndNotifyTheirGroupOnce) {
    // On virtual time no poll tick can add a notification, so the counts are exact.
    VirtualTime time;
    int decks = 0;
    // Each deck the engine asks for is a TestPlayer on the virtual clock, numbered 0, 1, … by
    // decks.
    AudioEngine quietEngine([&] { return std::make_unique<TestPlayer>(time, decks++); }, time);
    PlayerController controller(quietEngine, *library, *storage);
    await(controller.init());
    // Flushes init's own queued notifications before any spy is attached, so they are not counted.
    VirtualTime::drainEvents();

    {
        GroupSpies spies(controller);
        await(controller.setOrder(PlaybackOrder::random));
        VirtualTime::drainEvents(); // the engine's own publication arrives from the loop and changes nothing
        // Changing the order notifies only the transport group, and exactly once.
        EXPECT_EQ(spies.counts(), (std::vector<int>{0, 0, 1, 0, 0}));
        EXPECT_EQ(storage->loadPlaybackOrder(), PlaybackOrder::random);
        EXPECT_EQ(controller.orderName(), QStringLiteral("random"));
    }
    {
        GroupSpies spies(controller);
        QSignalSpy any(&controller, &PlayerController::changed);
        await(controller.setCrossfadeBeats(8));
        VirtualTime::drainEvents();
        EXPECT_EQ(spies.counts(), (std::vector<int>{0, 0, 0, 0, 1}));
        // The catch-all changed signal also fires exactly once for this setter.
        EXPECT_EQ(any.count(), 1);
        EXPECT_EQ(quietEngine.crossfadeBeats, 8.0);
        EXPECT_EQ(storage->loadCrossfadeBeats(), 8.0);
    }

    // These two setters are checked only for what reaches the engine and the store, not for
    // notifications.
    await(controller.setTempoMatchEnabled(false));
    await(controller.setRepeatMode(RepeatMode::one));
    EXPECT_FALSE(quietEngine.tempoMatchEnabled);
    EXPECT_FALSE(storage->loadTempoMatchEnabled());
    EXPECT_EQ(storage->loadRepeatMode(), RepeatMode::one);
}

TEST_F(PlayerControllerTest, APositionTickNotifiesOnlyThePosition) {
    await(library->addTrack(clickWav(QStringLiteral("a.wav"))));
    VirtualTime time;
    int decks = 0;
    AudioEngine quietEngine([&] { return std::make_unique<TestPlayer>(time, decks++); }, time);
    PlayerController controller(quietEngine, *library, *storage);
    ASSERT_FALSE(runOn(time, controller.init()));
    ASSERT_FALSE(runOn(time, controller.playAtIndex(0)));
    VirtualTime::drainEvents();
    ASSERT_TRUE(controller.isPlaying());

    GroupSpies spies(controller);
    const qint64 before = controller.positionMs();
    // Half a second of virtual time lets the position polls run. The position may notify one or
    // more times, but every other group must stay at zero.
    time.advance(std::chrono::milliseconds(500));
    VirtualTime::drainEvents();
    ASSERT_GT(controller.positionMs(), before);
    EXPECT_GE(spies.position.count(), 1);
    EXPECT_EQ(spies.counts(), (std::vector<int>{0, int(spies.position.count()), 0, 0, 0}));
}

TEST_F(PlayerControllerTest, InitRestoresTheStoredSettings) {
    await(storage->saveCrossfadeBeats(6.0));
    await(storage->saveTempoMatchEnabled(false));
    await(storage->savePlaybackOrder(PlaybackOrder::random));
    await(storage->saveRepeatMode(RepeatMode::all));
    // Init reads the four stored settings and applies them to the controller and the engine.
    await(player->init());
    EXPECT_EQ(player->crossfadeBeats(), 6.0);
    EXPECT_FALSE(player->tempoMatchEnabled());
    EXPECT_EQ(engine->snapshot().order, PlaybackOrder::random);
    EXPECT_EQ(engine->snapshot().repeatMode, RepeatMode::all);
}

TEST_F(PlayerControllerTest, AMissingFileAtStartKeepsTheProgramUsable) {
    const QString gone = clickWav(QStringLiteral("gone.wav"));
    await(library->addTrack(gone));
    await(library->addTrack(clickWav(QStringLiteral("here.wav"), 1)));
    // The file goes after it was added, so the library still lists a track whose file is gone.
    QFile::remove(gone);

    await(player->init());
    EXPECT_EQ(engine->snapshot().playlist.size(), 2);
    // Both entries reach the engine, but with the first track's file missing no track becomes
    // current.
    EXPECT_EQ(player->currentIndex(), -1);

    // Library changes still reach the engine, and the other track plays.
    await(library->reorder(1, 0));
    ASSERT_TRUE(waitFor([&] { return engine->snapshot().playlist.front().title == QStringLiteral("here"); }));
    await(player->playAtIndex(0));
    EXPECT_TRUE(player->isPlaying());
    EXPECT_EQ(player->currentTitle(), QStringLiteral("here"));
}

// A fresh engine and controller over the same stores, as the next start of the program makes them.
class ResumeAtStartTest : public PlayerControllerTest {
protected:
    // Tears down in the same order as TearDown and reopens the stores through the fixture's
    // restart. It then builds a new engine and controller and runs init, as a fresh program start
    // would.
    void restartPlayer() {
        player.reset();
        engine.reset();
        restart();
        engine = std::make_unique<AudioEngine>(AudioEngine::mpvPlayerFactory(QStringLiteral("null")),
                                               TimeSource::system());
        player = std::make_unique<PlayerController>(*engine, *library, *storage);
        await(player->init());
    }
    QString longWav(const QString& name, int variant) {
        const QString file = path(name);
        // The variant shifts the third clickTrack argument by 0.25 per step, so the written files
        // differ.
        writePcm16Wav(file, 2, 44100, clickTrack(2, 44100, 8.0 + variant * 0.25, 120.0));
        return file;
    }
};

TEST_F(ResumeAtStartTest, TheCurrentTrackAndItsPositionComeBackPaused) {
    await(library->addTrack(longWav(QStringLiteral("a.wav"), 0)));
    await(library->addTrack(longWav(QStringLiteral("b.wav"), 1)));
    await(player->init());
    await(player->playAtIndex(1));
    // Seeks to 3 s and waits until the position has passed it. It then pauses, so the stored point
    // is a paused one near 3 s.
    await(player->seek(std::chrono::milliseconds(3000)));
    ASSERT_TRUE(waitFor([&] { return player->positionMs() >= 3000; }));
    await(player->togglePlayPause());
    ASSERT_TRUE(waitFor([&] { return !player->isPlaying(); }));
    QTest::qWait(300); // the pause's snapshot stores the point
    // left is the paused position that the restart must reproduce, within the 250 ms allowed
    // below.
    const qint64 left = player->positionMs();

    restartPlayer();
    EXPECT_EQ(player->currentIndex(), 1);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(waitFor([&] { return player->positionMs() > 0; }));
    EXPECT_NEAR(static_cast<double>(player->positionMs()), static_cast<double>(left), 250.0);
    // The restored track is loaded into a deck even though it is paused.
    EXPECT_TRUE(engine->activeTrack());
}

// What cannot be restored leaves nothing selected and says nothing; the program plays on as usual.
TEST_F(ResumeAtStartTest, ATrackThatIsGoneOrAnUnreadableEntrySelectsNothing) {
    // Closes the fixture's stores around the raw write, because a store that a service holds
    // cannot be opened a second time.
    const auto putSetting = [&](kvstore::Value value) {
        close();
        kvstore::Store::open(path(QStringLiteral("Documents")).toStdString(), "settings")
            ->put("resumePoint", std::move(value));
        open();
    };
    // Each case spoils the saved resume point in a different way: the track is removed, its file
    // is deleted, or the entry is replaced with text or a number.
    const struct {
        const char* what;
        std::function<void(const QString& id, const QString& file)> damage;
    } cases[] = {
        {"removed from the list",
         [&](const QString& id, const QString&) { await(library->removeTrack(id)); }},
        {"file deleted", [&](const QString&, const QString& file) { QFile::remove(file); }},
        {"unreadable entry",
         [&](const QString&, const QString&) { putSetting(kvstore::Value::text("later b")); }},
        {"entry of another type",
         [&](const QString&, const QString&) { putSetting(kvstore::Value::number(3)); }},
    };
    int variant = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties what the previous case left, so each case starts with exactly two tracks.
        for (const Track& t : library->tracks())
            await(library->removeTrack(t.id));
        // variant advances twice per case, so the eight files differ in both name and content (a0,
        // b1, a2, b3, …).
        const QString first = longWav(QStringLiteral("a%1.wav").arg(variant), variant);
        ++variant;
        const QString second = longWav(QStringLiteral("b%1.wav").arg(variant), variant);
        ++variant;
        await(library->addTrack(first));
        await(library->addTrack(second));
        const QString id = library->tracks()[1].id;
        // The resume point names the second track at 1.5 s, and damage then spoils it before the
        // restart.
        await(storage->saveResumePoint({id, 1500}));
        c.damage(id, second);

        restartPlayer();
        EXPECT_EQ(player->currentIndex(), -1);
        EXPECT_FALSE(player->isPlaying());
        EXPECT_FALSE(player->hasCurrentTrack());
        // Any track still starts.
        await(player->playAtIndex(0));
        EXPECT_TRUE(player->isPlaying());
        // Pauses again so the next case's restart does not find this track playing.
        await(player->togglePlayPause());
    }
}
