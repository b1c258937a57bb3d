// The published state, the poll, the transport and playlist navigation.
#include <QCoreApplication>

#include "engine_fixture.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;
using Probe = AudioEngineProbe;

// crossfadeProgress is optional: omitted fields keep their values, and clearCrossfadeProgress
// empties it even when a new value is given in the same call.
TEST(EngineSnapshotTest, CopyWithKeepsOmittedFieldsAndClearsProgressOnRequest) {
    EngineSnapshot s = EngineSnapshot::initial().copyWith({.currentIndex = 2, .crossfadeProgress = 0.25});
    EXPECT_EQ(s.copyWith(), s);
    EXPECT_FALSE(s.copyWith({.crossfadeProgress = 0.5, .clearCrossfadeProgress = true}).crossfadeProgress);
    EXPECT_EQ(s.copyWith({.isPlaying = true}).crossfadeProgress, 0.25);
    EXPECT_EQ(s.copyWith({.isPlaying = true}).currentIndex, 2);
}

TEST(EngineSnapshotTest, CurrentTrackOnlyForAnIndexInsideThePlaylist) {
    const QList<Track> tracks{makeTrack("a"), makeTrack("b")};
    const EngineSnapshot s = EngineSnapshot::initial().copyWith({.playlist = tracks});
    // With two tracks, −1 and 2 both fall outside the playlist, so neither has a current track.
    EXPECT_FALSE(s.copyWith({.currentIndex = -1}).currentTrack());
    EXPECT_FALSE(s.copyWith({.currentIndex = 2}).currentTrack());
    EXPECT_EQ(s.copyWith({.currentIndex = 1}).currentTrack()->id, "b");
}

// The poll's first tick is exactly 200 ms after construction: nothing at 199 ms, and one snapshot
// equal to the initial one at 200 ms.
TEST_F(EngineTest, StartsWithTheInitialSnapshotAndFirstPublishesThePollAfter200ms) {
    EXPECT_EQ(engine->snapshot(), EngineSnapshot::initial());
    EXPECT_FALSE(engine->snapshot().currentTrack());
    advance(199ms);
    EXPECT_TRUE(published.empty());
    advance(1ms);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], EngineSnapshot::initial());
}

TEST_F(EngineTest, ListenersRunLaterInPublicationOrderAndSeeEverySnapshot) {
    engine->updatePlaylist({makeTrack("a")});
    engine->setOrder(PlaybackOrder::random);
    engine->setRepeatMode(RepeatMode::all);
    // Each setter publishes on its own, but listeners run only when events are drained. Each
    // snapshot then shows the state as it was when published, so the second one already has random
    // order while repeat is still off.
    EXPECT_TRUE(published.empty()); // not inside the publishing call
    VirtualTime::drainEvents();
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[0].order, PlaybackOrder::sequential);
    EXPECT_EQ(published[1].order, PlaybackOrder::random);
    EXPECT_EQ(published[1].repeatMode, RepeatMode::off);
    EXPECT_EQ(published[2].repeatMode, RepeatMode::all);
}

TEST_F(EngineTest, PollPublishesPositionAndDurationAndSeekShowsAtTheNextTick) {
    startPlaying({makeTrack("a")});
    advance(1s);
    const auto& last = published.back();
    EXPECT_TRUE(last.isPlaying);
    EXPECT_EQ(last.duration, 180s);
    EXPECT_GT(last.position, 800ms);
    const std::size_t before = published.size();
    // The seek is not awaited, so the published position keeps its old value until the next poll
    // tick picks up the new one.
    engine->seek(60s);
    advance(10ms);
    EXPECT_LT(engine->snapshot().position, 2s);
    advance(200ms);
    EXPECT_GT(published.size(), before);
    EXPECT_GE(engine->snapshot().position, 60s);
}

TEST_F(EngineTest, CompletionStopsPlayingOnlyWhenNothingIsScheduled) {
    // Without a following track nothing is scheduled: the end publishes isPlaying = false.
    startPlaying({makeTrack("a")}, 178.5);
    advance(2s);
    EXPECT_FALSE(engine->snapshot().isPlaying);
    EXPECT_EQ(active().processingState(), ProcessingState::completed);
}

