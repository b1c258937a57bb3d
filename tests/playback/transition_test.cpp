// Beat-synced transitions: timing, the start on the beat, the fade, the ramp and the open points.
#include <cmath>

#include "engine_fixture.h"
#include "support/logged_warnings.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;
using Probe = AudioEngineProbe;

TEST_F(EngineTest, FadeLengthCountsBeatsOfTheOutgoingTrack) {
    struct Case {
        BeatGridPtr grid;
        double beats;
        double fade;
    };
    auto few = regularGrid(120, 3);
    const Case cases[] = {
        {regularGrid(120, 16), 4, 2.0},
        {regularGrid(60, 16), 16, 8.0},
        {regularGrid(200, 16), 1, 1.5},
        {nullptr, 4, 3.0},
        {regularGrid(120, 16, 0.0, 0.3), 16, 3.0},
        {few, 1, 3.0},
        {regularGrid(120, 16, 0.0, 0.35), 4, 2.0},
    };
    for (const auto& c : cases) {
        engine->crossfadeBeats = c.beats;
        EXPECT_DOUBLE_EQ(Probe::fadeDurationFor(*engine, c.grid), c.fade) << c.beats;
    }
}

TEST(IncomingStartTest, ChoosesTheBestMatchingBeatOrFallsBack) {
    const auto outgoing = regularGrid(120, 40);
    const auto incoming = regularGrid(120, 40, 0.25);
    EXPECT_EQ(Probe::resolveIncomingStart(nullptr, outgoing, false, 10.0), 0.0);
    EXPECT_EQ(Probe::resolveIncomingStart(regularGrid(120, 40, 0.25, 0.2), outgoing, false, 10.0), 0.0);
    EXPECT_EQ(Probe::resolveIncomingStart(incoming, nullptr, false, 10.0), 0.0);
    EXPECT_EQ(Probe::resolveIncomingStart(incoming, regularGrid(120, 40, 0.0, 0.9, false), false, 10.0),
              0.25);
    EXPECT_EQ(Probe::resolveIncomingStart(regularGrid(120, 5), outgoing, true, 10.0), 2.0);
    // The entry is then moved to where the two onset envelopes match, to the millisecond: on these grids
    // the envelopes' peaks sit on whole hops (11.6 ms), so within 2 ms of the listed beat.
    EXPECT_NEAR(Probe::resolveIncomingStart(regularGrid(120, 4), outgoing, true, 10.0), 1.5, 0.0021);

    // A beat whose surroundings match the outgoing ones wins over the first beat: at the outgoing
    // position 10.0 the window holds beats on both sides; near the start of the incoming track the
    // window is cut off, so the best candidates lie 1.5 s and more into it.
    const double best = Probe::resolveIncomingStart(incoming, outgoing, false, 10.0);
    EXPECT_GE(best, 1.5);
    EXPECT_NE(best, incoming->beatTimes.front());
    // Beats after the latest start are passed over: they would leave too little of the track after the fade.
    EXPECT_LE(Probe::resolveIncomingStart(incoming, outgoing, false, 10.0, 1.0), 1.0);
    EXPECT_NEAR(Probe::resolveIncomingStart(incoming, outgoing, false, 10.0, 0.0), 0.25, 0.0021);
}

TEST_F(EngineTest, TheIncomingStartMatchesTheSurroundingsOfTheBeatItStartsOn) {
    // Accents that repeat only every 13 beats: the same file as the incoming track matches itself at one
    // beat.
    auto accented = std::make_shared<BeatGrid>(*regularGrid(120, 360));
    for (std::size_t i = 0; i < accented->beatTimes.size(); ++i) {
        const auto f = static_cast<std::size_t>(std::lround(accented->beatTimes[i] / accented->hopSeconds));
        accented->onsetEnvelope[f] = 0.2 + 0.8 * static_cast<double>((i * 7) % 13) / 12.0;
    }
    const BeatGridPtr grid = accented;
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 10.1);
    advance(200ms);
    run(engine->skipNext()); // fired 0.2-0.3 s before the beat at 10.5
    ASSERT_TRUE(runUntilTransitionEnds());
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(transitions[0].beatSeconds, 10.5);
    EXPECT_EQ(transitions[0].incomingStartSeconds, 10.5);
}

// Accents that repeat every 13 beats, so that one beat of the incoming track matches best.
BeatGridPtr accentedGrid(double first) {
    auto accented = std::make_shared<BeatGrid>(*regularGrid(120, 360, first));
    for (std::size_t i = 0; i < accented->beatTimes.size(); ++i) {
        const auto f = static_cast<std::size_t>(std::lround(accented->beatTimes[i] / accented->hopSeconds));
        accented->onsetEnvelope[f] = 0.2 + 0.8 * static_cast<double>((i * 7) % 13) / 12.0;
    }
    return accented;
}

// The automatic transition near the end meets a later beat of the incoming track best; a drum line
// practising reps wants its first beat instead. The preview shown before the fade is where it enters.
TEST_F(EngineTest, TheNextTrackEntersWhereTheSettingSaysAndThePreviewShowsIt) {
    for (const EntryPoint entry : {EntryPoint::bestMatch, EntryPoint::firstBeat}) {
        SCOPED_TRACE(nameOf(entry).toStdString());
        transitions.clear();
        engine->entryPoint = entry;
        startPlaying({makeTrack("a", accentedGrid(0.0)), makeTrack("b", accentedGrid(0.25))}, 170.0);
        advance(400ms);
        const auto preview = engine->nextEntry();
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->index, 1);
        if (entry == EntryPoint::firstBeat) {
            EXPECT_EQ(preview->seconds, 0.25);
        } else {
            EXPECT_GT(preview->seconds, 1.0); // the accents match at a later beat
        }
        ASSERT_TRUE(runUntilTransitionEnds());
        ASSERT_EQ(transitions.size(), 1u);
        EXPECT_TRUE(transitions[0].automatic);
        EXPECT_NEAR(transitions[0].incomingStartSeconds, preview->seconds, 0.001);
        // At the end of the list nothing follows, and nothing is shown.
        advance(400ms);
        EXPECT_FALSE(engine->nextEntry());
        engine->playAtIndex(0);
        advance(100ms);
    }
}

