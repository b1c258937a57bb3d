#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QString>

namespace parvolane {

// Finds the drum onset nearest a beat of the grid from the audio itself. The grid's beats lie on 512-sample
// hops, up to half a hop (5.8 ms at 44.1 kHz) from the drum; two decks aimed by the grid alone are heard as a
// flam. The grids stay as they are: this only refines where the engine aims.
class OnsetLocator {
public:
    // How far from the grid's beat an onset is looked for, each side: half a hop of error, and the analysis's
    // beats lie up to 4 hops (43 ms at 48 kHz) before the drum.
    static constexpr double kReachSeconds = 0.06;

    // The onset in `samples` (mono) of the strongest attack, as an index: the first sample a tenth of the way
    // up from the dip before it. A flam's grace note, a ghost note or the ring of an earlier stroke before
    // the main stroke is passed over. None in silence, in a sound without an attack, or when the attack
    // began before the window opens.
    static std::optional<std::size_t> onsetIndex(const std::vector<float>& samples, int sampleRate);

    // Decodes around `beatSeconds` and returns the onset's time in the file, or none. Blocking; throws
    // AudioDecodeError.
    static std::optional<double> locate(const QString& path, double beatSeconds);

    // locate() on a worker thread, cached per file and beat; a file that cannot be decoded gives none. The
    // locator may be gone by the time the worker is done.
    QCoro::Task<std::optional<double>> refine(QString path, double beatSeconds);

private:
    using Cache = std::map<std::pair<QString, long long>, std::optional<double>>;
    std::shared_ptr<Cache> m_cache = std::make_shared<Cache>();
};

} // namespace parvolane
