#pragma once

#include <cstdint>
#include <vector>

#include <QString>

#include "models/track.h"
#include "platform/pcm_window.h"

namespace parvolane::beat_clicks {

// The click that sounds with a track is rendered into a file of its own, as long as the track and at its
// sample rate, and each deck mixes it in ahead of its tempo filter: it stays on the drum at any practice
// tempo, through seeks, loops and transitions, with no timer involved. Beats alternate between the file's two
// channels (the first beat left), so that "every other beat" is a gain and not another file.

// Each grid beat moved to the drum onset found within the onset locator's reach of it in `audio` (mono, the
// whole file); a beat without a clear onset keeps its grid time.
std::vector<double> refinedBeats(const PcmWindow& audio, const std::vector<double>& gridBeats);

// Stereo 16-bit samples, interleaved, `frames` long at `sampleRate`: a short click starting at the sample of
// each beat, beat i in channel i % 2. Beats outside the file are left out.
std::vector<std::int16_t> render(const std::vector<double>& beats, int sampleRate, std::size_t frames);

// Writes interleaved 16-bit samples as a WAV file, under a temporary name renamed when complete. Throws
// std::runtime_error.
void writeWav(const QString& path, const std::vector<std::int16_t>& samples, int sampleRate, int channels);

// The track's click file in `cacheDir`, named by the file's content and its beats, rendered when missing
// (blocking: decodes the whole file). The folder keeps the few most recent. Throws on a file that cannot be
// decoded or a folder that cannot be written.
QString cachedFile(const Track& track, const QString& cacheDir);

// Where the program keeps click files.
QString defaultCacheDir();

} // namespace parvolane::beat_clicks