TEST_F(EngineTest, TheStartIsAimedAtTheDrumOnsetsAroundBothBeats) {
    // The outgoing drum sounds 4 ms after its grid beat and the incoming one 3 ms before; without the
    // incoming onset neither deck is moved.
    for (const bool incomingFound : {true, false}) {
        SCOPED_TRACE(incomingFound);
        transitions.clear();
        engine->onsetFinder = [incomingFound](QString path,
                                              double beat) -> QCoro::Task<std::optional<double>> {
            if (path.endsWith("a.wav")) co_return beat + 0.004;
            if (!incomingFound) co_return std::nullopt;
            co_return beat - 0.003;
        };
        const auto grid = regularGrid(120, 360);
        startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 60.0);
        TestPlayer& outgoing = active();
        TestPlayer& incoming = standby();
        double outgoingAtPlay = -1.0, incomingAtPlay = -1.0;
        incoming.onPlay = [&]() {
            outgoingAtPlay = seconds(outgoing.position());
            incomingAtPlay = seconds(incoming.position());
        };
        advance(200ms);
        const double gridBeat = std::ceil(seconds(engine->snapshot().position) * 2.0) / 2.0;
        run(engine->skipNext());
        ASSERT_TRUE(runUntilTransitionEnds());
        ASSERT_EQ(transitions.size(), 1u);
        const double shift = incomingFound ? 0.004 : 0.0;
        EXPECT_NEAR(outgoingAtPlay, gridBeat + shift, 0.0005);
        EXPECT_NEAR(incomingAtPlay, transitions[0].incomingStartSeconds, 0.0005);
        const double incomingGridBeat = std::round(transitions[0].incomingStartSeconds * 2.0) / 2.0;
        EXPECT_NEAR(transitions[0].incomingStartSeconds - incomingGridBeat, incomingFound ? -0.003 : 0.0,
                    1e-9);
        incoming.onPlay = nullptr;
        run(engine->playAtIndex(0));
    }
}

TEST_F(EngineTest, AnIncomingStartLeavesTheTrackAFullFadeAndMoreToPlay) {
    const auto grid = regularGrid(120, 360);
    for (auto* p : m_players)
        p->lengths["/music/b.wav"] = 20s;
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 60.0);
    run(engine->playAtIndex(0)); // reload b with its length
    run(engine->seek(60s));
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_LE(transitions[0].incomingStartSeconds, 20.0 - 2.0 - 5.0);
}

TEST_F(EngineTest, AFadeIntoATrackShorterThanItEndsWhileTheTrackSounds) {
    // b is 2.77 s long with its last hit at 2.5 s; a fade of 4 beats (2 s) or 12 (6 s) into it is cut to fit,
    // and the position never reads past its end.
    struct Case {
        bool previous;
        double beats;
    };
    for (auto* p : m_players)
        p->lengths["/music/b.wav"] = 2770ms;
    const auto grid = regularGrid(120, 360);
    for (const Case c : {Case{false, 4}, Case{false, 12}, Case{true, 12}}) {
        SCOPED_TRACE(testing::Message() << (c.previous ? "previous " : "next ") << c.beats);
        engine->crossfadeBeats = c.beats;
        run(engine->loadPlaylist(
            {makeTrack("a", grid), makeTrack("b", regularGrid(120, 6)), makeTrack("c", grid)}));
        run(engine->playAtIndex(c.previous ? 2 : 0));
        run(engine->seek(6500ms));
        advance(200ms);
        transitions.clear();
        published.clear();
        run(c.previous ? engine->skipPrevious() : engine->skipNext());
        ASSERT_TRUE(runUntilTransitionEnds());
        ASSERT_EQ(transitions.size(), 1u);
        const TransitionInfo& info = transitions[0];
        EXPECT_EQ(engine->snapshot().currentIndex, 1);
        EXPECT_EQ(active().path(), "/music/b.wav");
        EXPECT_EQ(info.incomingStartSeconds, 0.0);
        EXPECT_LT(info.fadeSeconds, 2.5);
        EXPECT_NE(active().processingState(), ProcessingState::completed);
        EXPECT_LT(seconds(active().position()), 2.5);
        advance(1s);
        for (const auto& s : published) {
            if (s.currentIndex == 1) {
                EXPECT_LE(s.position, 2770ms);
            }
        }
    }
}

// The incoming deck's start must land on the outgoing deck's beat.
TEST_F(EngineTest, AutomaticTransitionIsPlannedAheadAndStartsOnItsBeat) {
    // 180 s, 120 bpm from 0.0 to the last hit at 179.5, fade 2.0 s: the fade starts on 177.5 and ends on the
    // last hit. Preparing begins half a second before the beat; started later than that, it still makes the
    // beat if there is time, or takes the next beat.
    struct Case {
        double from;
        double beat;
    };
    for (const Case c : {Case{170.0, 177.5}, Case{176.93, 177.5}, Case{177.07, 177.5}, Case{177.45, 178.0}}) {
        SCOPED_TRACE(c.from);
        transitions.clear();
        const auto grid = regularGrid(120, 360);
        startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, c.from);
        advance(200ms);
        if (c.from < 176.5) {
            EXPECT_EQ(Probe::pendingAt(*engine).value_or(-1.0), c.beat);
        }
        double outgoingAtPlay = -1.0, outgoingAtFire = -1.0;
        TestPlayer& incoming = standby();
        TestPlayer& outgoing = active();
        incoming.onPlay = [&]() { outgoingAtPlay = seconds(outgoing.position()); };
        ASSERT_TRUE(time.advanceUntil(
            [&]() {
                if (outgoingAtFire < 0.0 && Probe::transitionRunning(*engine))
                    outgoingAtFire = seconds(outgoing.position());
                return engine->snapshot().isTransitioning;
            },
            10s));
        ASSERT_TRUE(runUntilTransitionEnds());
        ASSERT_EQ(transitions.size(), 1u);
        const TransitionInfo& info = transitions[0];
        EXPECT_TRUE(info.automatic);
        EXPECT_FALSE(info.caughtUp);
        EXPECT_EQ(info.beatSeconds, c.beat);
        EXPECT_GE(outgoingAtFire, std::min(c.from, c.beat - 0.5));
        EXPECT_LT(outgoingAtFire, c.beat - 0.1);
        EXPECT_NEAR(outgoingAtPlay, c.beat, 0.0005);
        EXPECT_EQ(info.incomingAtStartSeconds, info.incomingStartSeconds);
        EXPECT_EQ(engine->snapshot().currentIndex, 1);
        for (auto* p : m_players)
            p->onPlay = nullptr;
        engine->playAtIndex(0);
        advance(100ms);
    }
}

