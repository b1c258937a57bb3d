#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"

namespace parvolane {

// A file the WAV reader cannot read: not RIFF WAVE, a header cut short, or a sample encoding it does not
// take.
class WavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Streams the samples of a RIFF WAVE file: integer PCM of 8, 16, 24 or 32 bits, IEEE float of 32 or 64 bits,
// plain or in the extensible header, with any chunks before "data". Samples come out as doubles scaled to
// -1..1 (integers divided by 2^(bits-1), 8-bit offset by 128); a non-finite float sample reads as 0 so that
// no NaN reaches the analysis.
class WavReader {
public:
    // Opens the file and reads its header. Throws WavError.
    explicit WavReader(const std::filesystem::path& path);

    int channels() const { return m_channels; }
    int sampleRate() const { return m_sampleRate; }
    // The frames in the file; for a recording cut short, the whole frames that are there.
    std::int64_t frameCount() const { return m_frameCount; }
    // The "data" chunk declares more than the file holds (a recording cut short).
    bool cutShort() const { return m_cutShort; }

    // Reads up to interleaved.size() / channels() frames into interleaved and returns how many were read; 0
    // at the end of the data. Throws WavError when the file ends before the data chunk does.
    std::size_t read(std::span<double> interleaved);

private:
    enum class Encoding { Unsigned8, Signed16, Signed24, Signed32, Float32, Float64 };

    [[noreturn]] void fail(const std::string& reason) const;
    void readHeader();
    // Reads up to `size` bytes at the reading position; fewer only at the end of the file.
    std::int64_t readSome(char* into, std::int64_t size);
    void readExactly(char* into, std::int64_t size, const char* what);

    std::string m_path; // UTF-8, for messages
    platform::File m_file;
    std::int64_t m_size = 0;
    std::int64_t m_pos = 0;
    int m_channels = 0;
    int m_sampleRate = 0;
    Encoding m_encoding = Encoding::Signed16;
    int m_bytesPerSample = 0;
    std::int64_t m_frameCount = 0;
    std::int64_t m_framesLeft = 0;
    std::vector<char> m_buffer;
    bool m_cutShort = false;
};

// For a RIFF WAVE file cut short, the length of what is there in milliseconds; none for any other file.
std::optional<std::int64_t> cutShortWavMilliseconds(const std::filesystem::path& path);

} // namespace parvolane
