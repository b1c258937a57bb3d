#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace parvolane::analysis {

inline constexpr std::size_t kFrameLength = 1024;
inline constexpr std::size_t kHopLength = 512;

// Root-mean-square energy of 1024-sample frames every 512 samples, fed as the
// samples stream by so that the signal never has to be held whole. Samples wait
// in a bounded buffer and are summed a batch of frames at a time; each frame's
// sum of squares still runs from its first sample to its last, so the values
// equal those of a pass over the whole signal.
class FrameEnergyAccumulator {
public:
    void push(std::span<const double> samples);
    // The energies of every whole frame pushed so far; samples after the last
    // whole frame are not used.
    std::vector<double> finish();

private:
    void sumFrames(std::size_t frames);

    std::vector<double> m_energies;
    std::vector<double> m_squares; // squares of the samples from the next frame's start on
};

// Frame energies of a whole signal; a signal shorter than one frame gives none.
std::vector<double> frameEnergy(std::span<const double> mono);

// Rises in energy, smoothed over 7 frames and scaled so that the largest is 1
// (left unscaled when silent).
std::vector<double> onsetEnvelope(std::span<const double> energy);

struct Tempo {
    double bpm = 0.0;
    double confidence = 0.0;
};

// The strongest beat period between 60 and 220 BPM by autocorrelation of the
// envelope, and how clearly it stands out. (0, 0) when the envelope is too
// short to hold a period of that range.
Tempo estimateTempo(std::span<const double> envelope, double hop);

} // namespace parvolane::analysis