TEST_F(EngineTest, AutomaticTransitionsOfRealGridsStartOnTheirPlannedBeat) {
    // A recorded cadence: its grid stops early and leaves gaps, it is read at half its tempo, and it rings
    // out for 3 s after its last hit at 170.0. Whatever the poll's phase, the start is prepared ahead and
    // lands on the last beat from which the fade ends by the last hit.
    const double period = 60.0 / 138.2;
    auto cadence = std::make_shared<BeatGrid>(*regularGrid(138.2 / 2, 200, 0.2));
    std::vector<double> listed;
    for (std::size_t i = 0; i < cadence->beatTimes.size(); ++i)
        if (i % 7 != 5 && cadence->beatTimes[i] < 160.0) listed.push_back(cadence->beatTimes[i]);
    cadence->beatTimes = listed;
    cadence->beatStrength.assign(listed.size(), 1.0);
    std::fill(cadence->onsetEnvelope.begin(), cadence->onsetEnvelope.end(), 0.0);
    for (double t = 0.2; t <= 170.0; t += period)
        cadence->onsetEnvelope[static_cast<std::size_t>(std::lround(t / cadence->hopSeconds))] = 1.0;
    for (double t = 170.05; t < 173.0; t += cadence->hopSeconds) // the ring-out
        cadence->onsetEnvelope[static_cast<std::size_t>(std::lround(t / cadence->hopSeconds))] = 0.1;
    const double lastHit = 0.2 + std::floor((170.0 - 0.2) / period) * period;
    const double fade = 4 * 2 * period; // four beats as the grid lists them
    const double beat = 0.2 + std::floor((lastHit - fade - 0.2) / (2 * period)) * 2 * period;
    for (auto* p : m_players)
        p->lengths["/music/a.wav"] = 175s;
    for (const double from : {150.0, 160.03, 160.11, 160.17}) {
        SCOPED_TRACE(from);
        transitions.clear();
        startPlaying({makeTrack("a", cadence), makeTrack("b", regularGrid(120, 360))}, from);
        ASSERT_TRUE(runUntilTransitionEnds());
        ASSERT_EQ(transitions.size(), 1u);
        const TransitionInfo& info = transitions[0];
        ASSERT_TRUE(info.beatSeconds);
        EXPECT_NEAR(*info.beatSeconds, beat, 0.006); // on the hop grid
        EXPECT_NEAR(info.outgoingAtStartSeconds, *info.beatSeconds, 0.0005);
        EXPECT_FALSE(info.caughtUp);
        EXPECT_LE(*info.beatSeconds + info.fadeSeconds, lastHit + cadence->hopSeconds);
        EXPECT_NEAR(info.outgoingBpm, 138.2 / 2, 0.05);
        engine->playAtIndex(0);
        advance(100ms);
    }
}

TEST_F(EngineTest, NothingIsPreparedBeforeItsTime) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 170.0);
    advance(6900ms); // up to about 176.9
    EXPECT_EQ(Probe::pendingAt(*engine), 177.5);
    EXPECT_EQ(Probe::preparingAt(*engine), 177.0);
    EXPECT_FALSE(Probe::transitionRunning(*engine));
    EXPECT_TRUE(transitions.empty());
}

TEST_F(EngineTest, SkipWaitsForTheNextBeatAndStartsOnIt) {
    // Beats at 10.0 and 10.5: a skip at 10.02 aims at 10.5; one at 10.47 is too late for it and takes 11.0.
    for (const auto& [at, beat] : {std::pair{10.02, 10.5}, std::pair{10.47, 11.0}}) {
        SCOPED_TRACE(at);
        transitions.clear();
        const auto grid = regularGrid(120, 360);
        run(engine->loadPlaylist({makeTrack("a", grid), makeTrack("b", grid)}));
        run(engine->pause());
        run(engine->seek(std::chrono::milliseconds(std::llround(at * 1000))));
        advance(200ms); // a poll publishes the position while paused
        ASSERT_EQ(engine->snapshot().position, std::chrono::milliseconds(std::llround(at * 1000)));
        run(engine->skipNext());
        EXPECT_TRUE(Probe::pendingAt(*engine)) << "paused: waits for play";
        double outgoingAtPlay = -1.0;
        TestPlayer& outgoing = active();
        standby().onPlay = [&]() { outgoingAtPlay = seconds(outgoing.position()); };
        run(engine->play());
        ASSERT_TRUE(runUntilTransitionEnds());
        EXPECT_NEAR(outgoingAtPlay, beat, 0.0005);
        ASSERT_EQ(transitions.size(), 1u);
        EXPECT_EQ(transitions[0].beatSeconds, beat);
        EXPECT_FALSE(transitions[0].caughtUp);
        for (auto* p : m_players)
            p->onPlay = nullptr;
        engine->playAtIndex(0);
        advance(100ms);
    }
}

TEST_F(EngineTest, AfterASlowPreparationTheNextSkipAimsFartherAheadAndStartsOnItsBeat) {
    // A busy machine: every seek takes 300 ms. The first skip's beat comes before the incoming deck is ready
    // and is caught up; the next skip leaves its preparation the time the last one took.
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    for (auto* p : m_players)
        p->seekDelay = 300ms;
    for (int skip = 0; skip < 2; ++skip) {
        advance(250ms);
        run(engine->skipNext());
        ASSERT_TRUE(runUntilTransitionEnds());
    }
    ASSERT_EQ(transitions.size(), 2u);
    EXPECT_TRUE(transitions[0].caughtUp);
    EXPECT_FALSE(transitions[1].caughtUp);
    ASSERT_TRUE(transitions[1].beatSeconds);
    EXPECT_NEAR(transitions[1].outgoingAtStartSeconds, *transitions[1].beatSeconds, 0.0005);
}

