#include <cmath>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

class PracticeEngineTest : public EngineTest {
protected:
    // Track seconds a deck plays per second of the clock.
    double heardRate(TestPlayer& player) {
        const double before = seconds(player.position());
        advance(1s);
        return seconds(player.position()) - before;
    }
};

TEST_F(PracticeEngineTest, PracticeTempoSlowsBothDecksAndKeepsThePitch) {
    startPlaying({makeTrack("a", regularGrid(120, 300)), makeTrack("b", regularGrid(120, 300))}, 10.0);
    engine->setPracticeTempo(0.7);
    EXPECT_NEAR(heardRate(active()), 0.7, 1e-9);
    EXPECT_TRUE(playerA().pitchKept);
    EXPECT_TRUE(playerB().pitchKept);
    EXPECT_DOUBLE_EQ(standby().speed(), 0.7);

    engine->setPracticeTempo(1.0);
    EXPECT_NEAR(heardRate(active()), 1.0, 1e-9);
    EXPECT_FALSE(playerA().pitchKept);
    EXPECT_FALSE(playerB().pitchKept);
}

TEST_F(PracticeEngineTest, ATransitionAtPracticeTempoStaysOnTheBeatAndCountsTheFadeInHeardBeats) {
    // 120 against 123 BPM: the incoming deck is matched, then both go on at the practice tempo.
    startPlaying({makeTrack("a", regularGrid(120, 300)), makeTrack("b", regularGrid(123, 300))}, 20.1);
    engine->crossfadeBeats = 4;
    engine->setPracticeTempo(0.8);
    advance(200ms);
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    ASSERT_EQ(transitions.size(), 1u);
    const TransitionInfo& info = transitions[0];
    ASSERT_TRUE(info.beatSeconds);
    EXPECT_NEAR(info.outgoingAtStartSeconds, *info.beatSeconds, 0.0005);
    EXPECT_FALSE(info.loop);
    EXPECT_DOUBLE_EQ(info.practiceTempo, 0.8);
    // Four beats of 0.5 s heard at 80 %.
    EXPECT_NEAR(info.fadeSeconds, 2.0 / 0.8, 1e-9);
    EXPECT_NEAR(info.ratio, 120.0 / 123.0, 1e-3);
    // The speed ramp after the fade ends at the practice tempo, not at 1.
    advance(5s);
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
    EXPECT_DOUBLE_EQ(active().speed(), 0.8);
    EXPECT_NEAR(heardRate(active()), 0.8, 1e-9);
}

TEST_F(PracticeEngineTest, ALoopJumpsBackOnItsBeatAndHoldsTheNextTrack) {
    int repeats = 0;
    QObject::connect(engine.get(), &AudioEngine::loopRepeated, [&]() { ++repeats; });
    const auto grid = regularGrid(120, 300);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 9.0);
    // Eight beats from 10 s to 14 s, at 70 %.
    engine->setPracticeTempo(0.7);
    engine->setLoop(AudioEngine::LoopSpan{10.0, 14.0});
    advance(40s);
    // 1 s to the end of the first pass, then 4 s of track per pass at 0.7 (5.71 s heard).
    EXPECT_GE(repeats, 5);
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    ASSERT_GE(transitions.size(), 5u);
    for (const TransitionInfo& info : transitions) {
        ASSERT_TRUE(info.loop);
        EXPECT_EQ(info.toIndex, 0);
        EXPECT_EQ(*info.beatSeconds, 14.0);
        EXPECT_EQ(info.incomingStartSeconds, 10.0);
        EXPECT_NEAR(info.outgoingAtStartSeconds, 14.0, 0.0005);
        EXPECT_LE(info.fadeSeconds, 0.2);
    }
    // No pass goes past the loop's end by more than the jump's overlap.
    const double position = seconds(active().position());
    EXPECT_GE(position, 10.0);
    EXPECT_LT(position, 14.2);
    // The loop is no transition to the pages.
    for (const EngineSnapshot& s : published)
        EXPECT_FALSE(s.isTransitioning);

    // Cleared, the track plays on past the loop's end and into the next track.
    engine->setLoop(std::nullopt);
    const std::size_t before = transitions.size();
    advance(260s);
    ASSERT_GT(transitions.size(), before);
    EXPECT_FALSE(transitions.back().loop);
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
}

