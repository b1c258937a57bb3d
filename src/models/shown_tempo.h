#pragma once

#include "models/beat_grid.h"

namespace parvolane {

// The tempos a drummer counts in, as the user set them (80 to 200 BPM unless changed).
struct TempoRange {
    double low = 80.0;
    double high = 200.0;
};

// A range the user may set: 20 to 400 BPM, wide enough (high at least 1.5 times low) that most tempos have a
// level in it.
inline bool isValidTempoRange(TempoRange r) {
    return r.low >= 20.0 && r.high <= 400.0 && r.high >= 1.5 * r.low;
}

// The factor (1/4, 1/3, 1/2, 1, 2, 3 or 4) at which a grid's tempo is shown so that it reads as the tempo a
// drummer counts. The analysis has no octave preference, so a 180 BPM cadence may be read at 60 and a 128 one
// at 64. The grid's own tempo stays when it lies in the range; otherwise the level in the range nearest the
// grid's is taken, a faster one only when the envelope has onsets at the points between the listed beats.
// 1 when no level qualifies or there is no envelope to tell.
double shownTempoFactor(const BeatGrid& grid, TempoRange range);

inline double shownTempo(const BeatGrid& grid, TempoRange range) {
    return grid.bpm * shownTempoFactor(grid, range);
}

} // namespace parvolane
