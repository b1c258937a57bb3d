#include "models/shown_tempo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace parvolane {

namespace {

// Onsets between the listed beats count when they reach this share of the beats' own height above the
// envelope's floor: weaker notes (a hi-hat's eighths) do not make a beat.
constexpr double kSupportShare = 0.35;

// The envelope's peak within two hops of t: a listed beat lies up to half a hop from its drum.
double peakNear(const BeatGrid& grid, double t) {
    const auto centre = static_cast<long long>(std::llround(t / grid.hopSeconds));
    const auto size = static_cast<long long>(grid.onsetEnvelope.size());
    double peak = 0.0;
    for (long long i = std::max(0LL, centre - 2); i <= std::min(size - 1, centre + 2); ++i)
        peak = std::max(peak, grid.onsetEnvelope[static_cast<std::size_t>(i)]);
    return peak;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Whether the envelope shows a beat at every 1/k of the grid's period: the onsets at those points, against
// those at the listed beats, each above the envelope's median.
bool supportsFaster(const BeatGrid& grid, int k) {
    const double period = 60.0 / grid.bpm;
    const double floor = median(grid.onsetEnvelope);
    double onBeats = 0.0;
    double between = 0.0;
    int pairs = 0;
    for (std::size_t i = 0; i + 1 < grid.beatTimes.size(); ++i) {
        const double a = grid.beatTimes[i];
        const double gap = grid.beatTimes[i + 1] - a;
        // Only neighbours a period apart: across a gap the points in between are not known.
        if (gap < 0.8 * period || gap > 1.2 * period) continue;
        onBeats += peakNear(grid, a) - floor;
        double inner = 0.0;
        for (int j = 1; j < k; ++j)
            inner += peakNear(grid, a + gap * j / k) - floor;
        between += inner / (k - 1);
        ++pairs;
    }
    if (pairs < 4 || onBeats <= 0.0) return false;
    return between >= kSupportShare * onBeats;
}

} // namespace

double shownTempoFactor(const BeatGrid& grid, TempoRange range) {
    const auto inRange = [&](double factor) {
        const double bpm = grid.bpm * factor;
        return bpm >= range.low && bpm <= range.high;
    };
    if (!(grid.bpm > 0.0) || inRange(1.0)) return 1.0;
    if (grid.onsetEnvelope.empty() || !(grid.hopSeconds > 0.0)) return 1.0;
    // Nearest the grid's own level first; a slower level's beats are all among the listed ones.
    static constexpr std::array<int, 3> multiples{2, 3, 4};
    for (int k : multiples) {
        if (inRange(k) && supportsFaster(grid, k)) return k;
        if (inRange(1.0 / k)) return 1.0 / k;
    }
    return 1.0;
}

} // namespace parvolane
