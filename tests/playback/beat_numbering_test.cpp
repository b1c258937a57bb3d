#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "playback/beat_numbering.h"

using namespace parvolane;

namespace {

// A grid as the analysis leaves it: beats at `bpm` that speed up a little, some lost, one stray beat listed
// between two others. Returns the true beat times alongside.
struct RealGrid {
    BeatGrid grid;
    std::vector<double> trueBeats;
};

RealGrid realGrid(double bpm, int beats) {
    RealGrid r;
    double t = 0.3;
    for (int n = 0; n < beats; ++n) {
        r.trueBeats.push_back(t);
        t += 60.0 / (bpm * (1.0 + 0.0005 * n)); // 2.5% faster by beat 50
    }
    r.grid.bpm = bpm;
    for (int n = 0; n < beats; ++n) {
        if (n == 9 || (n >= 20 && n < 25)) continue; // one beat lost, then five
        r.grid.beatTimes.push_back(r.trueBeats[n] + (n % 3 - 1) * 0.004);
        if (n == 30) r.grid.beatTimes.push_back((r.trueBeats[30] + r.trueBeats[31]) / 2.0); // a stray
    }
    r.grid.beatStrength.assign(r.grid.beatTimes.size(), 1.0);
    r.grid.confidence = 0.8;
    return r;
}

} // namespace

TEST(BeatNumbering, CountsEveryBeatAcrossGapsAndStrays) {
    const RealGrid r = realGrid(120, 60);
    const BeatNumbering numbering(r.grid);
    ASSERT_FALSE(numbering.isEmpty());
    for (int phrase : {4, 8, 16}) {
        for (int n = 0; n < 60; ++n) {
            // Just after the beat and just before the next: the same count.
            for (double into : {0.02, 0.9}) {
                const double t = r.trueBeats[n] + into * (60.0 / 120.0);
                const auto position = numbering.positionAt(t);
                ASSERT_TRUE(position);
                EXPECT_EQ(countInPhrase(*position, 1.0, phrase), n % phrase + 1)
                    << "beat " << n << " at " << into << " of the way, phrase " << phrase;
            }
        }
    }
}

TEST(BeatNumbering, CountsAtTheLevelShown) {
    // A 180 cadence the grid lists at 60: three counts to each listed beat.
    BeatGrid grid;
    for (int n = 0; n < 20; ++n)
        grid.beatTimes.push_back(0.5 + n * 1.0);
    const BeatNumbering numbering(grid);
    for (int n = 0; n < 57; ++n) {
        const double t = 0.5 + n / 3.0 + 0.05;
        EXPECT_EQ(countInPhrase(*numbering.positionAt(t), 3.0, 8), n % 8 + 1) << n;
    }
    // And at half: a 220 read at 220, shown at 110, counts every other beat.
    EXPECT_EQ(countInPhrase(*numbering.positionAt(0.5 + 2.05), 0.5, 8), 2);
    EXPECT_EQ(countInPhrase(*numbering.positionAt(0.5 + 3.05), 0.5, 8), 2);
}

TEST(BeatNumbering, TimeAtIsTheInverseAndBeyondTheEndsThePeriodGoesOn) {
    const RealGrid r = realGrid(100, 40);
    const BeatNumbering numbering(r.grid);
    for (double t : {0.0, 0.3, 5.0, 12.34, 20.0, 40.0}) {
        const auto position = numbering.positionAt(t);
        ASSERT_TRUE(position);
        EXPECT_NEAR(*numbering.timeAt(*position), t, 1e-9) << t;
    }
    // Before the first beat the count runs backwards from 1 through the phrase's end.
    EXPECT_EQ(countInPhrase(*numbering.positionAt(0.3 - 0.1), 1.0, 8), 8);
}

TEST(BeatNumbering, NothingToCountWithoutTwoBeatsAPeriodApart) {
    BeatGrid one;
    one.beatTimes = {1.0};
    for (const BeatGrid* grid : {BeatGrid::empty().get(), static_cast<const BeatGrid*>(&one)}) {
        const BeatNumbering numbering(*grid);
        EXPECT_TRUE(numbering.isEmpty());
        EXPECT_FALSE(numbering.positionAt(1.0));
        EXPECT_FALSE(numbering.timeAt(1.0));
    }
}