TEST_F(EngineTest, SkipAfterTheLastBeatOrWithoutAGridStartsAtOnce) {
    for (auto grid : {regularGrid(120, 8), BeatGridPtr()}) {
        transitions.clear();
        startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 30.0);
        advance(200ms);
        const double p = seconds(active().position());
        run(engine->skipNext());
        EXPECT_FALSE(Probe::skipPending(*engine));
        ASSERT_TRUE(runUntilTransitionEnds());
        ASSERT_EQ(transitions.size(), 1u);
        EXPECT_LT(transitions[0].outgoingAtStartSeconds - p, 0.05); // loading and seeking only
        EXPECT_FALSE(transitions[0].beatSeconds);
        for (auto* p : m_players)
            p->onPlay = nullptr;
        engine->playAtIndex(0);
        advance(100ms);
    }
}

TEST_F(EngineTest, TempoMatchSetsTheRatioAndRampsBackToNormal) {
    struct Case {
        double incomingBpm;
        bool match;
        double ratio;
    };
    for (const Case c : {Case{125, true, 0.96}, Case{62.5, true, 0.96}, Case{125, false, 1.0}}) {
        SCOPED_TRACE(c.incomingBpm);
        transitions.clear();
        engine->tempoMatchEnabled = c.match;
        startPlaying({makeTrack("a", regularGrid(120, 360)), makeTrack("b", regularGrid(c.incomingBpm, 360))},
                     60.0);
        TestPlayer& incoming = standby();
        incoming.calls.clear();
        run(engine->skipNext());
        ASSERT_TRUE(runUntilTransitionEnds());
        ASSERT_EQ(transitions.size(), 1u);
        EXPECT_NEAR(transitions[0].ratio, c.ratio, 1e-9);
        advance(2100ms);
        std::vector<double> speeds;
        for (const auto& call : incoming.calls)
            if (call.what == "speed") speeds.push_back(call.value);
        ASSERT_FALSE(speeds.empty());
        EXPECT_NEAR(speeds.front(), c.ratio, 1e-9);
        if (c.ratio == 1.0) {
            EXPECT_EQ(speeds.size(), 1u); // no ramp
        } else {
            ASSERT_EQ(speeds.size(), 21u);
            EXPECT_NEAR(speeds[10], c.ratio + 0.5 * (1.0 - c.ratio), 1e-9);
            EXPECT_EQ(speeds.back(), 1.0);
        }
        for (auto* p : m_players)
            p->onPlay = nullptr;
        engine->playAtIndex(0);
        advance(100ms);
    }
}

// a at 120 BPM, then b at 125 brought in at 0.96 by a tempo-matched fade; b's deck ramps back to 1.0 over 2
// s.
class RampTest : public EngineTest {
protected:
    void fadeIntoTheRamp() {
        engine->tempoMatchEnabled = true;
        startPlaying({makeTrack("a", regularGrid(120, 360)), makeTrack("b", regularGrid(125, 360)),
                      makeTrack("c", regularGrid(120, 360))},
                     60.0);
        run(engine->skipNext());
        ASSERT_TRUE(runUntilTransitionEnds());
        advance(500ms);
    }
};

TEST_F(RampTest, ASkipDuringTheRampAfterAFadeMatchesTheSpeedTheOutgoingDeckReached) {
    ASSERT_NO_FATAL_FAILURE(fadeIntoTheRamp());
    TestPlayer& outgoing = active();
    TestPlayer& incoming = standby();
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 3s));
    const double held = outgoing.speed();
    ASSERT_GT(held, 0.965);
    ASSERT_LT(held, 0.995);
    ASSERT_EQ(transitions.size(), 2u);
    EXPECT_NEAR(transitions[1].ratio, 125.0 / 120.0, 1e-9);
    EXPECT_NEAR(incoming.speed(), held * 125.0 / 120.0, 1e-9);
    const auto fadeFrom = time.now();
    ASSERT_TRUE(runUntilTransitionEnds());
    for (const auto& call : outgoing.calls)
        if (call.what == "speed" && call.at >= fadeFrom) ADD_FAILURE() << "outgoing speed " << call.value;
    advance(2100ms);
    EXPECT_EQ(incoming.speed(), 1.0); // ramped back after its own fade
}

TEST_F(RampTest, ARampHeldForASkipThatWaitsAgainGoesOnToNormal) {
    ASSERT_NO_FATAL_FAILURE(fadeIntoTheRamp());
    TestPlayer& outgoing = active();
    run(engine->skipNext());
    // Cued at the held speed, waiting for its beat: a pause sends the skip back to waiting for play.
    ASSERT_TRUE(time.advanceUntil([&]() { return standby().speed() > 1.001; }, 3s));
    ASSERT_LT(outgoing.speed(), 0.995);
    run(engine->pause());
    advance(2500ms);
    EXPECT_EQ(outgoing.speed(), 1.0);
}

TEST_F(EngineTest, TheRatioComesFromTheBeatsWhereTheTracksMeetNotTheFilesEstimates) {
    // Each file's overall estimate is 0.1 % off its beats, which would drift the decks 0.5 ms a beat.
    auto outgoing = std::make_shared<BeatGrid>(*regularGrid(120, 360));
    outgoing->bpm = 120.12;
    auto incoming = std::make_shared<BeatGrid>(*regularGrid(125, 360));
    incoming->bpm = 124.88;
    startPlaying({makeTrack("a", outgoing), makeTrack("b", incoming)}, 60.0);
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_NEAR(transitions[0].ratio, 0.96, 1e-9);
}

// Where the incoming deck is against where its start was aimed, in ms of outgoing time: positive when late.
double aimedApartMs(const TransitionInfo& info, const TestPlayer& out, const TestPlayer& in) {
    const double expected =
        info.incomingAtStartSeconds + (seconds(out.position()) - *info.beatSeconds) * info.ratio;
    return (expected - seconds(in.position())) / info.ratio * 1000.0;
}

