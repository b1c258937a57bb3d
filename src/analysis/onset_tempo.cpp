/*
 * Turns mono samples into frame energies, an onset envelope and a tempo estimate.
 * FrameEnergyAccumulator squares samples as they are pushed and, once a batch is buffered, sums
 * its whole frames and drops the samples no later frame needs; finish sums the whole frames that
 * remain. onsetEnvelope keeps the positive rises in energy, smooths them and scales them to a peak
 * of 1. estimateTempo autocorrelates that envelope over the lags of 60 to 220 BPM, refines the
 * best lag with a parabola and reports how far it stands above the mean.
 */
#include "analysis/onset_tempo.h"

#include <algorithm>
#include <cmath>

#include "models/beat_grid.h"

namespace parvolane::analysis {

namespace {
constexpr int kSmoothingHalfWidth = 3;
constexpr double kSilence = 1e-9;
constexpr double kShortestPeriod = 0.2727272727272727; // 60 / 220
constexpr double kLongestPeriod = 1.0;                 // 60 / 60
constexpr double kLowestBpm = 60.0;
constexpr double kHighestBpm = 220.0;
// Samples held before a batch of frames is summed: 16 hops plus the overlap (small enough to stay in cache).
constexpr std::size_t kBatchSamples = 16 * kHopLength + kFrameLength;

long long clampLag(long long lag, long long count) {
    // Keeps a lag within [1, count - 1] so that at least one product pair remains; when count is 0
    // or 1 the result is still 1.
    return std::max(1LL, std::min(count - 1, lag));
}
} // namespace

void FrameEnergyAccumulator::push(std::span<const double> samples) {
    for (double s : samples)
        m_squares.push_back(s * s);
    // Example: with 9216 squares buffered, (9216 - 1024) / 512 + 1 = 17 whole frames are summed,
    // leaving 512 squares that begin frame 17.
    if (m_squares.size() >= kBatchSamples) sumFrames((m_squares.size() - kFrameLength) / kHopLength + 1);
}

std::vector<double> FrameEnergyAccumulator::finish() {
    // Fewer than 1024 squares left means no whole frame remains, so they are discarded unused.
    if (m_squares.size() >= kFrameLength) sumFrames((m_squares.size() - kFrameLength) / kHopLength + 1);
    m_squares.clear();
    return std::move(m_energies);
}

void FrameEnergyAccumulator::sumFrames(std::size_t frames) {
    const double* sq = m_squares.data();
    std::size_t f = 0;
    // Four frames side by side: four independent running sums, each still added
    // in sample order.
    for (; f + 4 <= frames; f += 4) {
        // The four frames start one hop apart, so their windows overlap; the furthest read, at (f
        // + 3) × 512 + 1023, stays inside the buffer because f + 3 is below frames.
        const double* a = sq + f * kHopLength;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t j = 0; j < kFrameLength; ++j) {
            s0 += a[j];
            s1 += a[j + kHopLength];
            s2 += a[j + 2 * kHopLength];
            s3 += a[j + 3 * kHopLength];
        }
        for (double sum : {s0, s1, s2, s3})
            m_energies.push_back(std::sqrt(sum / static_cast<double>(kFrameLength)));
    }
    for (; f < frames; ++f) {
        const double* a = sq + f * kHopLength;
        double sum = 0.0;
        for (std::size_t j = 0; j < kFrameLength; ++j)
            sum += a[j];
        m_energies.push_back(std::sqrt(sum / static_cast<double>(kFrameLength)));
    }
    // This drops exactly the hops consumed, so the buffer again starts at the next frame's first
    // sample.
    m_squares.erase(m_squares.begin(), m_squares.begin() + static_cast<std::ptrdiff_t>(frames * kHopLength));
}

std::vector<double> frameEnergy(std::span<const double> mono) {
    FrameEnergyAccumulator accumulator;
    accumulator.push(mono);
    return accumulator.finish();
}

