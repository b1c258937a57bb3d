#pragma once

#include <vector>

#include <QString>

namespace parvolane {

// A short stretch of a file's audio, mixed to mono, at the file's own sample rate.
struct PcmWindow {
    int sampleRate = 0;
    double startSeconds = 0.0; // time of the first sample in the file
    std::vector<float> samples;
};

// Decodes [fromSeconds, fromSeconds + seconds) of the first audio stream of `path` with FFmpeg, placing
// samples by the decoder's own timestamps (as the player's position counts them). Throws AudioDecodeError.
PcmWindow decodePcmWindow(const QString& path, double fromSeconds, double seconds);

} // namespace parvolane
