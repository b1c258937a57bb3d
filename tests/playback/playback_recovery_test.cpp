// Transport and navigation faults met in use: finished tracks, pauses during a fade, changed playlists,
// unplayable files, tracks that end early and skips while a transition is prepared.
#include <cmath>

#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "engine_fixture.h"
#include "support/click_track.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;
using Probe = AudioEngineProbe;

TEST_F(EngineTest, PlayOnAFinishedTrackStartsItAgainFromItsStart) {
    startPlaying({makeTrack("a", regularGrid(120, 360))}, 179.0);
    advance(1500ms);
    ASSERT_FALSE(engine->snapshot().isPlaying);
    ASSERT_EQ(active().processingState(), ProcessingState::completed);
    // A seek after the end does not make it sound on its own.
    run(engine->seek(100s));
    advance(500ms);
    EXPECT_FALSE(active().isPlaying());
    EXPECT_EQ(active().position(), 100s);
    run(engine->seek(180s));
    advance(200ms);
    run(engine->play());
    advance(500ms);
    EXPECT_TRUE(engine->snapshot().isPlaying);
    EXPECT_TRUE(active().isPlaying());
    EXPECT_NEAR(seconds(active().position()), 0.5, 0.01);
}

TEST_F(EngineTest, PlayWithoutACurrentTrackDoesNothing) {
    run(engine->play());
    run(engine->loadPlaylist({makeTrack("a")}));
    advance(500ms);
    EXPECT_FALSE(engine->snapshot().isPlaying);
    EXPECT_FALSE(active().isPlaying());
    for (const auto& s : published)
        EXPECT_FALSE(s.isPlaying);
}

TEST_F(EngineTest, PauseDuringAFadeHoldsBothDecksAndTheFade) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 60.0);
    TestPlayer& outgoing = active();
    TestPlayer& incoming = standby();
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 2s));
    advance(500ms);
    const double phase = seconds(incoming.position()) - seconds(outgoing.position());
    run(engine->pause());
    const double progress = *engine->snapshot().crossfadeProgress;
    advance(3s);
    EXPECT_FALSE(outgoing.isPlaying());
    EXPECT_FALSE(incoming.isPlaying());
    EXPECT_TRUE(engine->snapshot().isTransitioning);
    EXPECT_FALSE(engine->snapshot().isPlaying);
    EXPECT_NEAR(*engine->snapshot().crossfadeProgress, progress, 0.02);

    run(engine->play());
    EXPECT_TRUE(outgoing.isPlaying());
    EXPECT_TRUE(incoming.isPlaying());
    advance(300ms);
    EXPECT_NEAR(seconds(incoming.position()) - seconds(outgoing.position()), phase, 0.0005);
    EXPECT_GT(*engine->snapshot().crossfadeProgress, progress);
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_TRUE(engine->snapshot().isPlaying);
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
}

TEST_F(EngineTest, AnEngineGoneMidFadeFreesItsTransition) {
    BeatGridPtr::weak_type incomingGrid;
    {
        const auto next = regularGrid(120, 360);
        incomingGrid = next;
        startPlaying({makeTrack("a", regularGrid(120, 360)), makeTrack("b", next)}, 60.0);
    }
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 2s));
    advance(300ms);
    engine.reset();
    VirtualTime::drainEvents();
    published.clear();
    // The transition waiting on the fade ended with its engine and let go of what it held.
    EXPECT_TRUE(incomingGrid.expired());
}

TEST_F(EngineTest, AnEngineGoneWhileItsOnsetSearchDecodesFreesItsTransition) {
    // The program's onset finder on real files: its locator goes with the engine while the search waits for
    // the worker pool, which is held up until then.
    QTemporaryDir dir;
    std::vector<double> hits;
    for (double t = 0.0; t < 10.0; t += 0.5)
        hits.push_back(t);
    QList<Track> tracks;
    BeatGridPtr::weak_type incomingGrid;
    for (const QString id : {"a", "b"}) {
        Track track = makeTrack(id, regularGrid(120, 360));
        track.filePath = dir.filePath(id + ".wav");
        writeClickTrack(track.filePath, {.seconds = 10.0, .clickTimes = hits});
        if (id == "b") incomingGrid = track.beatGrid;
        tracks.append(track);
    }
    engine->onsetFinder = AudioEngine::audioOnsetFinder();
    startPlaying(tracks, 2.0);
    tracks.clear();

    QThreadPool& pool = *QThreadPool::globalInstance();
    const int threads = pool.maxThreadCount();
    pool.setMaxThreadCount(1);
    QSemaphore held;
    QFuture<void> holder = QtConcurrent::run([&held]() { held.acquire(); });
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil(
        [&]() { return Probe::phase(*engine) == static_cast<int>(TransitionPhase::preparing); }, 2s));
    advance(50ms);
    ASSERT_EQ(Probe::phase(*engine), static_cast<int>(TransitionPhase::preparing)); // waits for the onsets
    engine.reset();
    held.release();
    pool.waitForDone();
    pool.setMaxThreadCount(threads);
    for (int i = 0; i < 100 && !incomingGrid.expired(); ++i)
        VirtualTime::drainEvents();
    published.clear();
    // The searches wrote their results and the transition ended with its engine, letting go of what it held.
    EXPECT_TRUE(incomingGrid.expired());
}

