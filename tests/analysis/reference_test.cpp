// The streamed analysis against a plain computation over the whole signal, written straight from the stages:
// every value of the grid must agree.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis_pipeline.h"
#include "audio_fixtures.h"
#include "core/temp_folder.h"

using namespace parvolane;

namespace {

// Halves round away from zero on both sides: 2.5 gives 3 and -2.5 gives -3, where floor(x + 0.5)
// would give -2.
long long roundAway(double x) {
    return static_cast<long long>(x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5));
}
double clampTo(double x, double lo, double hi) {
    return x < lo ? lo : (x > hi ? hi : x);
}

// Same field order as BeatCandidate, strength first and time in seconds.
struct Beat {
    double strength;
    double time;
};

// Recomputes every stage over the whole signal at once: mix, frame RMS, onset envelope,
// autocorrelation tempo, peak picking and chain tracking. It returns an empty BeatGrid for fewer
// than 8 frames or an empty lag range.
BeatGrid reference(const std::vector<std::vector<double>>& channels, int rate) {
    // Mono: the channel itself, or the average added channel by channel.
    std::vector<double> mono;
    if (channels.size() == 1) {
        mono = channels[0];
    } else {
        // The mix is only as long as the shortest channel.
        std::size_t n = channels[0].size();
        for (const auto& ch : channels)
            n = std::min(n, ch.size());
        mono.assign(n, 0.0);
        for (const auto& ch : channels) {
            for (std::size_t j = 0; j < n; ++j)
                mono[j] += ch[j] / static_cast<double>(channels.size());
        }
    }

    std::vector<double> energy;
    // Frames of 1024 samples every 512, whole frames only: 44100 samples give (44100 − 1024) / 512
    // + 1 = 85 frames.
    for (std::size_t offset = 0; offset + 1024 <= mono.size(); offset += 512) {
        double sum = 0.0;
        for (std::size_t k = offset; k < offset + 1024; ++k)
            sum += mono[k] * mono[k];
        energy.push_back(std::sqrt(sum / 1024.0));
    }

    const int F = static_cast<int>(energy.size());
    std::vector<double> d(F, 0.0), s(F, 0.0);
    // Only rises count; d[0] stays 0 because frame 0 has no predecessor.
    for (int i = 1; i < F; ++i)
        d[i] = energy[i] - energy[i - 1] > 0 ? energy[i] - energy[i - 1] : 0.0;
    for (int i = 0; i < F; ++i) {
        double sum = 0.0;
        int count = 0;
        // The window i−3..i+3 is clipped at the ends, so frame 0 averages 4 values and inner
        // frames average 7.
        for (int k = std::max(0, i - 3); k <= std::min(F - 1, i + 3); ++k, ++count)
            sum += d[k];
        s[i] = sum / count;
    }
    double peak = 0.0;
    for (double v : s)
        peak = std::max(peak, v);
    std::vector<double> env = s;
    // Scales the maximum to 1 unless the peak is at most 1e-9; near-silence stays unscaled.
    if (peak > 1e-9) {
        for (int i = 0; i < F; ++i)
            env[i] = s[i] / peak;
    }

    // 512 / 44100 ≈ 0.01161 s per envelope frame.
    const double hop = 512.0 / rate;
    const int L = F;
    if (L < 8) return {};
    // At 44.1 kHz, 0.2727… / 0.01161 = 23.49 rounds to 23 and 1 / 0.01161 = 86.13 rounds to 86.
    // Both are clamped to L−1, so 24 frames give 23..23, an empty range, and 25 frames give
    // 23..24.
    const long long minLag = std::max(1LL, std::min<long long>(L - 1, roundAway(0.2727272727272727 / hop)));
    const long long maxLag = std::max(1LL, std::min<long long>(L - 1, roundAway(1.0 / hop)));
    if (minLag >= maxLag) return {};
    // Mean product of the envelope with itself shifted by lag; dividing by L−lag keeps long lags
    // comparable.
    auto acf = [&](long long lag) {
        double sum = 0.0;
        for (long long j = 0; j < L - lag; ++j)
            sum += env[j] * env[j + lag];
        return sum / static_cast<double>(L - lag);
    };
    long long best = minLag;
    for (long long lag = minLag; lag <= maxLag; ++lag) {
        // Strict comparison keeps the smallest lag when values tie.
        if (acf(lag) > acf(best)) best = lag;
    }
    const double bestValue = acf(best);
    // A neighbour outside the lag range is replaced by the peak value, which flattens that side of
    // the parabola.
    const double y0 = best - 1 >= minLag ? acf(best - 1) : bestValue;
    const double y2 = best + 1 <= maxLag ? acf(best + 1) : bestValue;
    const double denom = y0 - 2 * bestValue + y2;
    // The vertex offset of the parabola through the three values, zero when they are nearly
    // collinear and clamped to ±1 lag.
    const double delta = clampTo(std::fabs(denom) > 1e-9 ? (y0 - y2) * 0.5 / denom : 0.0, -1.0, 1.0);
    double total = 0.0;
    for (long long lag = minLag; lag <= maxLag; ++lag)
        total += acf(lag);
    const double mean = total / static_cast<double>(maxLag - minLag + 1);
    // How far the best lag stands above the mean of all lags, relative to the best, between 0 and
    // 1.
    const double tempoConfidence = mean > 1e-9 ? clampTo((bestValue - mean) / bestValue, 0.0, 1.0) : 0.0;
    // For silence every acf is 0, so best = 23 and 60 / (23 × 0.01161) = 224.7 is clamped to 220.
    const double bpm = clampTo(60.0 / ((best + delta) * hop), 60.0, 220.0);

    // Half a beat in frames: at 120 BPM and 44.1 kHz, 0.25 / 0.01161 = 21.5 rounds to 22.
    const long long gap = std::clamp(roundAway(60.0 / bpm * 0.5 / hop), 1LL, 1LL << 30);
    std::vector<Beat> peaks;
    // Starting at −gap lets the first local maximum always qualify.
    long long last = -gap;
    for (int i = 1; i <= L - 2; ++i) {
        const double v = env[i];
        // Keeps local maxima of at least 0.08; on a flat top the first equal frame passes, and
        // later equal ones within the gap are not stronger.
        if (v < 0.08 || v < env[i - 1] || v < env[i + 1]) continue;
        if (i - last >= gap) {
            peaks.push_back({v, i * hop});
            last = i;
        } else if (v > peaks.back().strength) {
            peaks.back() = {v, i * hop};
            last = i;
        }
    }

    const double period = 60.0 / bpm;
    std::vector<Beat> beats;
    if (peaks.size() < 4) {
        // Fewer than 4 peaks: an even grid from 0, times accumulated by addition, with strength
        // from the nearest frame.
        for (double t = 0.0; t < L * hop; t += period) {
            beats.push_back({env[std::clamp(roundAway(t / hop), 0LL, static_cast<long long>(L - 1))], t});
        }
    } else {
        const int n = static_cast<int>(peaks.size());
        std::vector<double> score(n);
        std::vector<int> prev(n, -1);
        // score[i] is the best chain ending at peak i. A link costs 400·g², where g is the log
        // ratio of the gap to the nearest whole number of periods: at period 0.5, a 0.55 s gap
        // gives g = ln 1.1 ≈ 0.095 and a cost of 3.6, while a 1.0 s gap gives k = 2 and costs
        // nothing.
        for (int i = 0; i < n; ++i) {
            score[i] = peaks[i].strength;
            double top = 0.0;
            int topJ = -1;
            for (int j = 0; j < i; ++j) {
                const double diff = peaks[i].time - peaks[j].time;
                if (diff <= 0) continue;
                const double k = static_cast<double>(std::clamp(roundAway(diff / period), 1LL, 1000000000LL));
                const double g = std::log(diff / (k * period));
                const double c = score[j] - 400 * g * g + peaks[i].strength;
                // top starts at 0, so only links with a positive total are taken; ties keep the
                // earlier j.
                if (c > top) top = c, topJ = j;
            }
            if (topJ >= 0) score[i] = top, prev[i] = topJ;
        }
        // Ends at the highest score, the earliest on ties, and follows prev back until −1.
        int end = 0;
        for (int i = 0; i < n; ++i) {
            if (score[i] > score[end]) end = i;
        }
        std::vector<int> chain;
        for (int i = end; i >= 0; i = prev[i])
            chain.push_back(i);
        std::reverse(chain.begin(), chain.end());
        for (int i : chain)
            beats.push_back(peaks[i]);
    }

    BeatGrid grid;
    grid.bpm = bpm;
    for (const Beat& b : beats) {
        grid.beatTimes.push_back(b.time);
        grid.beatStrength.push_back(b.strength);
    }
    grid.confidence = clampTo(tempoConfidence * (beats.size() < 8 ? 0.5 : 1.0), 0.0, 1.0);
    // The even-grid fallback always has zero confidence.
    if (peaks.size() < 4) grid.confidence = 0.0;
    grid.onsetEnvelope = env;
    grid.hopSeconds = hop;
    return grid;
}

