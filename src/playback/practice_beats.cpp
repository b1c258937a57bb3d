/*
 * Converts between times and beat indices on a grid for practice loops, with loop ends kept as
 * whole milliseconds.
 */
#include "playback/practice_beats.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace parvolane::practice {

std::optional<int> nearestBeatIndex(const BeatGrid& grid, double seconds) {
    if (grid.beatTimes.empty()) return std::nullopt;
    const int before = grid.beatIndexAtOrBefore(seconds);
    // Any time before the first beat maps to beat 0.
    if (before < 0) return 0;
    const int after = before + 1;
    if (after >= static_cast<int>(grid.beatTimes.size())) return before;
    // A tie goes to the earlier beat: beats at 1.0 and 2.0 s and a time of 1.5 s give the one at
    // 1.0.
    return seconds - grid.beatTimes[before] <= grid.beatTimes[after] - seconds ? before : after;
}

PracticeLoop loopOfCounts(const BeatGrid& grid, int startIndex, int counts) {
    const int last = static_cast<int>(grid.beatTimes.size()) - 1;
    // The loop's end must itself be a listed beat: with 8 beats (last index 7), start 4 with 4
    // counts fits, 5 counts throws.
    if (startIndex < 0 || startIndex + counts > last)
        throw std::runtime_error("The track's beats end before " + std::to_string(counts) +
                                 " counts from there");
    return {toMs(grid.beatTimes[startIndex]), toMs(grid.beatTimes[startIndex + counts])};
}

int countsOf(const BeatGrid& grid, const PracticeLoop& loop) {
    const auto a = nearestBeatIndex(grid, toSeconds(loop.startMs));
    const auto b = nearestBeatIndex(grid, toSeconds(loop.endMs));
    // Zero on a grid without beats.
    return a && b ? *b - *a : 0;
}

std::int64_t toMs(double seconds) {
    return std::llround(seconds * 1000.0);
}

double toSeconds(std::int64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

} // namespace parvolane::practice