TEST_F(EngineTest, TheEndOfATransitionFindsTheIncomingTrackByItsId) {
    const auto grid = regularGrid(120, 360);
    const Track a = makeTrack("a", grid), b = makeTrack("b", grid), c = makeTrack("c", grid);
    struct Case {
        QList<Track> changed;
        int index;
        std::vector<int> history;
    };
    for (const Case& k : {Case{{c, b, a}, 1, {0, 1}}, Case{{b, c, a}, 0, {0, 0}}, Case{{a, c}, -1, {0}}}) {
        startPlaying({a, b, c}, 60.0);
        run(engine->skipNext());
        ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 2s));
        engine->updatePlaylist(k.changed);
        ASSERT_TRUE(runUntilTransitionEnds());
        EXPECT_EQ(engine->snapshot().currentIndex, k.index);
        EXPECT_EQ(Probe::history(*engine), k.history);
        EXPECT_EQ(active().path(), "/music/b.wav");
        run(engine->playAtIndex(0));
    }
}

TEST_F(EngineTest, AnUnloadableTrackIsNamedOnceAndPassedOver) {
    const auto grid = regularGrid(120, 360);
    for (auto* p : m_players)
        p->failingPaths = {"/music/x.wav"};
    QSignalSpy notices(engine.get(), &AudioEngine::trackUnavailable);
    engine->setRepeatMode(RepeatMode::all);
    startPlaying({makeTrack("a", grid), makeTrack("x", grid), makeTrack("c", grid)}, 170.0);
    VirtualTime::drainEvents();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0][0].toString().contains("/music/x.wav"));
    EXPECT_EQ(Probe::standbyTrack(*engine)->id, "c");
    // Near its end the playlist goes on with the next playable track, and later round the repeat too.
    ASSERT_TRUE(runUntilTransitionEnds(15s));
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
    run(engine->seek(170s));
    ASSERT_TRUE(runUntilTransitionEnds(15s));
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    VirtualTime::drainEvents();
    EXPECT_EQ(notices.size(), 1);
}

TEST_F(EngineTest, ALoadCutShortByAnotherIsNoFaultOfItsTrack) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    QSignalSpy notices(engine.get(), &AudioEngine::trackUnavailable);
    for (auto* p : m_players)
        p->loadDelay = 300ms;
    // Each change of the rules preloads the next track again, cutting the running preload short.
    engine->setRepeatMode(RepeatMode::all);
    advance(50ms);
    engine->setRepeatMode(RepeatMode::off);
    advance(1s);
    EXPECT_EQ(Probe::standbyTrack(*engine)->id, "b"); // not passed over
    // Quick taps: the first start is cut short by the second, silently.
    std::exception_ptr firstError;
    auto first = [](AudioEngine& e, std::exception_ptr& error) -> QCoro::Task<> {
        try {
            co_await e.playAtIndex(1);
        } catch (...) {
            error = std::current_exception();
        }
    }(*engine, firstError);
    advance(50ms);
    run(engine->playAtIndex(2));
    advance(1s);
    EXPECT_FALSE(firstError);
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
    EXPECT_EQ(active().path(), "/music/c.wav");
    VirtualTime::drainEvents();
    EXPECT_EQ(notices.size(), 0);
}

TEST_F(EngineTest, AnIncomingTrackEndingInItsFadeGoesOnUndisturbed) {
    const auto grid = regularGrid(120, 360);
    for (auto* p : m_players)
        p->endsAt["/music/b.wav"] = 1s; // a recording cut short: it ends inside the fade
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    QSignalSpy notices(engine.get(), &AudioEngine::trackUnavailable);
    for (auto* p : m_players)
        p->loadDelay = 300ms;
    run(engine->skipNext());
    // While the next track after it loads, a change of the rules must not start a preload over it.
    const auto loadingC = [&]() {
        for (auto* p : m_players)
            for (const auto& call : p->calls)
                if (call.what == "load" && call.path == "/music/c.wav") return true;
        return false;
    };
    ASSERT_TRUE(time.advanceUntil(loadingC, 10s));
    engine->setRepeatMode(RepeatMode::all);
    advance(3s);
    VirtualTime::drainEvents();
    EXPECT_EQ(notices.size(), 0);
    EXPECT_EQ(active().path(), "/music/c.wav");
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
}

