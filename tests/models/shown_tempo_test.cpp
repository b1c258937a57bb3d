#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "models/shown_tempo.h"

using namespace parvolane;

namespace {

// A drum part as the analysis's envelope shows it: each hit a sharp rise with a short decay, over a noise
// floor; the grid lists every `listedEvery`-th hit of the main pulse, each off by up to half a hop, with a
// few beats left out as a real grid does.
struct DrumPart {
    double bpm;         // the pulse a drummer counts
    int subdivisions;   // notes per pulse (4: sixteenths), played softly
    double softLevel;   // their height against an unaccented beat
    double listedEvery; // the grid's period in pulses: 3 for a 180 cadence read at 60, 0.5 for one read at 2x
    double seconds = 40.0;
};

BeatGrid analysed(const DrumPart& part) {
    BeatGrid grid;
    grid.hopSeconds = 512.0 / 44100.0;
    const auto hops = static_cast<std::size_t>(part.seconds / grid.hopSeconds);
    grid.onsetEnvelope.assign(hops, 0.0);
    std::uint32_t seed = 12345;
    for (double& v : grid.onsetEnvelope) {
        seed = seed * 1664525u + 1013904223u;
        v = 0.04 + 0.06 * (seed >> 8) / double(1u << 24);
    }
    const double pulse = 60.0 / part.bpm;
    const auto hit = [&](double t, double height) {
        const auto start = static_cast<std::size_t>(std::lround(t / grid.hopSeconds));
        for (std::size_t i = start; i < std::min(hops, start + 8); ++i)
            grid.onsetEnvelope[i] =
                std::max(grid.onsetEnvelope[i], height * std::exp(-double(i - start) / 2.0));
    };
    const double first = 0.5;
    for (int n = 0; first + n * pulse < part.seconds - 1.0; ++n) {
        hit(first + n * pulse, n % 4 == 0 ? 1.0 : 0.75);
        for (int s = 1; s < part.subdivisions; ++s)
            hit(first + (n + double(s) / part.subdivisions) * pulse, part.softLevel);
    }
    const double period = pulse * part.listedEvery;
    grid.bpm = 60.0 / period;
    for (int n = 0; first + n * period < part.seconds - 1.0; ++n) {
        if (n % 17 == 9 || n % 17 == 10) continue; // beats the tracker lost
        const double jitter = ((n * 7) % 5 - 2) * 0.2 * grid.hopSeconds;
        grid.beatTimes.push_back(first + n * period + jitter);
        grid.beatStrength.push_back(1.0);
    }
    grid.confidence = 0.8;
    return grid;
}

} // namespace

TEST(ShownTempo, ReadsTheLevelADrummerCounts) {
    struct Case {
        const char* name;
        DrumPart part;
        TempoRange range;
        double shown;
    };
    const Case cases[] = {
        {"180 cadence read at 60", {180, 1, 0.0, 3.0}, {}, 180.0},
        {"128 with soft sixteenths read at 64", {128, 4, 0.3, 2.0}, {}, 128.0},
        {"126 read at 63", {126, 2, 0.3, 2.0}, {}, 126.0},
        {"in range stays as analysed", {100, 2, 0.6, 1.0}, {}, 100.0},
        {"88 stays 88 (in range)", {176, 1, 0.0, 2.0}, {}, 88.0},
        {"220 read at 220 shown at half", {220, 1, 0.0, 1.0}, {}, 110.0},
        {"a range of the user's: 128 shown at 64", {128, 2, 0.3, 1.0}, {40.0, 100.0}, 64.0},
        {"a range of the user's: 176 read at 88, shown 176", {176, 1, 0.0, 2.0}, {120.0, 200.0}, 176.0},
        {"no level in range keeps the grid's", {50, 1, 0.0, 1.0}, {180.0, 200.0}, 50.0},
    };
    for (const Case& c : cases) {
        const BeatGrid grid = analysed(c.part);
        EXPECT_NEAR(shownTempo(grid, c.range), c.shown, 0.5) << c.name;
        EXPECT_EQ(grid, analysed(c.part)) << c.name << ": the grid is not changed";
    }
}

// The grid says 60, the drums hit only on its beats: nothing shows a faster pulse, so 60 it stays (no level
// in 80..200 is supported) rather than a guess.
TEST(ShownTempo, FasterLevelNeedsOnsetsBetweenTheBeats) {
    BeatGrid grid = analysed({60, 1, 0.0, 1.0});
    EXPECT_DOUBLE_EQ(shownTempoFactor(grid, {}), 1.0);
    // Soft notes between the beats (a hi-hat's eighths) do not make them beats either.
    grid = analysed({60, 2, 0.2, 1.0});
    EXPECT_DOUBLE_EQ(shownTempoFactor(grid, {}), 1.0);
}

TEST(ShownTempo, WithoutAnEnvelopeOrTempoTheGridsStays) {
    BeatGrid grid = analysed({180, 1, 0.0, 3.0});
    grid.onsetEnvelope.clear();
    EXPECT_DOUBLE_EQ(shownTempoFactor(grid, {}), 1.0);
    EXPECT_DOUBLE_EQ(shownTempoFactor(*BeatGrid::empty(), {}), 1.0);
    BeatGrid few = analysed({180, 1, 0.0, 3.0, 3.0});
    EXPECT_DOUBLE_EQ(shownTempoFactor(few, {}), 1.0);
}
