/*
 * Reads RIFF WAVE files as a stream of doubles. The constructor opens the file and walks its
 * chunks, taking the sample encoding, channel count and rate from the format chunk. It stops with
 * the read position at the start of the sample data and works out the frame count from that chunk.
 * Each read call then converts whole frames from there and tracks how many remain. Every failure,
 * from file errors to malformed headers, surfaces as WavError with the path in its message, and
 * cutShortWavMilliseconds opens a reader only to report how much of a truncated recording is
 * there.
 */
#include "platform/wav_reader.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace parvolane {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
// Format tags read from the first two bytes of the format chunk; the extensible tag defers the
// real tag to its sub-format.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The GUID of an extensible sub-format after its leading format tag: 0000xxxx-0000-0010-8000-00aa00389b71.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The value is built from bytes, independent of the host's byte order, since every WAVE field is
// little-endian.
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Maps NaN and infinities to silence.
double finiteOrZero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

// read converts at most 16 such blocks per call (65536 frames), which bounds the scratch buffer.
constexpr std::size_t kBlockFrames = 4096;

} // namespace

WavReader::WavReader(const std::filesystem::path& path) : m_path(platform::utf8Path(path)) {
    try {
        m_file = platform::File(path, platform::OpenMode::readOnly);
        m_size = static_cast<std::int64_t>(m_file.size());
    } catch (const platform::FileError& e) {
        throw WavError(std::string("Cannot open WAV file ") + m_path + ": " + e.what());
    }
    readHeader();
}

void WavReader::fail(const std::string& reason) const {
    throw WavError("Cannot read WAV file " + m_path + ": " + reason);
}

// Advances m_pos by what was actually read, so a short read at the end of the file leaves the
// position at the end; file errors become WavError through fail, which does not return.
std::int64_t WavReader::readSome(char* into, std::int64_t size) {
    try {
        const std::size_t got =
            m_file.readAt(static_cast<std::uint64_t>(m_pos), into, static_cast<std::size_t>(size));
        m_pos += static_cast<std::int64_t>(got);
        return static_cast<std::int64_t>(got);
    } catch (const platform::FileError& e) {
        fail(e.what());
    }
}

void WavReader::readExactly(char* into, std::int64_t size, const char* what) {
    if (readSome(into, size) != size) fail(std::string("the file is truncated (in the ") + what + ")");
}

void WavReader::readHeader() {
    // The first 12 bytes must be the RIFF tag, a size that is not checked, and the WAVE tag.
    unsigned char riff[12];
    if (readSome(reinterpret_cast<char*>(riff), 12) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        fail("not a RIFF WAVE file");
    }

    bool haveFormat = false;
    for (;;) {
        unsigned char header[8];
        const std::int64_t got = readSome(reinterpret_cast<char*>(header), 8);
        // Zero bytes mean the chunk list ended without sample data; a partial header means the
        // file stops in the middle of one.
        if (got == 0) fail("no \"data\" chunk");
        if (got != 8) fail("the file is truncated (in a chunk header)");
        const std::uint32_t size = le32(header + 4);

        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (size < 16) fail("the \"fmt \" chunk is too short");
            // Chunks are padded to an even length, so an odd size reads one extra byte and the
            // next chunk header stays aligned: a size of 17 reads 18.
            std::vector<unsigned char> fmt(size + (size & 1));
            readExactly(reinterpret_cast<char*>(fmt.data()), static_cast<std::int64_t>(fmt.size()),
                        "\"fmt \" chunk");
            std::uint16_t tag = le16(fmt.data());
            const int channels = le16(fmt.data() + 2);
            const std::uint32_t sampleRate = le32(fmt.data() + 4);
            const int blockAlign = le16(fmt.data() + 12);
            const int bits = le16(fmt.data() + 14);
            if (tag == kFormatExtensible) {
                if (size < 40) fail("the extensible \"fmt \" chunk is too short");
                // The sub-format's first two bytes (offset 24) hold the actual format tag, and its
                // remaining 14 must match the fixed tail; only then does that tag replace the
                // extensible one.
                if (std::memcmp(fmt.data() + 26, kGuidTail, sizeof kGuidTail) != 0) {
                    fail("unsupported extensible sub-format");
                }
                tag = le16(fmt.data() + 24);
            }
            if (tag == kFormatPcm && bits == 8)
                m_encoding = Encoding::Unsigned8;
            else if (tag == kFormatPcm && bits == 16)
                m_encoding = Encoding::Signed16;
            else if (tag == kFormatPcm && bits == 24)
                m_encoding = Encoding::Signed24;
            else if (tag == kFormatPcm && bits == 32)
                m_encoding = Encoding::Signed32;
            else if (tag == kFormatFloat && bits == 32)
                m_encoding = Encoding::Float32;
            else if (tag == kFormatFloat && bits == 64)
                m_encoding = Encoding::Float64;
            else
                fail("unsupported sample encoding (format " + std::to_string(tag) + ", " +
                     std::to_string(bits) + " bits)");
            // A rate above the signed int range would not fit m_sampleRate.
            if (sampleRate > 0x7FFFFFFFu) fail("invalid sample rate " + std::to_string(sampleRate));
            m_channels = channels;
            m_sampleRate = static_cast<int>(sampleRate);
            m_bytesPerSample = bits / 8;
            // The header's frame size must agree with channels times bytes per sample, because
            // frames are counted from the latter: 2 channels of 24 bits need a block of 6.
            if (blockAlign != channels * m_bytesPerSample) {
                fail("block size " + std::to_string(blockAlign) + " does not match " +
                     std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
            }
            haveFormat = true;
            // A later format chunk would overwrite this one; the loop goes on looking for the data
            // chunk.
            continue;
        }

        if (std::memcmp(header, "data", 4) == 0) {
            if (!haveFormat) fail("no \"fmt \" chunk before the \"data\" chunk");
            const std::int64_t frameBytes = static_cast<std::int64_t>(m_channels) * m_bytesPerSample;
            // m_pos lies just past the data chunk's header here, so present is the number of bytes
            // that follow it in the file.
            const std::int64_t present = m_size - m_pos;
            std::int64_t bytes = size;
            // A recorder that lost power leaves the planned length in the header: the whole frames that
            // were written are the recording.
            if (present < bytes) {
                m_cutShort = true;
                // Cut down to whole frames: 1003 bytes present with 4-byte frames keep 1000, which
                // is 250 frames.
                bytes = frameBytes > 0 ? present - present % frameBytes : 0;
            }
            // Only a length that fits in the file can reach this test, and for such a length a
            // partial final frame is an error rather than a trimmed tail.
            if (frameBytes > 0 && bytes % frameBytes != 0) {
                fail("the \"data\" chunk ends inside a sample frame");
            }
            m_frameCount = frameBytes > 0 ? bytes / frameBytes : 0;
            m_framesLeft = m_frameCount;
            return;
        }

        // Any other chunk (LIST, fact, cue, ...) is skipped, with its pad byte.
        const std::int64_t skip = static_cast<std::int64_t>(size) + (size & 1);
        if (m_size - m_pos < skip) fail("the file is truncated (in a chunk)");
        // Only the position moves; nothing of the skipped chunk is read.
        m_pos += skip;
    }
}

