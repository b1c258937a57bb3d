#pragma once

#include <filesystem>
#include <vector>

#include "models/beat_grid.h"

namespace parvolane::analysis {

// The grid from an onset envelope: tempo, peaks, tracking and the confidence thresholds. Empty when the
// envelope is under 8 values or holds no tempo.
BeatGridPtr gridFromEnvelope(std::vector<double> envelope, double hop);

// The whole analysis of one WAV file. The file is read in blocks and each block is mixed to mono and fed to
// the frame energies at once, so memory does not grow with the file; the values are those of a pass over the
// whole signal. Throws WavError when the reader rejects the file.
BeatGridPtr analyzeWavFile(const std::filesystem::path& wavPath);

} // namespace parvolane::analysis