TEST_F(EngineTest, PauseAndPlayPublishAndActOnTheActiveDeck) {
    startPlaying({makeTrack("a"), makeTrack("b")});
    run(engine->pause());
    EXPECT_FALSE(engine->snapshot().isPlaying);
    EXPECT_FALSE(active().isPlaying());
    run(engine->play());
    EXPECT_TRUE(engine->snapshot().isPlaying);
    EXPECT_TRUE(active().isPlaying());
}

// ---- Playlist ----

TEST_F(EngineTest, LoadPlaylistLoadsTheFirstAndPreloadsTheSecondWithoutPlaying) {
    run(engine->loadPlaylist({makeTrack("a"), makeTrack("b"), makeTrack("c")}));
    VirtualTime::drainEvents();
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    EXPECT_FALSE(engine->snapshot().isPlaying);
    EXPECT_EQ(active().path(), "/music/a.wav");
    EXPECT_FALSE(active().isPlaying());
    EXPECT_EQ(standby().path(), "/music/b.wav");
    // The preload sits at volume 0, so it stays silent until a transition raises it.
    EXPECT_EQ(standby().volume(), 0.0);
    EXPECT_TRUE(Probe::standbyReady(*engine));
    EXPECT_EQ(Probe::history(*engine), std::vector<int>{0});
}

TEST_F(EngineTest, LoadPlaylistWithNoTracksLoadsNothing) {
    // A history is seeded so the test can show that loading an empty playlist clears it.
    Probe::history(*engine) = {4, 5};
    run(engine->loadPlaylist({}));
    EXPECT_EQ(engine->snapshot().currentIndex, -1);
    EXPECT_TRUE(engine->snapshot().playlist.isEmpty());
    EXPECT_TRUE(Probe::history(*engine).empty());
    EXPECT_TRUE(playerA().calls.empty());
}

TEST_F(EngineTest, UpdatePlaylistFindsTheCurrentTrackByItsId) {
    const Track a = makeTrack("a"), b = makeTrack("b"), c = makeTrack("c");
    run(engine->playAtIndex(0)); // ignored: empty playlist
    run(engine->loadPlaylist({a, b, c}));
    run(engine->playAtIndex(2));
    // Moving "c" to the front moves the current index with it, from 2 to 0.
    engine->updatePlaylist({c, a, b});
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    engine->updatePlaylist({a, b});
    EXPECT_EQ(engine->snapshot().currentIndex, -1);
    EXPECT_TRUE(active().isPlaying()); // the removed track plays on
    EXPECT_EQ(active().path(), "/music/c.wav");
    // The removed track that still sounds, put back, is current again.
    engine->updatePlaylist({a, b, c});
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
    // Otherwise, without a current track, the old index stays, even when it names a track now.
    Probe::publish(*engine, {.playlist = QList<Track>{a}, .currentIndex = 1});
    engine->updatePlaylist({a, b});
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
}

TEST_F(EngineTest, PlayAtIndexOutsideThePlaylistDoesNothing) {
    run(engine->loadPlaylist({makeTrack("a"), makeTrack("b")}));
    VirtualTime::drainEvents();
    const std::size_t before = published.size();
    const std::size_t calls = playerA().calls.size();
    // With two tracks, both −1 and 2 are out of range: nothing is published and player A gets no
    // call.
    run(engine->playAtIndex(-1));
    run(engine->playAtIndex(2));
    VirtualTime::drainEvents();
    EXPECT_EQ(published.size(), before);
    EXPECT_EQ(playerA().calls.size(), calls);
}

TEST_F(EngineTest, PlayAtIndexStartsThatTrackAndPreloadsTheNext) {
    run(engine->loadPlaylist({makeTrack("a"), makeTrack("b"), makeTrack("c"), makeTrack("d")}));
    run(engine->playAtIndex(2));
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
    EXPECT_TRUE(engine->snapshot().isPlaying);
    EXPECT_EQ(active().path(), "/music/c.wav");
    EXPECT_EQ(active().volume(), 1.0);
    EXPECT_TRUE(active().isPlaying());
    EXPECT_EQ(standby().path(), "/music/d.wav");
    EXPECT_EQ(standby().volume(), 0.0);
    EXPECT_EQ(Probe::history(*engine), std::vector<int>{2});
}

