#pragma once

#include <span>
#include <vector>

namespace parvolane::analysis {

// A possible beat: the envelope value there and its time in seconds.
struct BeatCandidate {
    double strength = 0.0;
    double time = 0.0;

    bool operator==(const BeatCandidate&) const = default;
};

// Fewer picked candidates than this and tracking lays the even grid instead.
inline constexpr std::size_t kFewestCandidatesToTrack = 4;

// Local maxima of the envelope of at least 0.08, at least half a beat apart (a stronger one moves the last).
std::vector<BeatCandidate> pickPeaks(std::span<const double> envelope, double hop, double bpm);

// The chain of candidates whose spacing best fits whole multiples of the beat period, in ascending time; the
// even grid from time 0 when there are fewer than kFewestCandidatesToTrack candidates.
std::vector<BeatCandidate> trackBeats(std::span<const BeatCandidate> candidates,
                                      std::span<const double> envelope, double hop, double bpm);

// Beats every period seconds from time 0 over the length the envelope covers; times accumulate by addition.
std::vector<BeatCandidate> arithmeticGrid(std::span<const double> envelope, double hop, double period);

} // namespace parvolane::analysis