std::size_t WavReader::read(std::span<double> interleaved) {
    // Also returns 0 for a reader with zero channels, whose data holds no frames.
    if (m_channels <= 0 || m_framesLeft == 0) return 0;
    const std::size_t channels = static_cast<std::size_t>(m_channels);
    // Frames are limited by the span, by what remains and by the block cap; a span smaller than
    // one frame reads nothing.
    std::size_t frames =
        std::min<std::size_t>(interleaved.size() / channels, static_cast<std::size_t>(m_framesLeft));
    frames = std::min(frames, kBlockFrames * 16);
    const std::size_t samples = frames * channels;
    const std::size_t bytes = samples * static_cast<std::size_t>(m_bytesPerSample);
    // The buffer only grows, so repeated reads of the same size reuse it.
    if (m_buffer.size() < bytes) m_buffer.resize(bytes);
    readExactly(m_buffer.data(), static_cast<std::int64_t>(bytes), "\"data\" chunk");
    const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.data());

    switch (m_encoding) {
    case Encoding::Unsigned8:
        for (std::size_t i = 0; i < samples; ++i)
            interleaved[i] = (static_cast<int>(p[i]) - 128) / 128.0;
        break;
    case Encoding::Signed16:
        // On a little-endian host the bytes copy straight into an int16; memcpy avoids a
        // misaligned access into the char buffer.
        if constexpr (std::endian::native == std::endian::little) {
            for (std::size_t i = 0; i < samples; ++i) {
                std::int16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                interleaved[i] = v / 32768.0;
            }
        } else {
            for (std::size_t i = 0; i < samples; ++i, p += 2) {
                interleaved[i] = static_cast<std::int16_t>(le16(p)) / 32768.0;
            }
        }
        break;
    case Encoding::Signed24:
        for (std::size_t i = 0; i < samples; ++i, p += 3) {
            // Place the three bytes at the top of a 32-bit word, then shift back keeping the sign.
            const std::uint32_t raw = (static_cast<std::uint32_t>(p[0]) << 8) |
                                      (static_cast<std::uint32_t>(p[1]) << 16) |
                                      (static_cast<std::uint32_t>(p[2]) << 24);
            // An arithmetic shift of the signed word restores the 24-bit value with its sign:
            // bytes 00 00 80 give -8388608, which is -1.0.
            interleaved[i] = (static_cast<std::int32_t>(raw) >> 8) / 8388608.0;
        }
        break;
    case Encoding::Signed32:
        for (std::size_t i = 0; i < samples; ++i, p += 4) {
            // Dividing by 2^31 maps the most negative value to exactly -1.0.
            interleaved[i] = static_cast<std::int32_t>(le32(p)) / 2147483648.0;
        }
        break;
    case Encoding::Float32:
        for (std::size_t i = 0; i < samples; ++i, p += 4) {
            // bit_cast reinterprets the assembled little-endian word as an IEEE float, and a
            // non-finite result reads as 0.
            interleaved[i] = finiteOrZero(std::bit_cast<float>(le32(p)));
        }
        break;
    case Encoding::Float64:
        for (std::size_t i = 0; i < samples; ++i, p += 8) {
            interleaved[i] = finiteOrZero(std::bit_cast<double>(le64(p)));
        }
        break;
    }
    // Only whole frames are consumed, so m_framesLeft reaches exactly zero at the end of the data.
    m_framesLeft -= static_cast<std::int64_t>(frames);
    return frames;
}

} // namespace parvolane

namespace parvolane {

std::optional<std::int64_t> cutShortWavMilliseconds(const std::filesystem::path& path) {
    try {
        const WavReader reader(path);
        if (!reader.cutShort() || reader.sampleRate() <= 0) return std::nullopt;
        // Whole milliseconds, rounded down: 44100 frames at 44100 Hz give 1000, and 44099 give
        // 999.
        return reader.frameCount() * 1000 / reader.sampleRate();
    } catch (const WavError&) {
        // A file that cannot be read at all is reported as not cut short rather than as an error.
        return std::nullopt;
    }
}

} // namespace parvolane