TEST_F(EngineTest, AStartHeardLateIsMadeUpEarlyInTheFade) {
    // 114 BPM under 120 plays at 1.053: the correction has only the room left below the 6 % bound.
    for (const double incomingBpm : {120.0, 125.0, 114.0}) {
        SCOPED_TRACE(incomingBpm);
        transitions.clear();
        startPlaying({makeTrack("a", regularGrid(120, 360)), makeTrack("b", regularGrid(incomingBpm, 360))},
                     60.0);
        TestPlayer& in = standby();
        TestPlayer& out = active();
        // The incoming deck is heard 8 ms after its unpause, as on a busy machine.
        std::unique_ptr<TimerHandle> release;
        in.onPlay = [&]() {
            in.stall(true);
            release = time.startTimer(8ms, false, [&]() { in.stall(false); });
        };
        in.calls.clear();
        advance(250ms); // the poll publishes the position the skip aims from
        run(engine->skipNext());
        ASSERT_TRUE(time.advanceUntil([&]() { return !transitions.empty(); }, 2s));
        const TransitionInfo info = transitions[0];
        ASSERT_TRUE(info.beatSeconds);
        const auto offsetMs = [&]() { return aimedApartMs(info, out, in); };
        advance(50ms);
        EXPECT_NEAR(offsetMs(), 8.0, 0.5);
        advance(1550ms);
        EXPECT_TRUE(engine->snapshot().isTransitioning);
        EXPECT_NEAR(offsetMs(), 0.0, 0.5);
        // Made up by a short, small change of speed, back to the ratio before the fade ends.
        std::vector<double> speeds;
        for (const auto& call : in.calls)
            if (call.what == "speed") speeds.push_back(call.value);
        ASSERT_GE(speeds.size(), 3u);
        EXPECT_NEAR(speeds.back(), info.ratio, 1e-12);
        for (double v : speeds) {
            EXPECT_LE(std::abs(v / info.ratio - 1.0), 0.031);
            EXPECT_GE(v, 0.94);
            EXPECT_LE(v, 1.06);
        }
        in.onPlay = nullptr;
        ASSERT_TRUE(runUntilTransitionEnds());
        engine->playAtIndex(0);
        advance(100ms);
    }
}

TEST_F(EngineTest, ADeckStarvedOfAudioInMidFadeIsPutBackInStep) {
    // On a busy machine a deck's audio can stop for a quarter of a second in the middle of a fade: beyond
    // what a change of speed makes up in time, so the deck is sought back into step.
    startPlaying({makeTrack("a", regularGrid(120, 360)), makeTrack("b", regularGrid(120, 360))}, 60.0);
    TestPlayer& in = standby();
    TestPlayer& out = active();
    advance(250ms);
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return !transitions.empty(); }, 2s));
    const TransitionInfo info = transitions[0];
    ASSERT_TRUE(info.beatSeconds);
    const auto offsetMs = [&]() { return aimedApartMs(info, out, in); };
    advance(700ms);
    in.stall(true);
    advance(250ms);
    in.stall(false);
    EXPECT_NEAR(offsetMs(), 250.0, 5.0);
    advance(850ms); // to the fade's last tenth of a second
    EXPECT_TRUE(engine->snapshot().isTransitioning);
    EXPECT_NEAR(offsetMs(), 0.0, 1.0);
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(in.speed(), 1.0);
}

TEST_F(EngineTest, FadeIsEqualPowerAndEndsAtTheFirstTickOfOne) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    TestPlayer& outgoing = active();
    TestPlayer& incoming = standby();
    published.clear();
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());

    std::vector<double> progress;
    for (const auto& s : published)
        if (s.crossfadeProgress) progress.push_back(*s.crossfadeProgress);
    ASSERT_GT(progress.size(), 50u);  // 2 s at 33 ms
    EXPECT_EQ(progress.front(), 0.0); // start of the fade
    EXPECT_GT(progress[1], 0.0);
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i], progress[i - 1]);
        EXPECT_LE(progress[i], 1.0);
    }
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);

    // The volumes of each tick, taken at the same virtual time: out² + in² = 1.
    std::vector<TestPlayer::Call> outVolumes, inVolumes;
    for (const auto& c : outgoing.calls)
        if (c.what == "volume" && c.at > incoming.calls.front().at) outVolumes.push_back(c);
    for (const auto& c : incoming.calls)
        if (c.what == "volume") inVolumes.push_back(c);
    inVolumes.erase(inVolumes.begin(), inVolumes.end() - static_cast<long>(progress.size() - 1));
    ASSERT_GE(outVolumes.size(), progress.size() - 1);
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_EQ(outVolumes[i].at, inVolumes[i].at);
        EXPECT_NEAR(outVolumes[i].value * outVolumes[i].value + inVolumes[i].value * inVolumes[i].value, 1.0,
                    1e-12);
    }
}

TEST_F(EngineTest, AfterATransitionTheDecksHaveChangedRoles) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    TestPlayer& outgoing = active();
    TestPlayer& incoming = standby();
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    const EngineSnapshot& s = engine->snapshot();
    EXPECT_EQ(s.currentIndex, 1);
    EXPECT_TRUE(s.isPlaying);
    EXPECT_FALSE(s.isTransitioning);
    EXPECT_FALSE(s.crossfadeProgress);
    EXPECT_EQ(&active(), &incoming);
    EXPECT_EQ(incoming.volume(), 1.0);
    EXPECT_EQ(Probe::history(*engine), (std::vector<int>{0, 1}));
    // The former outgoing deck was paused at zero with volume 1.0, then loaded the next track at 0.0.
    advance(100ms);
    std::vector<QString> steps;
    for (auto it = outgoing.calls.rbegin(); it != outgoing.calls.rend() && steps.size() < 5; ++it)
        steps.insert(steps.begin(), it->what);
    EXPECT_EQ(steps, (std::vector<QString>{"pause", "volume", "seek", "load", "volume"}));
    // Silent for a quarter second before the pause, so that no resampler holds an audible last millisecond.
    const auto pause = std::find_if(outgoing.calls.rbegin(), outgoing.calls.rend(),
                                    [](const TestPlayer::Call& c) { return c.what == "pause"; });
    const auto silenced = std::find_if(std::next(pause), outgoing.calls.rend(),
                                       [](const TestPlayer::Call& c) { return c.what == "volume"; });
    ASSERT_NE(silenced, outgoing.calls.rend());
    EXPECT_NEAR(silenced->value, 0.0, 1e-12);
    EXPECT_GE(pause->at - silenced->at, 250ms);
    EXPECT_FALSE(outgoing.isPlaying());
    EXPECT_EQ(outgoing.position(), 0s);
    EXPECT_EQ(outgoing.path(), "/music/c.wav");
    EXPECT_EQ(outgoing.volume(), 0.0);
    // The poll now follows the incoming deck.
    advance(400ms);
    EXPECT_NEAR(seconds(engine->snapshot().position), seconds(incoming.position()), 0.25);
}