TEST_F(PracticeEngineTest, ASkipLeavesTheLoopForTheNextTrack) {
    const auto grid = regularGrid(120, 300);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 10.0);
    engine->setLoop(AudioEngine::LoopSpan{10.0, 14.0});
    advance(300ms);
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
    EXPECT_FALSE(transitions.back().loop);
    EXPECT_FALSE(engine->loop());
}

TEST_F(PracticeEngineTest, ALoopSetBehindThePositionLetsTheTrackPlayOnWithoutATransition) {
    const auto grid = regularGrid(120, 300);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 20.0);
    engine->setLoop(AudioEngine::LoopSpan{10.0, 14.0});
    advance(5s);
    EXPECT_TRUE(transitions.empty());
    EXPECT_GT(seconds(active().position()), 24.0);
    // Seeking back into the loop makes it run.
    run(engine->seek(12s));
    advance(5s);
    ASSERT_FALSE(transitions.empty());
    EXPECT_TRUE(transitions.back().loop);
}

TEST_F(PracticeEngineTest, ALoopEndPressedJustAfterItsBeatJumpsBackAtOnceInPhase) {
    int repeats = 0;
    QObject::connect(engine.get(), &AudioEngine::loopRepeated, [&]() { ++repeats; });
    const auto grid = regularGrid(120, 300);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 14.1);
    // The end snapped to the beat at 14 s, 0.1 s behind the position.
    engine->setLoop(AudioEngine::LoopSpan{10.0, 14.0});
    advance(50ms);
    const double at = seconds(active().position());
    EXPECT_GE(at, 10.1);
    EXPECT_LT(at, 10.3);
    // And it loops from there on.
    advance(10s);
    EXPECT_GE(repeats, 3);
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    EXPECT_LT(seconds(active().position()), 14.2);
}

TEST_F(PracticeEngineTest, TheClickComesWithEachDecksOwnTrackAndSwitchingItOnCuesThePlayingTrackWhereItWas) {
    engine->clickFinder = [](Track track) -> QCoro::Task<std::optional<QString>> {
        if (track.id == QStringLiteral("c")) co_return std::nullopt; // no beats to click on
        co_return QStringLiteral("/clicks/") + track.id + QStringLiteral(".wav");
    };
    const auto grid = regularGrid(120, 300);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 10.0);
    advance(1s);
    EXPECT_TRUE(active().clickTrack().isEmpty());

    engine->setClick({.enabled = true, .every = 2, .volume = 0.3});
    advance(200ms);
    EXPECT_EQ(active().clickTrack(), QStringLiteral("/clicks/a.wav"));
    EXPECT_EQ(standby().clickTrack(), QStringLiteral("/clicks/b.wav"));
    EXPECT_TRUE(engine->snapshot().isPlaying);
    // Cued again where it was: about 11.2 s, less the short reload.
    EXPECT_NEAR(seconds(active().position()), 11.2, 0.1);
    for (TestPlayer* player : {&playerA(), &playerB()}) {
        EXPECT_DOUBLE_EQ(player->clickGain, 0.3);
        EXPECT_TRUE(player->clickEveryOther);
    }

    // The next track brings its own click; a track without one plays without.
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(active().path(), QStringLiteral("/music/b.wav"));
    EXPECT_EQ(active().clickTrack(), QStringLiteral("/clicks/b.wav"));
    advance(1s);
    EXPECT_EQ(standby().path(), QStringLiteral("/music/c.wav"));
    EXPECT_TRUE(standby().clickTrack().isEmpty());

    // Off, every beat or another volume: the mix changes, nothing is loaded again.
    const auto loads = [&]() {
        return std::count_if(playerA().calls.begin(), playerA().calls.end(),
                             [](const auto& c) { return c.what == "load"; }) +
               std::count_if(playerB().calls.begin(), playerB().calls.end(),
                             [](const auto& c) { return c.what == "load"; });
    };
    const auto before = loads();
    engine->setClick({.enabled = true, .every = 1, .volume = 0.8});
    engine->setClick({.enabled = false, .every = 1, .volume = 0.8});
    advance(200ms);
    EXPECT_EQ(loads(), before);
    EXPECT_DOUBLE_EQ(active().clickGain, 0.0);
    EXPECT_FALSE(active().clickEveryOther);
}

} // namespace
} // namespace parvolane::test
