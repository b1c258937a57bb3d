#include "playback/beat_reading.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

namespace parvolane {

namespace {

constexpr double kMinRatio = 0.94;
constexpr double kMaxRatio = 1.06;
// A beat this far from a whole number of periods after the last one kept is not on the beat.
constexpr double kOffBeat = 0.25;
// A pair of listed beats this close to the median interval is a sure place to start counting from.
constexpr double kSurePair = 0.15;

// Reorders `values`.
double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

struct Line {
    double slope = 0.0;
    double intercept = 0.0;
};

// Least squares through (number, time), centred for precision.
Line fit(const std::vector<long long>& numbers, const std::vector<double>& times) {
    const auto n = static_cast<double>(times.size());
    double meanX = 0.0, meanY = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        meanX += static_cast<double>(numbers[i]);
        meanY += times[i];
    }
    meanX /= n;
    meanY /= n;
    double covariance = 0.0, variance = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double x = static_cast<double>(numbers[i]) - meanX;
        covariance += x * (times[i] - meanY);
        variance += x * x;
    }
    const double slope = variance > 0.0 ? covariance / variance : 0.0;
    return {slope, meanY - slope * meanX};
}

// Whether `interval` spans a whole number (at least one) of periods, within `slack` of a period.
bool wholePeriods(double interval, double period, double slack) {
    const double periods = interval / period;
    const double whole = std::round(periods);
    return whole >= 1.0 && std::abs(periods - whole) <= slack;
}

double mean(const std::vector<long long>& numbers) {
    double sum = 0.0;
    for (const long long n : numbers)
        sum += static_cast<double>(n);
    return numbers.empty() ? 0.0 : sum / static_cast<double>(numbers.size());
}

// How many intervals span whole periods of `a`, and how many of `b`.
std::pair<long, long> onPeriods(const std::vector<double>& intervals, double a, double b, double slack) {
    std::pair<long, long> counts{0, 0};
    for (const double interval : intervals) {
        counts.first += wholePeriods(interval, a, slack);
        counts.second += wholePeriods(interval, b, slack);
    }
    return counts;
}

// The runs of listed beats that keep one phase: a beat joins the newest run whose last beat lies a whole
// number of periods before it; a beat less than a period after one is doubled and joins none.
class PhaseRuns {
public:
    PhaseRuns(std::span<const double> beats, double period) : m_beats(beats) {
        m_judged.reserve(beats.size() * 2);
        for (std::size_t j = 0; j < beats.size(); ++j) {
            bool placed = false;
            for (int r = m_count - 1; r >= 0 && !placed; --r) {
                const double distance = beats[j] - beats[m_last[r]];
                const Judged judged = judge(distance, period);
                m_judged.push_back(judged);
                if (judged.kind == Judged::doubled) {
                    placed = true;
                    m_run[j] = kNone;
                } else if (judged.kind == Judged::onBeat) {
                    m_number[j] = m_number[m_last[r]] + judged.whole;
                    m_run[j] = r;
                    m_last[r] = j;
                    placed = true;
                }
            }
            if (!placed) {
                m_run[j] = m_count;
                m_number[j] = 0;
                m_last[m_count++] = j;
            }
        }
    }

    // Whether `period` groups the beats alike: it judges every distance judged here the same way.
    bool holdAt(double period) const {
        return std::all_of(m_judged.begin(), m_judged.end(),
                           [period](const Judged& j) { return judge(j.distance, period) == j; });
    }