TEST_F(EngineTest, PollPublishesNothingWhileFading) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 60.0);
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 2s));
    const auto position = engine->snapshot().position;
    published.clear();
    advance(1s);
    for (const auto& s : published)
        EXPECT_EQ(s.position, position);
}

TEST_F(EngineTest, SkipToPreviousGoesBackThroughTheHistory) {
    const auto grid = regularGrid(120, 360);
    run(engine->loadPlaylist(
        {makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid), makeTrack("d", grid)}));
    run(engine->playAtIndex(3));
    run(engine->skipPrevious());
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
    run(engine->skipPrevious());
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(engine->snapshot().currentIndex, 3);
    EXPECT_EQ(Probe::history(*engine), (std::vector<int>{3, 2, 3}));
    EXPECT_EQ(active().path(), "/music/d.wav");
}

TEST_F(EngineTest, RepeatOneGoesIntoTheSameTrackFromItsFifthBeat) {
    const auto grid = regularGrid(120, 360);
    engine->setRepeatMode(RepeatMode::one);
    startPlaying({makeTrack("a", grid)}, 170.0);
    ASSERT_TRUE(runUntilTransitionEnds());
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_GE(transitions[0].incomingStartSeconds, 2.0);
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
}

TEST_F(EngineTest, RemovedCurrentTrackGoesToTheFirstTrackWithAPlainFade) {
    const auto grid = regularGrid(120, 360);
    const Track a = makeTrack("a", grid), b = makeTrack("b", regularGrid(125, 360)), c = makeTrack("c", grid);
    startPlaying({a, b, c}, 170.0);
    engine->updatePlaylist({b, c});
    run(engine->skipNext()); // no current track: ignored
    EXPECT_FALSE(Probe::skipPending(*engine));
    ASSERT_TRUE(runUntilTransitionEnds(15s));
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(transitions[0].fadeSeconds, 3.0);
    EXPECT_EQ(transitions[0].incomingStartSeconds, 0.0);
    EXPECT_EQ(transitions[0].ratio, 1.0);
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    EXPECT_EQ(active().path(), "/music/b.wav");
}

// Next and previous from a removed track that still sounds (the controller picks the row): a fade on the
// removed track's beat, of its own length, as from any listed track.
TEST_F(EngineTest, ASkipFromARemovedTrackFadesOnItsBeat) {
    const auto grid = regularGrid(120, 360);
    const Track a = makeTrack("a", grid), b = makeTrack("b", grid), c = makeTrack("c", grid);
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward);
        transitions.clear();
        startPlaying({a, b, c}, 60.1);
        engine->updatePlaylist({b, c});
        advance(200ms);
        run(engine->skipTo(forward ? 1 : 0, forward));
        ASSERT_TRUE(runUntilTransitionEnds());
        ASSERT_EQ(transitions.size(), 1u);
        EXPECT_FALSE(transitions[0].automatic);
        // The next beat that can be made; a track not preloaded (c) needs time to load first.
        EXPECT_EQ(transitions[0].beatSeconds.value_or(-1.0), forward ? 61.0 : 60.5);
        EXPECT_EQ(transitions[0].fadeSeconds, 2.0);
        EXPECT_EQ(engine->snapshot().currentIndex, forward ? 1 : 0);
        EXPECT_EQ(active().path(), forward ? "/music/c.wav" : "/music/b.wav");
        EXPECT_TRUE(engine->snapshot().isPlaying);
    }
}

TEST_F(EngineTest, AtTheEndOfThePlaylistNothingFollows) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid)}, 175.0);
    advance(6s);
    EXPECT_TRUE(transitions.empty());
    EXPECT_FALSE(engine->snapshot().isPlaying);
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
}

// ---- The start when the incoming deck is ready only after the beat ----

TEST_F(EngineTest, ALateIncomingDeckStartsAsFarPastItsBeatAsTheOutgoingIs) {
    // Loading the incoming track takes longer than the way to the beat.
    skipToALateLoadingTrack(regularGrid(120, 360), regularGrid(125, 360), 1300ms);
    ASSERT_TRUE(runUntilTransitionEnds());
    const auto [outgoingAtPlay, incomingAtPlay] = lateStart;
    ASSERT_EQ(transitions.size(), 1u);
    const TransitionInfo& info = transitions[0];
    ASSERT_TRUE(info.beatSeconds);
    EXPECT_GT(outgoingAtPlay, *info.beatSeconds + 0.1); // the beat had passed
    EXPECT_TRUE(info.caughtUp);
    EXPECT_NEAR(info.ratio, 0.96, 1e-12);
    // Phase past the outgoing deck's latest beat, scaled by the ratio, is the phase past the incoming start.
    const double outgoingPhase = std::fmod(outgoingAtPlay - *info.beatSeconds, 0.5);
    EXPECT_NEAR(incomingAtPlay - info.incomingStartSeconds, outgoingPhase * 0.96, 0.001);
}

