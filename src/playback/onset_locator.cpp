#include "playback/onset_locator.h"

#include <algorithm>
#include <cmath>

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "platform/logging.h"
#include "platform/pcm_window.h"

namespace parvolane {

std::optional<std::size_t> OnsetLocator::onsetIndex(const std::vector<float>& samples, int sampleRate) {
    if (samples.empty() || sampleRate <= 0) return std::nullopt;
    std::size_t peakAt = 0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > peak) {
            peak = std::abs(samples[i]);
            peakAt = i;
        }
    }
    if (peak < 0.01f) return std::nullopt; // nothing to hear
    const float quiet = 0.1f * peak;
    // Back from the peak to the last point where a whole millisecond stayed below a tenth of the peak: the
    // onset is the first sample after it that rises above.
    const auto span = static_cast<std::size_t>(std::max(1, sampleRate / 1000));
    std::size_t run = 0;
    for (std::size_t i = peakAt + 1; i-- > 0;) {
        if (std::abs(samples[i]) < quiet) {
            if (++run >= span) {
                std::size_t onset = i + run;
                while (onset < peakAt && std::abs(samples[onset]) < quiet)
                    ++onset;
                return onset;
            }
        } else {
            run = 0;
        }
    }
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