    // The period of the line with one slope through every run of at least two beats, each run with its own
    // offset: listed beats lie on analysis hops, so only a long span gives the period closely, and a run of a
    // few beats alone can be 1 % off.
    std::optional<double> pooledSlope() const {
        double covariance = 0.0, variance = 0.0;
        for (int r = 0; r < m_count; ++r) {
            std::size_t size = 0;
            double sumX = 0.0, sumY = 0.0;
            for (std::size_t j = 0; j < m_beats.size(); ++j) {
                if (m_run[j] != r) continue;
                ++size;
                sumX += static_cast<double>(m_number[j]);
                sumY += m_beats[j];
            }
            if (size < 2) continue;
            const double meanX = sumX / static_cast<double>(size);
            const double meanY = sumY / static_cast<double>(size);
            for (std::size_t j = 0; j < m_beats.size(); ++j) {
                if (m_run[j] != r) continue;
                const double x = static_cast<double>(m_number[j]) - meanX;
                covariance += x * (m_beats[j] - meanY);
                variance += x * x;
            }
        }
        if (!(variance > 0.0) || !(covariance > 0.0)) return std::nullopt;
        return covariance / variance;
    }

private:
    static constexpr int kNone = -1;
    struct Judged {
        enum Kind { apart, doubled, onBeat } kind = apart;
        long long whole = 0;
        double distance = 0.0;
        bool operator==(const Judged& o) const { return kind == o.kind && whole == o.whole; }
    };
    static Judged judge(double distance, double period) {
        const double periods = distance / period;
        const double whole = std::round(periods);
        if (whole < 1.0) return {Judged::doubled, 0, distance};
        if (std::abs(periods - whole) <= kSurePair)
            return {Judged::onBeat, static_cast<long long>(whole), distance};
        return {Judged::apart, 0, distance};
    }

    std::span<const double> m_beats;
    std::array<int, BeatReading::kWindowBeats> m_run{};
    std::array<long long, BeatReading::kWindowBeats> m_number{};
    std::array<std::size_t, BeatReading::kWindowBeats> m_last{};
    int m_count = 0;
    std::vector<Judged> m_judged; // in the order judged
};

} // namespace

std::optional<BeatReading> BeatReading::around(const BeatGrid& grid, double t) {
    const auto& beats = grid.beatTimes;
    const int count = static_cast<int>(beats.size());
    const int size = std::min(count, kWindowBeats);
    if (size < 2) return std::nullopt;
    const int first = std::clamp(grid.beatIndexAtOrBefore(t) - size / 2, 0, count - size);
    const std::span<const double> window(beats.data() + first, static_cast<std::size_t>(size));

    std::vector<double> intervals;
    intervals.reserve(window.size());
    for (std::size_t i = 1; i < window.size(); ++i)
        if (window[i] > window[i - 1]) intervals.push_back(window[i] - window[i - 1]);
    if (intervals.empty()) return std::nullopt;
    const double typical = median(intervals);
    if (!(typical > 0.0)) return std::nullopt;
    // A sparse grid lists its beats two, three or four periods apart more often than one, so the median
    // interval alone would read it at a half or a third of its tempo. The analysis's tempo for the whole
    // file counts the beats instead, unless the listed beats disagree with it more than with the median.
    const double filePeriod = grid.bpm > 0.0 ? 60.0 / grid.bpm : 0.0;
    double period = typical;
    if (filePeriod > 0.0) {
        const auto [onFile, onTypical] = onPeriods(intervals, filePeriod, typical, kOffBeat);
        if (onFile >= onTypical) period = filePeriod;
    }

    // Counting starts from the sure pair nearest t, so that a stray beat at the window's edge cannot set the
    // count off.
    std::optional<std::size_t> anchor;
    for (std::size_t i = 0; i + 1 < window.size(); ++i) {
        if (!wholePeriods(window[i + 1] - window[i], period, kSurePair)) continue;
        if (!anchor || std::abs(window[i] - t) < std::abs(window[*anchor] - t)) anchor = i;
    }
    if (!anchor) return std::nullopt;

    BeatReading reading;
    std::vector<std::pair<long long, double>> kept;
    kept.reserve(window.size());
    reading.m_numbers.reserve(window.size());
    reading.m_times.reserve(window.size());
    // The runs in phase are grouped again only when the refined period groups them otherwise.
    std::optional<PhaseRuns> runs;
    std::optional<double> pooled;
    // Twice: the median interval numbers the beats, the line through them numbers them again more closely.
    for (int pass = 0; pass < 2; ++pass) {
        kept.assign(1, {0, window[*anchor]});
        const auto walk = [&](int step) {
            std::size_t last = *anchor;
            long long number = 0;
            for (auto i = static_cast<long long>(*anchor) + step; i >= 0 && i < static_cast<long long>(size);
                 i += step) {
                const double periods = (window[static_cast<std::size_t>(i)] - window[last]) / period * step;
                const long long whole = std::llround(periods);
                if (whole < 1 || std::abs(periods - static_cast<double>(whole)) > kOffBeat) continue;
                number += whole * step;
                last = static_cast<std::size_t>(i);
                kept.emplace_back(number, window[last]);
            }
        };
        walk(1);
        walk(-1);
        std::sort(kept.begin(), kept.end());
        reading.m_numbers.clear();
        reading.m_times.clear();
        for (const auto& [number, time] : kept) {
            reading.m_numbers.push_back(number);
            reading.m_times.push_back(time);
        }
        const Line line = fit(reading.m_numbers, reading.m_times);
        if (!(line.slope > 0.0)) return std::nullopt;
        // The beats kept lie in phase with the anchor; where the grid moves its beats by part of a period for
        // a while (a tracker that takes the off-beat), the runs in other phases still count for the period.
        if (!runs || !runs->holdAt(period)) {
            runs.emplace(window, period);
            pooled = runs->pooledSlope();
        }
        period = pooled.value_or(line.slope);
        reading.m_intercept = line.intercept + (line.slope - period) * mean(reading.m_numbers);
    }
    reading.m_period = period;
    return reading;
}

