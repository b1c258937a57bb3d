// Reading real grids where the tracks meet: gaps, extra beats, grids at a fraction of the felt tempo, grids
// that end early; and the tempo ratio across the levels a grid may be read at.
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "playback/beat_reading.h"

namespace parvolane {
namespace {

constexpr double kHop = 512.0 / 44100.0;

// Beats every `period` from `first`, each on the analysis's hop grid; `keep` leaves beats out.
BeatGrid gridOf(
    double period, int beats, double first = 0.3,
    const std::function<bool(int)>& keep = [](int) { return true; }) {
    BeatGrid grid;
    grid.bpm = 60.0 / period;
    grid.confidence = 0.9;
    for (int i = 0; i < beats; ++i) {
        if (!keep(i)) continue;
        grid.beatTimes.push_back(std::round((first + i * period) / kHop) * kHop);
        grid.beatStrength.push_back(1.0);
    }
    return grid;
}

TEST(BeatReadingTest, ReadsThePeriodAndTheBeatsOfRealGrids) {
    struct Case {
        const char* what;
        BeatGrid grid;
        double at;
        double period; // of the beats the grid lists, gaps and extra beats aside
    };
    // A beat left out here and there, and gaps of up to nine periods (4.4 s at 110.4 BPM).
    const auto gaps = gridOf(60.0 / 110.4, 400, 0.3,
                             [](int i) { return i % 7 != 3 && (i / 40) % 2 == 0 ? true : i % 9 == 0; });
    // Listed at half the felt 164 BPM, leaving out a beat every 6 or 7.
    const auto half = gridOf(120.0 / 164.0, 200, 0.3, [](int i) { return i % 13 != 6 && i % 13 != 12; });
    // A 180 BPM loop listed every third beat, and every sixth at times.
    const auto third = gridOf(1.0 / 3.0 * 3.0, 120, 0.3, [](int i) { return i % 10 < 6 || i % 2 == 0; });
    // An extra beat listed between two now and then.
    auto doubled = gridOf(0.5, 200);
    for (int i = 3; i < 200; i += 5)
        doubled.beatTimes.push_back(std::round((0.3 + i * 0.5 + 0.23) / kHop) * kHop);
    std::sort(doubled.beatTimes.begin(), doubled.beatTimes.end());
    // The grid stops at 60 s, the music goes on.
    const auto endsEarly = gridOf(60.0 / 126.9, 127);
    const Case cases[] = {
        {"gaps", gaps, 120.0, 60.0 / 110.4},
        {"half tempo", half, 60.0, 120.0 / 164.0},
        {"third tempo", third, 50.0, 1.0},
        {"doubled beats", doubled, 40.0, 0.5},
        {"ends early", endsEarly, 61.0, 60.0 / 126.9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reading = BeatReading::around(c.grid, c.at);
        ASSERT_TRUE(reading);
        EXPECT_NEAR(reading->period() / c.period, 1.0, 5e-4);
        // Every beat around the time lies on the true lattice (the beats were placed from 0.3 on), also
        // inside gaps, past the grid's end, and never on an extra beat.
        for (double t = c.at - 6.0; t < c.at + 6.0; t += 0.137) {
            const auto [before, after] = reading->beatsAround(t);
            EXPECT_LE(before, t + 1e-9);
            EXPECT_GT(after, t);
            EXPECT_NEAR(after - before, c.period, kHop + 1e-9);
            for (double beat : {before, after}) {
                const double phase = std::remainder(beat - 0.3, c.period);
                EXPECT_LT(std::abs(phase), kHop) << t;
            }
            EXPECT_GE(reading->beatAtOrAfter(t), t - 1e-9);
            EXPECT_LT(reading->beatAtOrAfter(t) - t, c.period + kHop);
            // Where the listed beats are, the fitted line is closer to the true beats than the hops are.
            if (std::abs(t - c.at) < 2.0) {
                EXPECT_LT(std::abs(std::remainder(reading->fittedBeatNear(t) - 0.3, c.period)), 0.002) << t;
            }
        }
    }
}

TEST(BeatReadingTest, FollowsTheTempoWhereItIsAndGivesNoneWithoutTwoBeats) {
    // 118.5 BPM, then 123 from beat 60 on; the stored estimate is 0.1 % off.
    BeatGrid g;
    g.bpm = 118.62;
    const double hop = 512.0 / 48000.0;
    double t = 0.0;
    for (int i = 0; i < 120; ++i) {
        g.beatTimes.push_back(std::round(t / hop) * hop);
        t += i < 60 ? 47.4684 * hop : 60.0 / 123.0;
    }
    EXPECT_NEAR(BeatReading::around(g, g.beatTimes[20])->bpm(), 118.5, 118.5 * 2e-4);
    EXPECT_NEAR(BeatReading::around(g, g.beatTimes[100])->bpm(), 123.0, 123.0 * 2e-4);
    EXPECT_NEAR(BeatReading::around(g, -1.0)->bpm(), 118.5, 118.5 * 2e-4);
    EXPECT_NEAR(BeatReading::around(g, 1e6)->bpm(), 123.0, 123.0 * 2e-4);

    BeatGrid one;
    one.beatTimes = {1.0};
    EXPECT_FALSE(BeatReading::around(one, 1.0));
    EXPECT_FALSE(BeatReading::around(BeatGrid{}, 0.0));
}

TEST(BeatReadingTest, ReadsSparseAndShiftingGridsAtTheirOwnTempoClosely) {
    // As real analyses list them: a few beats at a time, often two to four periods apart, each run spaced by
    // whole hops (0.5973 s for 0.6) and set back on the drum where the next run starts, or moved by a third
    // of a period for a while where the tracker took the off-beat.
    constexpr double hop48 = 512.0 / 48000.0;
    BeatGrid runs;
    runs.bpm = 100.04;
    for (int run = 0; run < 12; ++run)
        for (int i = 0; i < 4; ++i)
            runs.beatTimes.push_back(std::round((0.38 + run * 8 * 0.6) / hop48 + i * 56.0) * hop48);
    BeatGrid sparse = gridOf(0.72, 110, 0.3, [](int i) { return i % 2 == 0 || i % 7 == 3; });
    sparse.bpm = 83.27;
    BeatGrid moved = gridOf(0.72, 110, 0.3, [](int i) { return i % 3 != 1; });
    moved.bpm = 83.27;
    for (std::size_t i = 0; i < moved.beatTimes.size(); ++i)
        if (moved.beatTimes[i] > 12.0 && moved.beatTimes[i] < 30.0) moved.beatTimes[i] += 0.24;
    struct Case {
        const char* what;
        const BeatGrid& grid;
        double period;
    };
    const Case cases[] = {{"runs on whole hops", runs, 0.6},
                          {"mostly two apart", sparse, 0.72},
                          {"moved for a while", moved, 0.72}};
    for (const auto& c : cases) {
        for (const double at : {8.0, 20.0, 40.0}) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(at));
            const auto reading = BeatReading::around(c.grid, at);
            ASSERT_TRUE(reading);
            // 0.05 %: a 16-beat fade drifts 4 ms at 120 BPM.
            EXPECT_NEAR(reading->period() / c.period, 1.0, 5e-4);
        }
    }
}

TEST(TempoRatioTest, ComparesTempoAcrossLevelsAndNudgesOnlyNearOne) {
    struct Case {
        double outgoing, incoming, ratio;
    };
    const Case cases[] = {
        {120.0, 125.0, 0.96},         // same level
        {129.9, 67.0, 129.9 / 134.0}, // incoming read at half tempo
        {67.0, 130.0, 134.0 / 130.0}, // outgoing read at half tempo
        {60.0, 88.0, 180.0 / 176.0},  // 180 read at a third, 176 at a half
        {30.0, 88.0, 180.0 / 176.0},  // 180 read at a sixth
        {41.0, 160.0, 164.0 / 160.0}, // a quarter
        {120.0, 100.0, 1.0},          // 1.2 at its nearest: left alone rather than clamped
        {120.0, 240.0 * 1.07, 1.0},   // outside at every level
        {120.0, 120.0, 1.0},          {120.0, 0.0, 1.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(matchedTempoRatio(c.outgoing, c.incoming), c.ratio, 1e-12)
            << c.outgoing << " / " << c.incoming;
}

TEST(TempoRatioTest, TellsOnWhichPartOfAnIncomingPeriodTheOutgoingBeatsFall) {
    struct Case {
        double outgoing, incoming;
        int outgoingMultiple, incomingMultiple;
    };
    const Case cases[] = {
        {125.0, 120.0, 1, 1},
        {83.33, 120.0, 3, 2}, // 125 read at two thirds: its beats fall on every half of the other's
        {120.0, 83.33, 2, 3}, // the other way round: on every third of a two-thirds period
        {80.05, 103.5, 4, 3}, // 106.7 read at three quarters
        {60.0, 88.0, 3, 2},
        {62.5, 120.0, 2, 1}, // half tempo: on the other's beats
        {120.0, 0.0, 1, 1},
    };
    for (const auto& c : cases) {
        const auto relation = tempoRelation(c.outgoing, c.incoming);
        EXPECT_EQ(relation.outgoing, c.outgoingMultiple) << c.outgoing << " / " << c.incoming;
        EXPECT_EQ(relation.incoming, c.incomingMultiple) << c.outgoing << " / " << c.incoming;
    }
}

} // namespace
} // namespace parvolane
