/*
 * Finds beats in an onset envelope. pickPeaks keeps local maxima above a threshold spaced at least
 * half a beat apart. trackBeats runs a dynamic programme over those candidates, linking each one
 * to the earlier one whose spacing best fits a whole number of periods, and returns the
 * highest-scoring chain. With too few candidates it lays the even grid of arithmeticGrid instead.
 */
#include "analysis/beat_tracking.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "models/beat_grid.h"

namespace parvolane::analysis {

namespace {
constexpr double kPeakThreshold = 0.08;
constexpr long long kLargestGap = 1LL << 30;
constexpr double kIntervalPenalty = 400.0;
constexpr long long kLargestMultiple = 1'000'000'000LL;
} // namespace

std::vector<BeatCandidate> pickPeaks(std::span<const double> envelope, double hop, double bpm) {
    // The minimum spacing in envelope frames is half a beat: at 120 BPM with a hop of 0.01161 s,
    // 0.25 / 0.01161 ≈ 21.5, which rounds to 22.
    const long long gap = std::clamp(roundHalfAway(60.0 / bpm * 0.5 / hop), 1LL, kLargestGap);
    // Starting at -gap makes the first qualifying peak always pass the spacing test, so
    // candidates.back() below always has an element.
    long long last = -gap;
    std::vector<BeatCandidate> candidates;
    const long long length = static_cast<long long>(envelope.size());
    for (long long i = 1; i + 1 < length; ++i) {
        const double v = envelope[i];
        if (!(v >= kPeakThreshold)) continue;
        if (!(v >= envelope[i - 1] && v >= envelope[i + 1])) continue;
        const double time = static_cast<double>(i) * hop;
        if (i - last >= gap) {
            candidates.push_back({v, time});
            last = i;
        } else if (v > candidates.back().strength) {
            candidates.back() = {v, time};
            last = i;
        }
    }
    return candidates;
}

std::vector<BeatCandidate> trackBeats(std::span<const BeatCandidate> candidates,
                                      std::span<const double> envelope, double hop, double bpm) {
    const double period = 60.0 / bpm;
    const std::size_t n = candidates.size();
    if (n < kFewestCandidatesToTrack) return arithmeticGrid(envelope, hop, period);

    std::vector<double> score(n);
    std::vector<std::optional<std::size_t>> previous(n);
    for (std::size_t i = 0; i < n; ++i) {
        score[i] = candidates[i].strength;
        double best = 0.0;
        std::optional<std::size_t> bestJ;
        for (std::size_t j = 0; j < i; ++j) {
            const double diff = candidates[i].time - candidates[j].time;
            if (!(diff > 0.0)) continue;
            // k is the nearest whole number of periods in the gap, at least 1, and g is the gap's
            // log distance from k periods. Example: a period of 0.5 s and a gap of 0.55 s give k =
            // 1, g = ln 1.1 ≈ 0.095 and a penalty of 400 × 0.0091 ≈ 3.6.
            const long long k = std::clamp(roundHalfAway(diff / period), 1LL, kLargestMultiple);
            const double g = std::log(diff / (static_cast<double>(k) * period));
            const double candidate = score[j] - kIntervalPenalty * g * g + candidates[i].strength;
            if (candidate > best) {
                best = candidate;
                bestJ = j;
            }
        }
        // Only a positive linked score links; otherwise this candidate starts a chain of its own.
        if (bestJ) {
            score[i] = best;
            previous[i] = bestJ;
        }
    }

    // The comparison is strict, so on equal scores the earliest index ends the chain.
    std::size_t end = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (score[i] > score[end]) end = i;
    }

    std::vector<std::size_t> chain;
    for (std::optional<std::size_t> at = end; at; at = previous[*at])
        chain.push_back(*at);
    // The chain is collected walking backwards from its end; sorting the indices restores input
    // order, which is ascending time for the output of pickPeaks.
    std::sort(chain.begin(), chain.end());

    std::vector<BeatCandidate> beats;
    beats.reserve(chain.size());
    for (std::size_t index : chain)
        beats.push_back(candidates[index]);
    return beats;
}

std::vector<BeatCandidate> arithmeticGrid(std::span<const double> envelope, double hop, double period) {
    const long long length = static_cast<long long>(envelope.size());
    const double total = static_cast<double>(length) * hop;
    std::vector<BeatCandidate> beats;
    for (double t = 0.0; t < total; t += period) {
        // This is the frame nearest to t, clamped so that a beat near the end never reads past the
        // envelope.
        const long long idx = std::clamp(roundHalfAway(t / hop), 0LL, length - 1);
        beats.push_back({envelope[idx], t});
    }
    return beats;
}

} // namespace parvolane::analysis
