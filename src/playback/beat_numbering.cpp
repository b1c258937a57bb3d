#include "playback/beat_numbering.h"

#include <algorithm>
#include <cmath>

namespace parvolane {

namespace {

// As in BeatReading: a beat this far from a whole number of periods after the last one kept is off the beat.
constexpr double kOffBeat = 0.25;
// Intervals on either side of a beat that give its local period.
constexpr std::size_t kNeighbours = 8;
// Floating point a hair under a whole count still shows that count.
constexpr double kCountSlack = 1e-6;

double localPeriod(const std::vector<double>& times, std::size_t i) {
    const std::size_t from = i > kNeighbours ? i - kNeighbours : 1;
    const std::size_t to = std::min(times.size(), i + kNeighbours + 1);
    std::vector<double> intervals;
    for (std::size_t j = from; j < to; ++j)
        if (times[j] > times[j - 1]) intervals.push_back(times[j] - times[j - 1]);
    if (intervals.empty()) return 0.0;
    const auto middle = intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2);
    std::nth_element(intervals.begin(), middle, intervals.end());
    return *middle;
}

} // namespace

BeatNumbering::BeatNumbering(const BeatGrid& grid) {
    const auto& beats = grid.beatTimes;
    if (beats.size() < 2) return;
    m_times.push_back(beats[0]);
    m_numbers.push_back(0.0);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        const double period = localPeriod(beats, i);
        if (!(period > 0.0)) continue;
        const double periods = (beats[i] - m_times.back()) / period;
        const double whole = std::round(periods);
        if (whole < 1.0 || std::abs(periods - whole) > kOffBeat) continue;
        m_times.push_back(beats[i]);
        m_numbers.push_back(m_numbers.back() + whole);
    }
    if (m_times.size() < 2) {
        m_times.clear();
        m_numbers.clear();
    }
}

std::optional<double> BeatNumbering::positionAt(double t) const {
    if (isEmpty()) return std::nullopt;
    // Before the first and after the last kept beat, the nearest pair's period goes on.
    auto next = std::upper_bound(m_times.begin(), m_times.end(), t);
    std::size_t i = next == m_times.begin() ? 0 : std::size_t(next - m_times.begin()) - 1;
    i = std::min(i, m_times.size() - 2);
    const double span = m_numbers[i + 1] - m_numbers[i];
    return m_numbers[i] + span * (t - m_times[i]) / (m_times[i + 1] - m_times[i]);
}

std::optional<double> BeatNumbering::timeAt(double position) const {
    if (isEmpty()) return std::nullopt;
    auto next = std::upper_bound(m_numbers.begin(), m_numbers.end(), position);
    std::size_t i = next == m_numbers.begin() ? 0 : std::size_t(next - m_numbers.begin()) - 1;
    i = std::min(i, m_numbers.size() - 2);
    const double span = m_numbers[i + 1] - m_numbers[i];
    return m_times[i] + (m_times[i + 1] - m_times[i]) * (position - m_numbers[i]) / span;
}

int countInPhrase(double position, double countsPerBeat, int countsPerPhrase) {
    const auto count = static_cast<long long>(std::floor(position * countsPerBeat + kCountSlack));
    const long long phrase = std::max(1, countsPerPhrase);
    return static_cast<int>(((count % phrase) + phrase) % phrase) + 1;
}

} // namespace parvolane