TEST_F(EngineTest, AStartMoreThanABeatLateTakesItsPhaseFromTheDrumNotFromALaterGridBeat) {
    // The drum beats every 0.49589 s (42.71 hops of 512 samples at 44.1 kHz); the grid's beats lie on the
    // hops, each up to half a hop from its drum. The onset finder gives the drum itself.
    constexpr double drumPeriod = 0.49589;
    constexpr double hop = 512.0 / 44100.0;
    auto onHops = std::make_shared<BeatGrid>(*regularGrid(120, 200));
    std::fill(onHops->onsetEnvelope.begin(), onHops->onsetEnvelope.end(), 0.05);
    for (std::size_t k = 0; k < onHops->beatTimes.size(); ++k) {
        onHops->beatTimes[k] = std::round(static_cast<double>(k) * drumPeriod / hop) * hop;
        // The envelope hears the same drum.
        const auto frame = static_cast<std::size_t>(std::lround(k * drumPeriod / onHops->hopSeconds));
        if (frame < onHops->onsetEnvelope.size()) onHops->onsetEnvelope[frame] = 1.0;
    }
    onHops->bpm = 60.0 / drumPeriod;
    const BeatGridPtr grid = onHops;
    engine->onsetFinder = [](QString, double beat) -> QCoro::Task<std::optional<double>> {
        co_return std::round(beat / drumPeriod) * drumPeriod;
    };
    engine->tempoMatchEnabled = false;
    for (const auto delay : {1750ms, 1900ms, 2050ms, 2200ms}) {
        SCOPED_TRACE(delay.count());
        transitions.clear();
        // Loading the incoming track takes longer than a beat.
        skipToALateLoadingTrack(grid, grid, delay);
        ASSERT_TRUE(runUntilTransitionEnds());
        const auto [outgoingAtPlay, incomingAtPlay] = lateStart;
        ASSERT_EQ(transitions.size(), 1u);
        const TransitionInfo& info = transitions[0];
        ASSERT_TRUE(info.beatSeconds);
        EXPECT_GT(outgoingAtPlay, *info.beatSeconds + drumPeriod); // a whole beat had passed
        const double drumBefore = std::floor(outgoingAtPlay / drumPeriod) * drumPeriod;
        EXPECT_NEAR(incomingAtPlay - info.incomingStartSeconds, outgoingAtPlay - drumBefore, 0.0005);
        // The deck that played the incoming track is the active one now.
        active().onPlay = nullptr;
        run(engine->playAtIndex(0));
    }
}

TEST_F(EngineTest, TheSameTrackMeetsItselfWithinTwoMillisecondsOnItsGridAlone) {
    // A constant drum every 0.49589 s at 44.1 kHz; the grid's beats lie on the hops, each up to half a hop
    // (5.8 ms) from its drum. Without the onsets, both decks are aimed by the line through the beats.
    constexpr double drumPeriod = 0.49589;
    constexpr double hop = 512.0 / 44100.0;
    auto onHops = std::make_shared<BeatGrid>(*regularGrid(120, 360));
    std::fill(onHops->onsetEnvelope.begin(), onHops->onsetEnvelope.end(), 0.05);
    for (std::size_t k = 0; k < onHops->beatTimes.size(); ++k) {
        onHops->beatTimes[k] = std::round(static_cast<double>(k) * drumPeriod / hop) * hop;
        // The envelope hears the same drum.
        const auto frame = static_cast<std::size_t>(std::lround(k * drumPeriod / onHops->hopSeconds));
        if (frame < onHops->onsetEnvelope.size()) onHops->onsetEnvelope[frame] = 1.0;
    }
    onHops->bpm = 60.0 / drumPeriod;
    const BeatGridPtr grid = onHops;
    for (const double from : {40.0, 61.3, 97.77, 130.2}) {
        SCOPED_TRACE(from);
        transitions.clear();
        startPlaying({makeTrack("a", grid), makeTrack("a", grid)}, from);
        TestPlayer& out = active();
        TestPlayer& in = standby();
        double outgoingAtPlay = -1.0, incomingAtPlay = -1.0;
        in.onPlay = [&]() {
            outgoingAtPlay = seconds(out.position());
            incomingAtPlay = seconds(in.position());
        };
        advance(200ms);
        run(engine->skipNext());
        ASSERT_TRUE(runUntilTransitionEnds());
        ASSERT_EQ(transitions.size(), 1u);
        EXPECT_FALSE(transitions[0].caughtUp);
        // The same place in the bar on both decks: the two positions differ by whole drum periods.
        EXPECT_LT(std::abs(std::remainder(outgoingAtPlay - incomingAtPlay, drumPeriod)), 0.002);
        in.onPlay = nullptr;
        run(engine->playAtIndex(0));
    }
}

TEST_F(EngineTest, ATransitionGoesThroughItsPhasesInOrder) {
    // idle, planned, preparing, waiting for the beat, fading, tail
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    advance(200ms);
    EXPECT_EQ(Probe::phase(*engine), 1) << "the end of the track is planned from the first poll on";
    run(engine->skipNext());
    std::vector<int> phases{Probe::phase(*engine)};
    ASSERT_TRUE(time.advanceUntil(
        [&]() {
            const int phase = Probe::phase(*engine);
            if (phase != phases.back()) phases.push_back(phase);
            return phase <= 1;
        },
        5s, 100us));
    EXPECT_EQ(phases, (std::vector<int>{2, 3, 4, 5, 0}));
    advance(200ms);
    EXPECT_EQ(Probe::phase(*engine), 1);
}

// ---- Open points ----

TEST_F(EngineTest, OnlyOneTransitionRunsAndSkipsWhileFadingAreIgnored) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 2s));
    run(engine->skipNext());
    run(engine->skipPrevious());
    EXPECT_FALSE(Probe::skipPending(*engine));
    ASSERT_TRUE(runUntilTransitionEnds());
    advance(3s);
    EXPECT_EQ(transitions.size(), 1u);
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
    EXPECT_EQ(Probe::history(*engine), (std::vector<int>{0, 1}));
}

TEST_F(EngineTest, PlayAtIndexAbandonsATransitionWhilePreparing) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    TestPlayer& incoming = standby();
    run(engine->skipNext());
    ASSERT_TRUE(Probe::transitionRunning(*engine) || Probe::pendingAt(*engine));
    ASSERT_TRUE(time.advanceUntil([&]() { return Probe::transitionRunning(*engine); }, 1s));
    run(engine->playAtIndex(2));
    const auto calls = incoming.calls.size();
    advance(5s);
    EXPECT_TRUE(transitions.empty());
    for (const auto& s : published)
        EXPECT_FALSE(s.isTransitioning);
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
    EXPECT_EQ(Probe::history(*engine), std::vector<int>{2});
    for (std::size_t i = calls; i < incoming.calls.size(); ++i)
        EXPECT_NE(incoming.calls[i].what, "play");
}

