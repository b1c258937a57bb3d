#pragma once

#include <stdexcept>

#include <QString>

namespace parvolane {

// The decoder could not turn a file into WAV; the message is FFmpeg's own ("Unknown conversion error" when it
// gives none).
class AudioDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the first audio stream of inputPath with FFmpeg and writes it to outputPath as 16-bit PCM WAV at
// the source's sample rate and channel count. The file is written under a temporary name beside outputPath
// and renamed when complete, so a failed or interrupted decode never leaves a partial file at outputPath.
// Throws AudioDecodeError.
void decodeToWav(const QString& inputPath, const QString& outputPath);

} // namespace parvolane
