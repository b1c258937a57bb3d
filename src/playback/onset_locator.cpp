#include "playback/onset_locator.h"

#include <algorithm>
#include <cmath>

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "platform/logging.h"
#include "platform/pcm_window.h"

namespace parvolane {

namespace {

// The level of the sound in 1 ms frames, each frame the loudest sample within 2 ms of it, so that a low
// drum's slow swing does not read as a run of new attacks.
constexpr int kSpreadFrames = 2;
// An attack is its rise above the lowest level of the frames just before it; a grace note or a ghost note
// more than this far before the main stroke is an attack of its own.
constexpr std::size_t kLookbackFrames = 10;
// The rise must be at least this part of the level it reaches: a swell within a ringing sound is no onset.
constexpr float kLeastRise = 0.5f;

std::vector<float> frameLevels(const std::vector<float>& samples, std::size_t hop) {
    const std::size_t frames = samples.size() / hop;
    std::vector<float> loudest(frames, 0.0f);
    for (std::size_t k = 0; k < frames; ++k)
        for (std::size_t i = k * hop; i < (k + 1) * hop; ++i)
            loudest[k] = std::max(loudest[k], std::abs(samples[i]));
    std::vector<float> level(frames, 0.0f);
    for (std::size_t k = 0; k < frames; ++k) {
        const std::size_t from = k >= kSpreadFrames ? k - kSpreadFrames : 0;
        const std::size_t to = std::min(frames, k + kSpreadFrames + 1);
        level[k] = *std::max_element(loudest.begin() + static_cast<std::ptrdiff_t>(from),
                                     loudest.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return level;
}

} // namespace

std::optional<std::size_t> OnsetLocator::onsetIndex(const std::vector<float>& samples, int sampleRate) {
    if (samples.empty() || sampleRate <= 0) return std::nullopt;
    const auto hop = static_cast<std::size_t>(std::max(1, sampleRate / 1000));
    const std::vector<float> level = frameLevels(samples, hop);
    if (level.size() <= kSpreadFrames) return std::nullopt;
    if (*std::max_element(level.begin(), level.end()) < 0.01f) return std::nullopt; // nothing to hear
    // The strongest attack: the largest rise above the quietest frame shortly before it. A flam's grace note
    // or a ghost note rises less than the stroke after it, and the ring of an earlier stroke does not count.
    std::size_t peakAt = 0, dipAt = 0;
    float rise = 0.0f;
    for (std::size_t k = 0; k < level.size(); ++k) {
        std::size_t lowest = k;
        for (std::size_t j = k >= kLookbackFrames ? k - kLookbackFrames : 0; j <= k; ++j)
            if (level[j] <= level[lowest]) lowest = j; // the latest of equal lows: nearest the attack
        if (level[k] - level[lowest] > rise) {
            rise = level[k] - level[lowest];
            peakAt = k;
            dipAt = lowest;
        }
    }
    if (rise < kLeastRise * level[peakAt]) return std::nullopt;
    // Already loud where the window opens: the attack began before it.
    if (dipAt == 0 && level[0] > 0.1f * level[peakAt]) return std::nullopt;
    // The onset: the first sample after the dip that rises a tenth of the way to the peak.
    const float threshold = level[dipAt] + 0.1f * rise;
    const std::size_t end = std::min(samples.size(), (peakAt + kSpreadFrames + 1) * hop);
    for (std::size_t i = dipAt * hop; i < end; ++i)
        if (std::abs(samples[i]) > threshold) return i;
    return std::nullopt;
}

std::optional<double> OnsetLocator::locate(const QString& path, double beatSeconds) {
    const PcmWindow window = decodePcmWindow(path, beatSeconds - kReachSeconds, 2 * kReachSeconds);
    const auto index = onsetIndex(window.samples, window.sampleRate);
    if (!index) return std::nullopt;
    return window.startSeconds + static_cast<double>(*index) / window.sampleRate;
}

QCoro::Task<std::optional<double>> OnsetLocator::refine(QString path, double beatSeconds) {
    const auto key = std::make_pair(path, std::llround(beatSeconds * 1e6));
    // The frame holds the cache, not the locator: the engine that owns the locator may go while the worker
    // decodes.
    const std::shared_ptr<Cache> cache = m_cache;
    if (const auto it = cache->find(key); it != cache->end()) co_return it->second;
    // Named, not a temporary (docs/coroutines.md).
    QFuture<std::optional<double>> future = QtConcurrent::run([path, beatSeconds]() -> std::optional<double> {
        try {
            return locate(path, beatSeconds);
        } catch (...) {
            // Undecodable here: the grid's own beat is aimed at instead.
            qCWarning(lcEngine) << "No onset near" << beatSeconds << "in" << path << ":"
                                << describeFailure(std::current_exception());
            return std::nullopt;
        }
    });
    const std::optional<double> onset = co_await future;
    (*cache)[key] = onset;
    co_return onset;
}

} // namespace parvolane