::testing::AssertionResult close(double a, double b) {
    // Exact equality, which also covers two zeros, or a relative difference of at most 1e-9.
    if (a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << a << " against " << b;
}

void expectSameGrid(const BeatGrid& got, const BeatGrid& want) {
    EXPECT_TRUE(close(got.bpm, want.bpm)) << "bpm";
    EXPECT_TRUE(close(got.confidence, want.confidence)) << "confidence";
    EXPECT_TRUE(close(got.hopSeconds, want.hopSeconds)) << "hop";
    // Sizes are asserted before the loops index both grids.
    ASSERT_EQ(got.beatTimes.size(), want.beatTimes.size());
    ASSERT_EQ(got.beatStrength.size(), want.beatStrength.size());
    ASSERT_EQ(got.onsetEnvelope.size(), want.onsetEnvelope.size());
    for (std::size_t i = 0; i < got.beatTimes.size(); ++i) {
        EXPECT_TRUE(close(got.beatTimes[i], want.beatTimes[i])) << "beat " << i;
        EXPECT_TRUE(close(got.beatStrength[i], want.beatStrength[i])) << "strength " << i;
    }
    for (std::size_t i = 0; i < got.onsetEnvelope.size(); ++i) {
        EXPECT_TRUE(close(got.onsetEnvelope[i], want.onsetEnvelope[i])) << "envelope " << i;
    }
}

// Deinterleaves and scales 16-bit samples the way the file format defines them.
std::vector<std::vector<double>> channelsOf(const std::vector<std::int16_t>& pcm, int channels) {
    std::vector<std::vector<double>> out(channels);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        out[i % channels].push_back(pcm[i] / 32768.0);
    return out;
}

class ReferenceTest : public test::TempFolderTest {};

} // namespace