TEST_F(EngineTest, PlayAtIndexAbandonsATransitionWhileFading) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid), makeTrack("c", grid)}, 60.0);
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 2s));
    advance(500ms);
    run(engine->playAtIndex(2));
    published.clear();
    advance(5s);
    EXPECT_FALSE(engine->snapshot().isTransitioning);
    EXPECT_EQ(engine->snapshot().currentIndex, 2);
    EXPECT_EQ(Probe::history(*engine), std::vector<int>{2});
    for (const auto& s : published) {
        EXPECT_FALSE(s.crossfadeProgress);
        EXPECT_EQ(s.currentIndex, 2);
    }
    EXPECT_EQ(active().path(), "/music/c.wav");
    EXPECT_EQ(active().volume(), 1.0);
}

TEST_F(EngineTest, ATrackStartedDuringATempoMatchedFadeOrItsRampPlaysAtItsOwnTempo) {
    // mpv keeps a deck's speed across files: a jump must not leave the next track nudged.
    for (const auto wait : {500ms, 2500ms}) { // into the fade; into the ramp back to 1.0 after it
        SCOPED_TRACE(wait.count());
        engine->tempoMatchEnabled = true;
        startPlaying({makeTrack("a", regularGrid(120, 360)), makeTrack("b", regularGrid(125, 360)),
                      makeTrack("c", regularGrid(120, 360))},
                     60.0);
        run(engine->skipNext());
        ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 2s));
        advance(wait);
        ASSERT_NE(standby().speed() * active().speed(), 1.0); // a deck plays at the ratio
        const auto jumpedAt = time.now();
        run(engine->playAtIndex(2));
        advance(5s);
        EXPECT_EQ(active().path(), "/music/c.wav");
        for (auto* p : m_players) {
            EXPECT_EQ(p->speed(), 1.0);
            for (const auto& call : p->calls) {
                if (call.what == "speed" && call.at > jumpedAt) {
                    EXPECT_EQ(call.value, 1.0);
                }
            }
        }
        for (auto* p : m_players)
            p->calls.clear();
    }
}

TEST_F(EngineTest, APlayerFailureDuringTheFadeEndsTheTransitionCleanly) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 60.0);
    TestPlayer& outgoing = active();
    TestPlayer& incoming = standby();
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return engine->snapshot().isTransitioning; }, 2s));
    incoming.failVolumeAfter = 3; // fails a few ticks into the fade
    LoggedWarnings warnings(QStringLiteral("parvolane.engine"));
    ASSERT_TRUE(runUntilTransitionEnds(5s));
    EXPECT_FALSE(warnings.messages().isEmpty()) << "the failure is left in the log";
    VirtualTime::drainEvents();
    const EngineSnapshot& s = engine->snapshot();
    EXPECT_FALSE(s.isTransitioning);
    EXPECT_FALSE(s.crossfadeProgress);
    EXPECT_EQ(s.currentIndex, 0);
    EXPECT_EQ(&active(), &outgoing);
    EXPECT_EQ(outgoing.volume(), 1.0);
    EXPECT_TRUE(outgoing.isPlaying());
    EXPECT_FALSE(incoming.isPlaying());
    // Usable afterwards: a new skip runs a full transition.
    incoming.failVolumeAfter = -1;
    transitions.clear();
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
}

TEST_F(EngineTest, AnUnloadableIncomingTrackLeavesTheOutgoingPlayingAndPublishesNothing) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 60.0);
    TestPlayer& outgoing = active();
    for (auto* p : m_players)
        p->failingPaths = {"/music/x.wav"};
    Probe::publish(*engine, {.playlist = QList<Track>{makeTrack("a", grid), makeTrack("x", grid)}});
    advance(50ms);
    published.clear();
    run(engine->skipNext());
    advance(2s);
    EXPECT_TRUE(transitions.empty());
    for (const auto& s : published) {
        EXPECT_FALSE(s.isTransitioning);
        EXPECT_EQ(s.currentIndex, 0);
    }
    EXPECT_FALSE(Probe::transitionRunning(*engine));
    EXPECT_TRUE(outgoing.isPlaying());
    EXPECT_EQ(outgoing.volume(), 1.0);
}

TEST_F(EngineTest, PauseWhilePreparingHoldsTheStartUntilPlaybackGoesOn) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 60.0);
    TestPlayer& outgoing = active();
    double outgoingAtPlay = -1.0;
    standby().onPlay = [&]() { outgoingAtPlay = seconds(outgoing.position()); };
    advance(200ms);
    run(engine->skipNext());
    ASSERT_TRUE(time.advanceUntil([&]() { return Probe::transitionRunning(*engine); }, 1s));
    run(engine->pause());
    advance(3s);
    EXPECT_FALSE(engine->snapshot().isTransitioning);
    EXPECT_FALSE(standby().isPlaying());
    run(engine->play());
    ASSERT_TRUE(runUntilTransitionEnds());
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_NEAR(outgoingAtPlay, *transitions[0].beatSeconds, 0.0005);
}

} // namespace
} // namespace parvolane::test

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

TEST_F(EngineTest, AnIncomingTrackThatEndsDuringTheFadeIsNotReportedPlaying) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b")}, 60.0);
    // A length that goes on past the sound: the fade is not cut to fit, and b ends inside it.
    for (auto* p : m_players)
        p->endsAt["/music/b.wav"] = 1s;
    run(engine->playAtIndex(0)); // reload b with its short sound
    run(engine->skipNext());
    ASSERT_TRUE(runUntilTransitionEnds());
    VirtualTime::drainEvents();
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
    EXPECT_FALSE(engine->snapshot().isPlaying);
}

} // namespace
} // namespace parvolane::test

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

TEST_F(EngineTest, AnOutgoingDeckStalledJustBeforeTheBeatDoesNotHoldTheLoop) {
    const auto grid = regularGrid(120, 360);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 60.0);
    TestPlayer& outgoing = active();
    advance(200ms);
    run(engine->skipNext());
    const double beat = *Probe::pendingAt(*engine);
    // Stop the outgoing clock inside the last milliseconds before the beat, where the engine reads it in a
    // tight loop.
    ASSERT_TRUE(
        time.advanceUntil([&]() { return seconds(outgoing.position()) >= beat - 0.0025; }, 1s, 100us));
    outgoing.stall(true);
    const std::size_t before = published.size();
    advance(1s); // returns only if the wait gives way to the loop
    EXPECT_GT(published.size(), before + 3);
    EXPECT_FALSE(engine->snapshot().isTransitioning);
    outgoing.stall(false);
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
}

} // namespace
} // namespace parvolane::test