std::pair<double, double> BeatReading::beatsAround(double t) const {
    const auto& times = m_times;
    // A hair of slack so that a beat asked for at its own time is found at it.
    const double at = t + 1e-9;
    if (at < times.front()) {
        const double before = times.front() - std::ceil((times.front() - at) / m_period) * m_period;
        return {before, before + m_period};
    }
    if (at >= times.back()) {
        const double before = times.back() + std::floor((at - times.back()) / m_period) * m_period;
        return {before, before + m_period};
    }
    const auto next = std::upper_bound(times.begin(), times.end(), at);
    const auto i = static_cast<std::size_t>(next - times.begin()) - 1;
    const auto span = m_numbers[i + 1] - m_numbers[i];
    const double step = (times[i + 1] - times[i]) / static_cast<double>(span);
    const double k = std::min(std::floor((at - times[i]) / step), static_cast<double>(span - 1));
    const double before = times[i] + k * step;
    return {before, k + 1 >= static_cast<double>(span) ? times[i + 1] : before + step};
}

double BeatReading::beatAtOrAfter(double t) const {
    const auto [before, after] = beatsAround(t);
    return before >= t - 1e-9 ? before : after;
}

double BeatReading::fittedBeatNear(double t) const {
    return m_intercept + std::round((t - m_intercept) / m_period) * m_period;
}

TempoRelation tempoRelation(double outgoingBpm, double incomingBpm) {
    if (!(outgoingBpm > 0.0) || !(incomingBpm > 0.0)) return {};
    TempoRelation best;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int out = 1; out <= 4; ++out) {
        for (int in = 1; in <= 4; ++in) {
            if (std::gcd(out, in) != 1) continue; // 2:2 is 1:1
            const double ratio = outgoingBpm * out / (incomingBpm * in);
            const double distance = std::abs(std::log(ratio));
            if (distance < bestDistance) {
                best = {out, in, ratio};
                bestDistance = distance;
            }
        }
    }
    return best;
}

double matchedTempoRatio(double outgoingBpm, double incomingBpm) {
    const double best = tempoRelation(outgoingBpm, incomingBpm).ratio;
    return best >= kMinRatio && best <= kMaxRatio ? best : 1.0;
}

} // namespace parvolane