TEST_F(EngineTest, SetOrderAndRepeatPublishAtOnceAndPreloadLater) {
    run(engine->loadPlaylist({makeTrack("a"), makeTrack("b"), makeTrack("c")}));
    const std::size_t loads = standby().calls.size();
    // The repeat mode is published at once, but the standby reload comes later. By 100 ms the
    // standby deck holds "a" again, the track that repeats.
    engine->setRepeatMode(RepeatMode::one);
    EXPECT_EQ(engine->snapshot().repeatMode, RepeatMode::one);
    EXPECT_EQ(standby().path(), "/music/b.wav"); // not reloaded yet
    advance(100ms);
    EXPECT_EQ(standby().path(), "/music/a.wav");
    EXPECT_GT(standby().calls.size(), loads);
}

TEST_F(EngineTest, NoNextTrackLeavesTheStandbyDeckAndMarksItNotReady) {
    run(engine->loadPlaylist({makeTrack("a"), makeTrack("b")}));
    // In sequential order without repeat, the last track has no next, so the standby deck keeps
    // whatever it had and is marked not ready.
    run(engine->playAtIndex(1));
    EXPECT_FALSE(Probe::standbyReady(*engine));
    EXPECT_FALSE(Probe::peekNext(*engine));
}

// One row for the next-index table: playlist length, current index, order, repeat mode and the
// expected next index.
struct NextCase {
    int length;
    int current;
    PlaybackOrder order;
    RepeatMode repeat;
    std::optional<int> next;
};

// Examples from the table: with three tracks and current 2, repeat off gives none and repeat all
// wraps to 0. Repeat one gives the current index even when it is −1, and a single track in random
// order gives 0.
TEST_F(EngineTest, NextIndexRules) {
    const NextCase cases[] = {
        {0, -1, PlaybackOrder::sequential, RepeatMode::all, std::nullopt},
        {3, 1, PlaybackOrder::sequential, RepeatMode::off, 2},
        {3, 2, PlaybackOrder::sequential, RepeatMode::off, std::nullopt},
        {3, 2, PlaybackOrder::sequential, RepeatMode::all, 0},
        {3, 1, PlaybackOrder::sequential, RepeatMode::one, 1},
        {3, 1, PlaybackOrder::random, RepeatMode::one, 1},
        {3, -1, PlaybackOrder::sequential, RepeatMode::one, -1},
        {3, -1, PlaybackOrder::sequential, RepeatMode::off, 0},
        {1, 0, PlaybackOrder::random, RepeatMode::off, 0},
    };
    for (const auto& c : cases) {
        QList<Track> tracks;
        for (int i = 0; i < c.length; ++i)
            tracks.push_back(makeTrack(QString::number(i)));
        Probe::publish(
            *engine,
            {.playlist = tracks, .currentIndex = c.current, .order = c.order, .repeatMode = c.repeat});
        // Five draws per case, so a random-order row cannot pass on a single lucky draw.
        for (int draw = 0; draw < 5; ++draw)
            EXPECT_EQ(Probe::peekNext(*engine), c.next) << c.length << " tracks, current " << c.current;
    }
}

// Twelve tracks with 120 bpm grids in random order. Across four skips, the standby track always
// matches peekNext, the transition issues no extra load, and the track that ends up current is the
// one preloaded.
TEST_F(EngineTest, InRandomOrderTheTransitionTakesThePreloadedTrack) {
    QList<Track> tracks;
    for (int i = 0; i < 12; ++i)
        tracks.push_back(makeTrack(QString::number(i), regularGrid(120, 360)));
    engine->setOrder(PlaybackOrder::random);
    startPlaying(tracks, 60.0);
    // Counts "load" calls on both players together, since either deck may be the standby one.
    const auto loads = [&]() {
        std::size_t n = 0;
        for (auto* p : m_players)
            for (const auto& call : p->calls)
                n += call.what == "load" ? 1 : 0;
        return n;
    };
    for (int n = 0; n < 4; ++n) {
        // Gives the delayed preload time to settle before the standby track is read.
        advance(300ms);
        const auto preloaded = Probe::standbyTrack(*engine);
        ASSERT_TRUE(preloaded);
        EXPECT_EQ(Probe::peekNext(*engine), tracks.indexOf(*preloaded));
        const std::size_t before = loads();
        run(engine->skipNext());
        ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 2s));
        EXPECT_EQ(loads(), before) << "the transition loaded its track again";
        ASSERT_TRUE(runUntilTransitionEnds());
        EXPECT_EQ(engine->snapshot().currentTrack()->id, preloaded->id);
    }
}