TEST_F(ReferenceTest, StreamedAnalysisEqualsTheWholeSignalComputation) {
    const struct {
        const char* name;
        int channels;
        int rate;
        double seconds;
        double bpm;
    } cases[] = {
        {"stereo 44.1 kHz at 120", 2, 44100, 20.0, 120.0},
        {"mono 48 kHz at 93", 1, 48000, 15.0, 93.0},
        {"three channels 22.05 kHz at 170", 3, 22050, 12.0, 170.0},
        {"stereo, 0.3 s (no tempo range)", 2, 44100, 0.3, 120.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pcm = test::clickTrack(c.channels, c.rate, c.seconds, c.bpm, 0.137);
        // Names are unique per case: 2 channels at 44100 Hz give "244100.wav".
        const std::filesystem::path file = path(std::to_string(c.channels * 100000 + c.rate) + ".wav");
        test::writePcm16Wav(file, c.channels, c.rate, pcm);
        const BeatGridPtr got = analysis::analyzeWavFile(file);
        expectSameGrid(*got, reference(channelsOf(pcm, c.channels), c.rate));
        // The 0.3 s case has 13230 samples, only 24 frames and so no lag range, hence only longer
        // cases must chain.
        if (c.seconds > 1) {
            EXPECT_GE(got->beatTimes.size(), 8u); // a real chain, not a fallback
        }
    }
}

TEST_F(ReferenceTest, FloatSamplesIncludingNonFiniteOnes) {
    auto pcm = test::clickTrack(2, 44100, 8.0, 128.0, 0.05);
    std::vector<float> samples;
    for (std::int16_t s : pcm)
        samples.push_back(static_cast<float>(s / 32768.0 * 1.7));
    // Index 1000 is in channel 0, 2001 in channel 1 and 30000 in channel 0.
    samples[1000] = std::numeric_limits<float>::infinity();
    samples[2001] = -std::numeric_limits<float>::infinity();
    samples[30000] = std::numeric_limits<float>::quiet_NaN();
    const std::filesystem::path file = path("float.wav");
    test::writeFile(file, test::WavBytes::file({{"fmt ", test::WavBytes::fmtBody(3, 2, 44100, 32)},
                                                {"data", test::rawSamples(samples)}}));

    std::vector<std::vector<double>> channels(2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The reference reads every non-finite sample as 0.0, which the streamed reader must
        // match.
        channels[i % 2].push_back(std::isfinite(samples[i]) ? static_cast<double>(samples[i]) : 0.0);
    }
    const BeatGridPtr got = analysis::analyzeWavFile(file);
    expectSameGrid(*got, reference(channels, 44100));
    for (double v : got->onsetEnvelope)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_NO_THROW(got->toJson());
}
