/*
 * Renders a ClickTrack into 16-bit PCM and writes it as a WAV file. The samples are first built as
 * interleaved int16 frames: an optional sine bed, then the clicks written over it. The RIFF header
 * and the data are then serialized little-endian through put16 and put32, and the result goes to
 * disk in one write.
 */
#include "support/click_track.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <QFile>

namespace parvolane::test {

namespace {

// Low byte first, as WAV stores every field.
void put16(QByteArray& out, uint16_t value) {
    out.append(char(value & 0xff));
    out.append(char(value >> 8));
}

void put32(QByteArray& out, uint32_t value) {
    put16(out, uint16_t(value & 0xffff));
    put16(out, uint16_t(value >> 16));
}

} // namespace

void writeClickTrack(const QString& path, const ClickTrack& track) {
    // With the defaults, 2.0 s at 48000 Hz gives 96000 frames, and 2 channels make 192000 samples.
    const auto frames = static_cast<uint32_t>(std::lround(track.seconds * track.sampleRate));
    std::vector<int16_t> samples(size_t(frames) * track.channels, 0);
    if (track.toneHz > 0) {
        for (uint32_t i = 0; i < frames; ++i) {
            const double value = track.amplitude * std::sin(2.0 * M_PI * track.toneHz * i / track.sampleRate);
            for (int c = 0; c < track.channels; ++c)
                samples[size_t(i) * track.channels + c] = int16_t(std::lround(value * 32767.0));
        }
    }
    // A 2 ms burst at 2 kHz that starts at full height, so that its onset is sharp.
    const int clickFrames = track.sampleRate / 500;
    // Each click lasts 48000 / 500 = 96 frames. Its samples replace the tone rather than add to
    // it, and a click near the end is cut off where the frames run out.
    for (double time : track.clickTimes) {
        const auto first = static_cast<int64_t>(std::lround(time * track.sampleRate));
        for (int i = 0; i < clickFrames && first + i < frames; ++i) {
            const double value = track.amplitude * std::cos(2.0 * M_PI * 2000.0 * i / track.sampleRate) *
                                 (1.0 - double(i) / clickFrames);
            for (int c = 0; c < track.channels; ++c)
                samples[size_t(first + i) * track.channels + c] = int16_t(std::lround(value * 32767.0));
        }
    }
    const uint32_t dataBytes = uint32_t(samples.size() * 2);
    QByteArray out;
    out.append("RIFF");
    // The RIFF size counts everything after this field: the 36 header bytes that follow, plus the
    // data.
    put32(out, 36 + dataBytes);
    out.append("WAVEfmt ");
    put32(out, 16);
    put16(out, 1);
    put16(out, uint16_t(track.channels));
    put32(out, uint32_t(track.sampleRate));
    // At 48000 Hz stereo this is 192000 bytes per second, with a block align of 4 bytes per frame.
    put32(out, uint32_t(track.sampleRate * track.channels * 2));
    put16(out, uint16_t(track.channels * 2));
    put16(out, 16);
    out.append("data");
    put32(out, dataBytes);
    for (int16_t s : samples)
        put16(out, uint16_t(s));
    QFile file(path);
    // Throws when the file cannot be opened or the write comes up short.
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace parvolane::test