std::vector<double> onsetEnvelope(std::span<const double> energy) {
    const std::size_t count = energy.size();
    std::vector<double> rise(count, 0.0);
    for (std::size_t i = 1; i < count; ++i) {
        const double d = energy[i] - energy[i - 1];
        rise[i] = d > 0.0 ? d : 0.0; // NaN counts as no rise
    }

    std::vector<double> smooth(count, 0.0);
    const long long last = static_cast<long long>(count) - 1;
    for (long long i = 0; i <= last; ++i) {
        double sum = 0.0;
        int used = 0;
        for (long long k = -kSmoothingHalfWidth; k <= kSmoothingHalfWidth; ++k) {
            const long long j = i + k;
            if (j < 0 || j > last) continue;
            sum += rise[static_cast<std::size_t>(j)];
            ++used;
        }
        // used shrinks at the edges, so the ends average fewer frames rather than padding with
        // zeros; it is never zero because k = 0 always counts.
        smooth[static_cast<std::size_t>(i)] = sum / used;
    }

    double peak = 0.0;
    for (double v : smooth)
        peak = std::max(peak, v);
    // A silent envelope is left unscaled, so there is no division by a near-zero peak.
    if (peak > kSilence) {
        for (double& v : smooth)
            v /= peak;
    }
    return smooth;
}

Tempo estimateTempo(std::span<const double> envelope, double hop) {
    const long long length = static_cast<long long>(envelope.size());
    // At a hop of about 0.01161 s, the range spans lags 23 to 86 frames.
    const long long minLag = clampLag(roundHalfAway(kShortestPeriod / hop), length);
    const long long maxLag = clampLag(roundHalfAway(kLongestPeriod / hop), length);
    // Equal bounds mean the envelope is too short for the range, and the default Tempo is (0, 0).
    if (minLag >= maxLag) return {};

    std::vector<double> acf(static_cast<std::size_t>(maxLag - minLag + 1));
    for (long long lag = minLag; lag <= maxLag; ++lag) {
        const long long count = length - lag;
        double sum = 0.0;
        for (long long j = 0; j < count; ++j)
            sum += envelope[j] * envelope[j + lag];
        // Dividing by the number of products keeps long lags, which have fewer overlapping terms,
        // from scoring lower for that reason alone.
        acf[static_cast<std::size_t>(lag - minLag)] = sum / static_cast<double>(count);
    }
    const auto at = [&](long long lag) { return acf[static_cast<std::size_t>(lag - minLag)]; };

    // Strictly greater: on equal values the smaller lag, the faster tempo, wins.
    long long best = minLag;
    double bestValue = at(minLag);
    for (long long lag = minLag + 1; lag <= maxLag; ++lag) {
        if (at(lag) > bestValue) {
            best = lag;
            bestValue = at(lag);
        }
    }

    // At either end of the range the missing neighbour takes the peak's own value, which gives a
    // zero offset toward that side.
    const double y0 = best - 1 >= minLag ? at(best - 1) : bestValue;
    const double y2 = best + 1 <= maxLag ? at(best + 1) : bestValue;
    const double denom = y0 - 2.0 * bestValue + y2;
    // This is the vertex of the parabola through the three values, measured in lags. Example:
    // values 0.8, 1.0 and 0.6 give denom = -0.6 and delta = 0.2 × 0.5 / -0.6 ≈ -0.17, a shift
    // toward the larger neighbour.
    double delta = std::abs(denom) > kSilence ? (y0 - y2) * 0.5 / denom : 0.0;
    delta = std::clamp(delta, -1.0, 1.0);

    double sum = 0.0;
    for (double v : acf)
        sum += v;
    const double mean = sum / static_cast<double>(acf.size());

    // A mean above the threshold makes bestValue, which is at least the mean, positive. Example: a
    // best value of 1.0 and a mean of 0.6 give a confidence of 0.4.
    const double confidence = mean > kSilence ? std::clamp((bestValue - mean) / bestValue, 0.0, 1.0) : 0.0;
    const double bpm =
        std::clamp(60.0 / ((static_cast<double>(best) + delta) * hop), kLowestBpm, kHighestBpm);
    return {bpm, confidence};
}

} // namespace parvolane::analysis
