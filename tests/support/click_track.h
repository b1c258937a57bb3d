#pragma once

#include <QString>
#include <vector>

namespace parvolane::test {

// A 16-bit PCM WAV file of silence with short clicks, written by the test.
struct ClickTrack {
    int sampleRate = 48000;
    int channels = 2;
    double seconds = 2.0;
    std::vector<double> clickTimes; // seconds
    double amplitude = 0.8;
    double toneHz = 0.0; // above zero: a steady sine of this frequency under the clicks
};

void writeClickTrack(const QString& path, const ClickTrack& track);

} // namespace parvolane::test