// One row for the previous-index table: the navigation history, current index, order and the
// expected previous index.
struct PreviousCase {
    std::vector<int> history;
    int current;
    PlaybackOrder order;
    std::optional<int> previous;
};

// A longer history steps back to the entry before the last one. With a single entry, sequential
// order goes one index down, 3 to 2, but stays at 0 for the first track. Random order repeats the
// current track, and no current track gives none.
TEST_F(EngineTest, PreviousIndexRules) {
    const PreviousCase cases[] = {
        {{3}, 3, PlaybackOrder::sequential, 2},            // right after playAtIndex(3)
        {{3, 4}, 4, PlaybackOrder::sequential, 3},         // after a transition to 4
        {{3, 4, 3}, 3, PlaybackOrder::sequential, 4},      // and back to 3
        {{3, 4}, 4, PlaybackOrder::random, 3},             // the history serves either order
        {{0}, 0, PlaybackOrder::sequential, 0},            // first track: itself again
        {{2}, 2, PlaybackOrder::random, 2},                // random: itself again
        {{}, -1, PlaybackOrder::sequential, std::nullopt}, // no current track
    };
    QList<Track> tracks;
    for (int i = 0; i < 6; ++i)
        tracks.push_back(makeTrack(QString::number(i)));
    for (const auto& c : cases) {
        Probe::publish(*engine, {.playlist = tracks, .currentIndex = c.current, .order = c.order});
        // The history is set after publishing, so each row sees exactly the history it lists.
        Probe::history(*engine) = c.history;
        EXPECT_EQ(Probe::peekPrevious(*engine), c.previous) << "current " << c.current;
    }
}

// ---- Unloadable files ----

TEST_F(EngineTest, AnUnloadableFirstTrackLeavesNoCurrentTrackAndTheRestPlayable) {
    // Chosen behaviour: a track whose file cannot be loaded does not become current.
    m_players[0]->failingPaths = {"/music/a.wav"};
    run(engine->loadPlaylist({makeTrack("a"), makeTrack("b")})); // does not fail: startup goes on
    EXPECT_EQ(engine->snapshot().currentIndex, -1);
    EXPECT_TRUE(Probe::history(*engine).empty());
    // With no current track, skipNext is ignored; playAtIndex(1) still loads and plays "b".
    run(engine->skipNext()); // no current track: ignored
    run(engine->playAtIndex(1));
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
    EXPECT_TRUE(active().isPlaying());
}

TEST_F(EngineTest, PlayAtIndexOfAnUnloadableTrackFailsAndLeavesNothingPlaying) {
    startPlaying({makeTrack("a"), makeTrack("b"), makeTrack("c")});
    // Both players refuse "b", so whichever deck tries to load it fails. The throw leaves no
    // current track and both decks silent, and "c" can still be played afterwards.
    for (auto* p : m_players)
        p->failingPaths = {"/music/b.wav"};
    EXPECT_THROW(run(engine->playAtIndex(1)), std::runtime_error);
    EXPECT_EQ(engine->snapshot().currentIndex, -1);
    EXPECT_FALSE(engine->snapshot().isPlaying);
    EXPECT_FALSE(playerA().isPlaying());
    EXPECT_FALSE(playerB().isPlaying());
    run(engine->playAtIndex(2));
    EXPECT_TRUE(engine->snapshot().isPlaying);
}

TEST_F(EngineTest, AnUnloadableNextTrackDoesNotKeepPlayAtIndexFromPlaying) {
    // Here "b" is only the preload. Its failure leaves the standby deck not ready, yet "a" becomes
    // current and plays.
    for (auto* p : m_players)
        p->failingPaths = {"/music/b.wav"};
    run(engine->loadPlaylist({makeTrack("a"), makeTrack("b")}));
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    EXPECT_FALSE(Probe::standbyReady(*engine));
    run(engine->playAtIndex(0));
    EXPECT_TRUE(engine->snapshot().isPlaying);
}

} // namespace
} // namespace parvolane::test
