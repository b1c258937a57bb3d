#pragma once

#include <optional>

#include "models/beat_grid.h"
#include "models/practice_state.h"

namespace parvolane::practice {

// The index of the beat nearest `seconds`, or none on a grid without beats.
std::optional<int> nearestBeatIndex(const BeatGrid& grid, double seconds);

// A loop of `counts` beats from the beat at `startIndex`. Throws std::runtime_error with a message for
// the user when the track's beats end before it does.
PracticeLoop loopOfCounts(const BeatGrid& grid, int startIndex, int counts);

// How many beats a loop spans on the grid (its ends are beats of it).
int countsOf(const BeatGrid& grid, const PracticeLoop& loop);

std::int64_t toMs(double seconds);
double toSeconds(std::int64_t ms);

} // namespace parvolane::practice
