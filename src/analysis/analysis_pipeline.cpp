/*
 * Turns audio into a beat grid. analyzeWavFile streams a WAV file in blocks, averages its channels
 * to mono, feeds a FrameEnergyAccumulator and turns the frame energies into an onset envelope.
 * gridFromEnvelope estimates the tempo from that envelope, picks peaks, tracks the best-fitting
 * chain of beats and packs beats, confidence, envelope and hop into a shared BeatGrid.
 */
#include "analysis/analysis_pipeline.h"

#include <algorithm>

#include "analysis/beat_tracking.h"
#include "analysis/onset_tempo.h"
#include "platform/wav_reader.h"

namespace parvolane::analysis {

namespace {
constexpr std::size_t kFewestEnvelopeValues = 8;
constexpr std::size_t kFewestBeatsForFullConfidence = 8;
constexpr std::size_t kBlockFrames = 4096;
} // namespace

BeatGridPtr gridFromEnvelope(std::vector<double> envelope, double hop) {
    if (envelope.size() < kFewestEnvelopeValues) return BeatGrid::empty();
    const Tempo tempo = estimateTempo(envelope, hop);
    // The negated test rejects a NaN tempo as well as the (0, 0) that estimateTempo gives for an
    // envelope too short for its lag range.
    if (!(tempo.bpm > 0.0)) return BeatGrid::empty();

    const std::vector<BeatCandidate> peaks = pickPeaks(envelope, hop, tempo.bpm);
    const std::vector<BeatCandidate> beats = trackBeats(peaks, envelope, hop, tempo.bpm);

    // Example: a tempo confidence of 0.8 with 6 tracked beats gives 0.4; with 8 or more beats it
    // stays 0.8.
    double confidence = tempo.confidence * (beats.size() < kFewestBeatsForFullConfidence ? 0.5 : 1.0);
    confidence = std::clamp(confidence, 0.0, 1.0);
    // An even grid laid from time 0 says nothing about where the music's beats
    // are: never trust it.
    if (peaks.size() < kFewestCandidatesToTrack) confidence = 0.0;

    auto grid = std::make_shared<BeatGrid>();
    grid->bpm = tempo.bpm;
    grid->beatTimes.reserve(beats.size());
    grid->beatStrength.reserve(beats.size());
    for (const BeatCandidate& beat : beats) {
        grid->beatTimes.push_back(beat.time);
        grid->beatStrength.push_back(beat.strength);
    }
    grid->confidence = confidence;
    // The envelope is moved in last, after pickPeaks and trackBeats have finished reading it.
    grid->onsetEnvelope = std::move(envelope);
    grid->hopSeconds = hop;
    return grid;
}

BeatGridPtr analyzeWavFile(const std::filesystem::path& wavPath) {
    WavReader reader(wavPath);
    // No channels or no sample rate gives the empty grid before either is used to size buffers or
    // to divide.
    if (reader.channels() <= 0 || reader.sampleRate() <= 0) return BeatGrid::empty();

    const std::size_t channels = static_cast<std::size_t>(reader.channels());
    const double share = static_cast<double>(channels);
    // Dividing by a power of two is exact, so multiplying by its reciprocal gives
    // the very same values.
    const bool exactReciprocal = (channels & (channels - 1)) == 0;
    const double reciprocal = 1.0 / share;
    std::vector<double> block(kBlockFrames * channels);
    std::vector<double> mono(kBlockFrames);
    FrameEnergyAccumulator energy;
    // read fills block with interleaved frames and returns how many frames it filled; zero ends
    // the loop, and a short last block is handled by passing only that many frames on.
    for (std::size_t frames; (frames = reader.read(block)) > 0;) {
        if (channels == 1) {
            energy.push(std::span<const double>(block.data(), frames));
            continue;
        }
        // The plain average of the channels, added channel by channel in order.
        for (std::size_t f = 0; f < frames; ++f) {
            const double* frame = block.data() + f * channels;
            double sum = 0.0;
            if (exactReciprocal) {
                for (std::size_t c = 0; c < channels; ++c)
                    sum += frame[c] * reciprocal;
            } else {
                for (std::size_t c = 0; c < channels; ++c)
                    sum += frame[c] / share;
            }
            // Example with 2 channels: samples 0.5 and 0.3 give 0.25 + 0.15 = 0.4.
            mono[f] = sum;
        }
        energy.push(std::span<const double>(mono.data(), frames));
    }

    // Seconds per envelope value: 512 samples at 44100 Hz is about 0.01161 s.
    const double hop = static_cast<double>(kHopLength) / reader.sampleRate();
    return gridFromEnvelope(onsetEnvelope(energy.finish()), hop);
}

} // namespace parvolane::analysis