TEST_F(EngineTest, AnUnloadableTargetFoundWhenTheTransitionFiresIsPassedOver) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    QSignalSpy notices(engine.get(), &AudioEngine::trackUnavailable);
    // The preloaded file went missing afterwards: the playlist now names it under another id.
    for (auto* p : m_players)
        p->failingPaths = {"/music/x.wav"};
    engine->updatePlaylist({makeTrack("a", grid), makeTrack("x", grid), makeTrack("c", grid)});
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
    EXPECT_EQ(active().path(), "/music/c.wav");
    VirtualTime::drainEvents();
    EXPECT_EQ(notices.size(), 1);
}

TEST_F(EngineTest, ATrackThatEndsBeforeItsTransitionGoesOnToTheNextFromItsFirstBeat) {
    struct Case {
        RepeatMode repeat;
        int tracks;
        int next;
    };
    for (const Case& c : {Case{RepeatMode::off, 2, 1}, Case{RepeatMode::all, 1, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.repeat));
        QList<Track> tracks{makeTrack("a", regularGrid(120, 60, 0.25))};
        if (c.tracks > 1) tracks << makeTrack("b", regularGrid(120, 60, 0.25));
        for (auto* p : m_players) {
            p->lengths["/music/a.wav"] = 30s; // reported as 30 s, sounds for 1 s
            p->endsAt["/music/a.wav"] = 1s;
        }
        engine->setRepeatMode(c.repeat);
        startPlaying(tracks);
        advance(1200ms);
        EXPECT_EQ(engine->snapshot().currentIndex, c.next);
        EXPECT_TRUE(engine->snapshot().isPlaying);
        EXPECT_TRUE(active().isPlaying());
        EXPECT_EQ(active().volume(), 1.0);
        // Started on its first beat about 0.2 s ago.
        EXPECT_NEAR(seconds(active().position()), 0.25 + 0.2, 0.05);
        for (auto* p : m_players)
            p->endsAt.clear();
        run(engine->playAtIndex(0));
        run(engine->pause());
    }
}

// A file whose header claims 180 s but whose audio stops at 60 s (the track's length is the decoded one):
// the automatic transition is a beat-synced fade before the sound ends, not a cut after it.
TEST_F(EngineTest, ATrackWhoseHeaderClaimsMoreThanItsAudioStillFadesIntoTheNext) {
    for (auto* p : m_players)
        p->endsAt["/music/a.wav"] = 60s;
    Track a = makeTrack("a", regularGrid(120, 360));
    a.durationMs = 60000;
    startPlaying({a, makeTrack("b", regularGrid(120, 360))}, 50.0);
    advance(200ms);
    EXPECT_EQ(engine->snapshot().duration, 60s); // the slider shows what plays
    ASSERT_TRUE(runUntilTransitionEnds(15s));
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_TRUE(transitions[0].automatic);
    // The fade of 2 s ends by 60 s.
    EXPECT_GE(transitions[0].beatSeconds.value_or(-1.0), 57.0);
    EXPECT_LE(transitions[0].beatSeconds.value_or(99.0), 58.0);
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
}

TEST_F(EngineTest, ASkipWhileATransitionIsPreparedFollowsIt) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    standby().loadDelay = 300ms;
    Probe::publish(*engine, {.playlist = QList<Track>{makeTrack("a", grid), makeTrack("x", grid),
                                                      makeTrack("c", grid)}});
    run(engine->skipNext());
    advance(100ms);
    ASSERT_TRUE(Probe::transitionRunning(*engine));
    ASSERT_FALSE(engine->snapshot().isTransitioning); // preparing
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
    EXPECT_EQ(Probe::history(*engine), (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(transitions.size(), 2u);
    ASSERT_TRUE(transitions[1].beatSeconds); // the second one on a beat of the track it leaves
    EXPECT_NEAR(transitions[1].outgoingAtStartSeconds, *transitions[1].beatSeconds, 0.0005);
}

TEST_F(EngineTest, PauseReleasesATransitionWaitingForItsBeat) {
    const auto grid = regularGrid(120, 360);
    run(engine->loadPlaylist({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}));
    run(engine->playAtIndex(1));
    run(engine->seek(60s));
    advance(200ms);
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return Probe::transitionRunning(*engine); }, 1s));
    run(engine->pause());
    advance(500ms);
    EXPECT_FALSE(Probe::transitionRunning(*engine));
    EXPECT_TRUE(Probe::pendingAt(*engine));
    // Not stuck: a skip pressed now replaces it, and play carries that one out on its beat.
    run(engine->skipPrevious());
    run(engine->play());
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_NEAR(transitions[0].outgoingAtStartSeconds, *transitions[0].beatSeconds, 0.0005);
}

} // namespace
} // namespace parvolane::test
