/*
 * Unit tests for each analysis stage in turn: frame energy and its streaming accumulator, the
 * onset envelope, tempo estimation, peak picking, beat tracking, the even-grid fallback and
 * gridFromEnvelope, which chains them. Inputs are tiny hand-built envelopes, energies and
 * candidate lists whose expected values can be traced by hand, and most checks are exact
 * equalities. Small helpers build impulse trains, candidates of strength 1.0 and the times of a
 * result.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis_pipeline.h"
#include "analysis/beat_tracking.h"
#include "analysis/onset_tempo.h"
#include "audio_fixtures.h"

using namespace parvolane;
using namespace parvolane::analysis;

namespace {

// About 0.01161 s per frame at 44.1 kHz.
constexpr double kHop44k = 512.0 / 44100.0;

// Ones at first, first + period, …: (160, 50, 20) gives frames 20, 70 and 120.
std::vector<double> impulses(std::size_t length, std::size_t period, std::size_t first = 0) {
    std::vector<double> v(length, 0.0);
    for (std::size_t i = first; i < length; i += period)
        v[i] = 1.0;
    return v;
}

std::vector<double> times(const std::vector<BeatCandidate>& beats) {
    std::vector<double> out;
    for (const auto& b : beats)
        out.push_back(b.time);
    return out;
}

std::vector<BeatCandidate> candidatesAt(const std::vector<double>& at) {
    std::vector<BeatCandidate> out;
    for (double t : at)
        out.push_back({1.0, t});
    return out;
}

} // namespace

TEST(FrameEnergy, CountsWholeFramesOnly) {
    const struct {
        std::size_t samples;
        std::size_t frames;
    } cases[] = {{0, 0}, {1023, 0}, {1024, 1}, {1535, 1}, {1536, 2}, {44100, 85}};
    // Counts follow (n − 1024) / 512 + 1 for n ≥ 1024: 1535 gives 1, 1536 gives 2 and 44100 gives
    // 85.
    for (const auto& c : cases) {
        EXPECT_EQ(frameEnergy(std::vector<double>(c.samples, 0.25)).size(), c.frames)
            << c.samples << " samples";
    }
}

TEST(FrameEnergy, IsTheRmsOfEachOverlappingFrame) {
    // Half a frame of 1s, then zeros: frame 0 holds 512 ones (rms sqrt(0.5)), frame 1 none.
    std::vector<double> signal(2048, 0.0);
    std::fill(signal.begin(), signal.begin() + 512, 1.0);
    // Frames start at 0, 512 and 1024; frame 0 holds 512 ones in 1024 samples, and frames 1 and 2
    // start past them.
    const auto energy = frameEnergy(signal);
    ASSERT_EQ(energy.size(), 3u);
    EXPECT_DOUBLE_EQ(energy[0], std::sqrt(0.5));
    EXPECT_EQ(energy[1], 0.0);
    EXPECT_EQ(energy[2], 0.0);
}

TEST(FrameEnergy, StreamingInAnyBlockSizeGivesTheSameValues) {
    std::vector<double> signal(50000); // several batches of frames
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = std::sin(i * 0.37) * std::cos(i * 0.0011);
    const auto whole = frameEnergy(signal);
    // Block sizes that do and do not divide 512, so partial frames must carry across pushes and
    // still match exactly.
    for (std::size_t block : {1u, 7u, 511u, 512u, 4096u}) {
        FrameEnergyAccumulator acc;
        for (std::size_t at = 0; at < signal.size(); at += block) {
            // The last block may be shorter than the others.
            acc.push(std::span<const double>(signal).subspan(at, std::min(block, signal.size() - at)));
        }
        EXPECT_EQ(acc.finish(), whole) << "block " << block;
    }
}

TEST(OnsetEnvelope, LoneRiseSpreadsOverSevenFramesAndScalesToOne) {
    // The only rise is d[10] = 0.7; windows i−3..i+3 contain it for frames 7 to 13, each averaging
    // 0.1 before scaling to 1.
    std::vector<double> energy(30, 0.2);
    for (std::size_t i = 10; i < energy.size(); ++i)
        energy[i] = 0.9;
    const auto env = onsetEnvelope(energy);
    ASSERT_EQ(env.size(), energy.size());
    for (std::size_t i = 0; i < env.size(); ++i)
        EXPECT_EQ(env[i], i >= 7 && i <= 13 ? 1.0 : 0.0) << i;
}

TEST(OnsetEnvelope, EndsAverageFourValues) {
    // A rise at frame 1 only: frame 0 averages d[0..3] (4 values), frame 4 averages d[1..7] (7 values).
    const std::vector<double> energy = {0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    const auto env = onsetEnvelope(energy);
    // Unscaled: s[0] = 1/4 is the peak, so s[0] -> 1 and s[4] = (1/7)/(1/4).
    EXPECT_EQ(env[0], 1.0);
    EXPECT_DOUBLE_EQ(env[4], (1.0 / 7) / (1.0 / 4));
    // Frame 5 averages d[2..8], which excludes the rise at frame 1.
    EXPECT_EQ(env[5], 0.0);
}

TEST(OnsetEnvelope, FallingOrSilentEnergyGivesAllZeros) {
    const std::vector<double> falling = {1.0, 0.9, 0.5, 0.4, 0.1, 0.0, 0.0, 0.0};
    for (double v : onsetEnvelope(falling))
        EXPECT_EQ(v, 0.0);
    // Rises below the silence threshold stay unscaled.
    const std::vector<double> tiny = {0.0, 1e-12, 1e-12, 1e-12};
    // The peak 1e-12/4 is below 1e-9, so it is left unscaled.
    EXPECT_DOUBLE_EQ(onsetEnvelope(tiny)[0], 1e-12 / 4);
}

TEST(EstimateTempo, LagRangeNeedsMoreThan24ValuesAt44k) {
    const struct {
        std::size_t length;
        bool found;
    } cases[] = {{8, false}, {24, false}, {25, true}};
    // At 44.1 kHz the lag range starts at 23, so 8 and 24 values leave it empty and 25 values give
    // lags 23 and 24.
    for (const auto& c : cases) {
        std::vector<double> env(c.length);
        for (std::size_t i = 0; i < env.size(); ++i)
            env[i] = (i * 7 % 5) / 4.0;
        const Tempo tempo = estimateTempo(env, kHop44k);
        if (c.found) {
            // Lags 23 and 24 only: before the clamp the tempo lies between lag 22 and lag 25.
            EXPECT_GE(tempo.bpm, 60.0 / (25 * kHop44k)) << c.length;
            EXPECT_LE(tempo.bpm, 220.0) << c.length;
        } else {
            EXPECT_EQ(tempo.bpm, 0.0) << c.length;
            EXPECT_EQ(tempo.confidence, 0.0) << c.length;
        }
    }
}

TEST(EstimateTempo, EqualAutocorrelationPicksTheSmallestLag) {
    // Impulses every 30 frames over 10 periods: lags 30, 60 and 90 have exactly equal mean products.
    const double hop = 0.01; // lags 27..100
    // With hop 0.01 the lags run from 27 to 100. Lag 30 has 9 coinciding pairs over 270, lag 60
    // has 8 over 240 and lag 90 has 7 over 210, all 1/30, and the strict comparison keeps 30.
    const Tempo tempo = estimateTempo(impulses(300, 30), hop);
    EXPECT_EQ(tempo.bpm, 60.0 / (30 * hop)); // neighbours equal (0), so no refinement
    EXPECT_GT(tempo.confidence, 0.35);
}

TEST(EstimateTempo, SilenceGivesTheFastestTempoWithNoConfidence) {
    const Tempo at44k = estimateTempo(std::vector<double>(200, 0.0), kHop44k);
    // Every autocorrelation is zero, so the mean is zero and the confidence is zero.
    EXPECT_EQ(at44k.bpm, 220.0); // lag 23 is 224.7 BPM, clamped
    EXPECT_EQ(at44k.confidence, 0.0);
    const double hop = 0.02; // lags 14..50
    // Lag 14 gives 60 / 0.28 ≈ 214.3 BPM, under 220, so it is not clamped.
    EXPECT_EQ(estimateTempo(std::vector<double>(200, 0.0), hop).bpm, 60.0 / (14 * hop));
}

TEST(EstimateTempo, RefinesBetweenNeighbouringLags) {
    // Impulses every 40.3 frames: lag 40 wins, lag 41 is stronger than lag 39, so the tempo moves towards 41.
    std::vector<double> env(2000, 0.0);
    for (int k = 0; roundHalfAway(k * 40.3) < 2000; ++k)
        env[roundHalfAway(k * 40.3)] = 1.0;
    const double hop = 0.01;
    const Tempo tempo = estimateTempo(env, hop);
    EXPECT_GT(tempo.bpm, 60.0 / (41 * hop));
    EXPECT_LT(tempo.bpm, 60.0 / (40 * hop));
}

TEST(EstimateTempo, ClickTrackAt120BpmFindsLag43) {
    const auto pcm = test::clickTrack(1, 44100, 12.0, 120.0, 0.1);
    std::vector<double> mono(pcm.begin(), pcm.end());
    for (double& v : mono)
        v /= 32768.0;
    const auto env = onsetEnvelope(frameEnergy(mono));
    const Tempo tempo = estimateTempo(env, kHop44k);
    // 60 / (120 × 0.01161) = 43.07 rounds to lag 43.
    EXPECT_EQ(roundHalfAway(60.0 / (tempo.bpm * kHop44k)), 43);
    EXPECT_NEAR(tempo.bpm, 120.0, 2.0);
    EXPECT_GT(tempo.confidence, 0.35);
}

TEST(PickPeaks, Cases) {
    const struct {
        const char* name;
        std::vector<double> envelope;
        double hop;
        double bpm;
        std::vector<BeatCandidate> expected;
    } cases[] = {
        {"flat top keeps the first", {0, 0.5, 1.0, 1.0, 0.2}, 0.01, 120.0, {{1.0, 0.02}}},
        {"stronger close peak replaces", {0, 0.5, 0.9, 0.1, 1.0, 0.1}, 0.1, 120.0, {{1.0, 0.4}}},
        {"weaker close peak is skipped", {0, 1.0, 0.1, 0.9, 0.1, 0.1}, 0.1, 120.0, {{1.0, 0.1}}},
        {"spaced peaks both kept", {0, 0.9, 0.1, 0.1, 0.5, 0.1}, 0.1, 120.0, {{0.9, 0.1}, {0.5, 0.4}}},
        {"threshold is inclusive", {0, 0.08, 0, 0.079, 0}, 0.01, 60.0, {{0.08, 0.01}}},
        {"ends are never candidates", {1.0, 0, 0, 0, 1.0}, 0.01, 60.0, {}},
    };
    for (const auto& c : cases) {
        // At hop 0.1 and 120 BPM the gap is round(2.5) = 3 frames: peaks 2 frames apart merge, and
        // peaks 3 apart are both kept. At hop 0.01 and 60 BPM the 0.079 peak misses the threshold,
        // and index 0 and the last index are never examined.
        const auto peaks = pickPeaks(c.envelope, c.hop, c.bpm);
        ASSERT_EQ(peaks.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            EXPECT_EQ(peaks[i].strength, c.expected[i].strength) << c.name;
            EXPECT_DOUBLE_EQ(peaks[i].time, c.expected[i].time) << c.name;
        }
    }
}

TEST(TrackBeats, ChainsAtWholePeriods) {
    const std::vector<double> envelope(300, 0.0);
    const struct {
        const char* name;
        std::vector<double> candidates;
        std::vector<double> expected;
    } cases[] = {
        {"off-beat candidate dropped", {0.5, 1.0, 1.25, 1.5, 2.0}, {0.5, 1.0, 1.5, 2.0}},
        {"a skipped beat costs nothing", {0.5, 1.0, 1.5, 2.0, 3.0}, {0.5, 1.0, 1.5, 2.0, 3.0}},
        {"a 10% late candidate starts no chain", {0.5, 1.05, 1.5, 2.0}, {0.5, 1.5, 2.0}},
    };
    for (const auto& c : cases) {
        // Period 0.5 s. 1.25 is a quarter period off and costs 400·(ln 0.5)² ≈ 192. 1.05 costs
        // about 3.6 from 0.5 and 4.4 towards 1.5, so the chain goes 0.5 → 1.5 directly at no cost.
        EXPECT_EQ(times(trackBeats(candidatesAt(c.candidates), envelope, 0.01, 120.0)), c.expected) << c.name;
    }
}

TEST(TrackBeats, FewerThanFourCandidatesLayTheEvenGrid) {
    std::vector<double> envelope(120);
    for (std::size_t i = 0; i < envelope.size(); ++i)
        envelope[i] = i / 1000.0;
    // Three candidates force the fallback: 120 frames × 0.01 = 1.2 s at a period of 0.5 gives 0,
    // 0.5 and 1.0.
    const auto beats = trackBeats(candidatesAt({0.33, 0.83, 1.1}), envelope, 0.01, 120.0);
    EXPECT_EQ(beats, arithmeticGrid(envelope, 0.01, 0.5));
    EXPECT_EQ(times(beats), (std::vector<double>{0.0, 0.5, 1.0}));
}

TEST(ArithmeticGrid, Over1Point2SecondsAtAQuarterSecond) {
    std::vector<double> envelope(12);
    for (std::size_t i = 0; i < envelope.size(); ++i)
        envelope[i] = i / 100.0;
    const auto beats = arithmeticGrid(envelope, 0.1, 0.25);
    // 12 frames × 0.1 = 1.2 s; after 1.0 the next time, 1.25, is past the end.
    EXPECT_EQ(times(beats), (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
    // Strength from the nearest frame, halves away from zero: 2.5 -> 3, 7.5 -> 8.
    const std::vector<double> strengths = {0.0, 0.03, 0.05, 0.08, 0.10};
    for (std::size_t i = 0; i < beats.size(); ++i)
        EXPECT_EQ(beats[i].strength, strengths[i]) << i;
}

TEST(ArithmeticGrid, TimesAccumulateByAddition) {
    const auto beats = arithmeticGrid(std::vector<double>(200, 0.0), 0.01, 0.1);
    ASSERT_GT(beats.size(), 10u);
    double t = 0.0;
    for (int i = 0; i < 10; ++i)
        t += 0.1;
    EXPECT_EQ(beats[10].time, t);
    // Adding 0.1 ten times gives 0.9999999999999999, which the grid must reproduce.
    EXPECT_NE(beats[10].time, 10 * 0.1); // 0.9999999999999999 against 1.0
}

TEST(GridFromEnvelope, EmptyCases) {
    // 7 frames is under the minimum of 8, and 24 frames give an empty lag range at 44.1 kHz.
    EXPECT_EQ(gridFromEnvelope(std::vector<double>(7, 0.5), kHop44k), BeatGrid::empty());
    EXPECT_EQ(gridFromEnvelope(std::vector<double>(24, 0.5), kHop44k), BeatGrid::empty()); // no lag range
}

TEST(GridFromEnvelope, SilenceGivesAnUnreliableEvenGridAt220) {
    // Silence gives bpm 220 and no peaks, so the even grid is laid with zero strengths and zero
    // confidence.
    const auto grid = gridFromEnvelope(std::vector<double>(200, 0.0), kHop44k);
    EXPECT_EQ(grid->bpm, 220.0);
    EXPECT_EQ(grid->confidence, 0.0);
    EXPECT_EQ(grid->beatTimes.front(), 0.0);
    EXPECT_DOUBLE_EQ(grid->beatTimes[1], 60.0 / 220);
    for (double s : grid->beatStrength)
        EXPECT_EQ(s, 0.0);
    EXPECT_FALSE(grid->isReliable());
}

TEST(GridFromEnvelope, EvenGridFallbackHasNoConfidence) {
    // Three clear impulses give a confident tempo but too few candidates to track.
    const auto env = impulses(160, 50, 20);
    // Impulses at frames 20, 70 and 120 leave only three candidates, one short of chaining.
    ASSERT_EQ(pickPeaks(env, kHop44k, estimateTempo(env, kHop44k).bpm).size(), 3u);
    ASSERT_GT(estimateTempo(env, kHop44k).confidence, 0.35);
    const auto grid = gridFromEnvelope(env, kHop44k);
    EXPECT_EQ(grid->beatTimes.front(), 0.0);
    // 160 frames are about 1.86 s; at roughly 103 BPM (0.58 s) that yields at least four grid
    // times.
    EXPECT_GE(grid->beatTimes.size(), 4u);
    EXPECT_EQ(grid->confidence, 0.0);
    EXPECT_FALSE(grid->isReliable());
}

TEST(GridFromEnvelope, FewerThanEightBeatsHalveTheConfidence) {
    const struct {
        std::size_t beats;
        double factor;
    } cases[] = {{5, 0.5}, {7, 0.5}, {8, 1.0}, {12, 1.0}};
    for (const auto& c : cases) {
        // Impulses every 50 frames (about 103 BPM), with silence after the last one.
        std::vector<double> env(50 * c.beats + 40, 0.0);
        for (std::size_t b = 0; b < c.beats; ++b)
            env[20 + 50 * b] = 1.0;
        const Tempo tempo = estimateTempo(env, kHop44k);
        const auto grid = gridFromEnvelope(env, kHop44k);
        ASSERT_EQ(grid->beatTimes.size(), c.beats) << c.beats;
        // 8 beats is the first count that keeps the full tempo confidence.
        EXPECT_EQ(grid->confidence, std::clamp(tempo.confidence * c.factor, 0.0, 1.0)) << c.beats;
        EXPECT_EQ(grid->bpm, tempo.bpm);
        EXPECT_EQ(grid->onsetEnvelope, env);
        EXPECT_EQ(grid->hopSeconds, kHop44k);
        // The impulses are already 1.0 and stay unchanged in the grid, so every chained beat has
        // strength 1.0.
        EXPECT_EQ(grid->beatStrength, std::vector<double>(c.beats, 1.0));
    }
}
