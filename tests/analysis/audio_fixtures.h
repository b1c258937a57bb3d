/*
 * Builds test audio in memory and on disk. WavBytes appends little-endian fields to one string,
 * nests chunk bodies inside a RIFF/WAVE header and derives the fmt fields. pcm16 and rawSamples
 * turn sample vectors into data chunk bodies, writeFile stores the bytes, and writePcm16Wav
 * combines the three. clickTrack synthesises deterministic interleaved 16-bit samples for the
 * analysis tests to write with these helpers.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace parvolane::test {

// Builds RIFF WAVE files byte by byte, so that tests can make every layout the reader must take or refuse.
struct WavBytes {
    // Output buffer; every helper only appends to it.
    std::string bytes;

    void raw(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
    void tag(const char* fourcc) { bytes.append(fourcc, 4); }
    // Takes a 32-bit value but writes only its low 16 bits, low byte first: 0x1234 gives 0x34
    // 0x12.
    void u16(std::uint32_t v) {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    // Low half first: 44100 (0x0000AC44) gives 44 AC 00 00.
    void u32(std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    // The size field holds the unpadded body length, and an odd body gets one pad byte after it: a
    // 3-byte body is written as size 3 plus 4 bytes.
    void chunk(const char* fourcc, const std::string& body) {
        tag(fourcc);
        u32(static_cast<std::uint32_t>(body.size()));
        bytes += body;
        if (body.size() % 2) bytes.push_back('\0');
    }

    // Derives byte rate and block align from the other fields: 2 channels at 44100 Hz and 16 bits
    // give 176400 and 4.
    static std::string fmtBody(int tag, int channels, int rate, int bits) {
        WavBytes b;
        b.u16(tag);
        b.u16(channels);
        b.u32(rate);
        b.u32(rate * channels * bits / 8);
        b.u16(channels * bits / 8);
        b.u16(bits);
        return b.bytes;
    }
    // Appends an extension to a plain fmt body tagged 0xFFFE. Its size field 22 counts what
    // follows: valid bits (2), channel mask (4), subTag (2) and the 14-byte tail.
    static std::string extensibleBody(int subTag, int channels, int rate, int bits,
                                      bool standardGuid = true) {
        WavBytes b;
        b.bytes = fmtBody(0xFFFE, channels, rate, bits);
        b.u16(22);
        b.u16(bits);
        // Mono gets mask 0x4; every other channel count, including three, gets 0x3.
        b.u32(channels == 1 ? 0x4 : 0x3);
        b.u16(subTag);
        // standardGuid only changes the final byte of the tail, so a test can offer an identifier
        // that differs from the default one in a single byte.
        const unsigned char tail[14] = {
            0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, static_cast<unsigned char>(standardGuid ? 0x71 : 0x72)};
        b.raw(tail, sizeof tail);
        return b.bytes;
    }

    // A whole file: RIFF header, then the given chunks in order.
    static std::string file(const std::vector<std::pair<const char*, std::string>>& chunks) {
        // The RIFF size counts the "WAVE" tag and all chunks but not the 8-byte RIFF header: a
        // lone 16-byte fmt chunk gives 4 + 8 + 16 = 28.
        WavBytes body;
        body.tag("WAVE");
        for (const auto& [id, content] : chunks)
            body.chunk(id, content);
        WavBytes out;
        out.tag("RIFF");
        out.u32(static_cast<std::uint32_t>(body.bytes.size()));
        out.bytes += body.bytes;
        return out.bytes;
    }
};

// The cast keeps the two's-complement bits, so -1 is written as FF FF.
inline std::string pcm16(const std::vector<std::int16_t>& interleaved) {
    WavBytes b;
    for (std::int16_t s : interleaved)
        b.u16(static_cast<std::uint16_t>(s));
    return b.bytes;
}

template <typename T> std::string rawSamples(const std::vector<T>& values) {
    std::string out(values.size() * sizeof(T), '\0');
    std::memcpy(out.data(), values.data(), out.size()); // little-endian host
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // Truncates any existing file; a failed write throws with the path in the message.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot write " + path.string());
}

// A 16-bit PCM WAV file of the given interleaved samples.
inline void writePcm16Wav(const std::filesystem::path& path, int channels, int rate,
                          const std::vector<std::int16_t>& samples) {
    writeFile(path,
              WavBytes::file({{"fmt ", WavBytes::fmtBody(1, channels, rate, 16)}, {"data", pcm16(samples)}}));
}

// A drum-like click track: a decaying 1 kHz burst every 60/bpm seconds on every channel, plus a little noise
// from a fixed seed so that nothing in the envelope ties by accident.
inline std::vector<std::int16_t> clickTrack(int channels, int rate, double seconds, double bpm,
                                            double firstClick = 0.0) {
    // Truncates to whole frames: 0.3 s at 44100 Hz gives 13230 frames.
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    const double period = 60.0 / bpm;
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
    std::uint32_t seed = 12345;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        double since = std::fmod(t - firstClick, period);
        // fmod keeps the sign of a negative difference, so times before the first click get a huge
        // distance and stay silent.
        if (t < firstClick) since = 1e9;
        const double click =
            since < 0.03 ? std::sin(2 * std::numbers::pi * 1000 * t) * std::exp(-since * 100) * 0.8 : 0.0;
        for (int c = 0; c < channels; ++c) {
            // A linear congruential step per sample and channel, from a fixed seed, so equal
            // arguments give identical samples on every run.
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits over 2^24 lie in [0, 1); centred and scaled, the noise stays within
            // ±0.005.
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.01;
            const double v = click * (c == 0 ? 1.0 : 0.7) + noise;
            // The peak 0.8 + 0.005 times 32767 stays inside the int16 range.
            out[f * channels + c] = static_cast<std::int16_t>(std::lround(v * 32767));
        }
    }
    return out;
}

} // namespace parvolane::test
