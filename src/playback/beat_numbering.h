#pragma once

#include <optional>
#include <vector>

#include "models/beat_grid.h"

namespace parvolane {

// The whole grid's listed beats numbered as a listener counts them, from its first beat on: a gap counts as
// the periods it spans (the local median interval), and a listed beat off the period is passed over, as the
// engine's BeatReading does within its window. Positions are beat numbers with the fraction of the way to
// the next beat; between two kept beats the beats they span are spread evenly.
class BeatNumbering {
public:
    explicit BeatNumbering(const BeatGrid& grid);

    // Whether there are beats enough (two a period apart) to count.
    bool isEmpty() const { return m_times.size() < 2; }
    std::optional<double> positionAt(double t) const;
    // When the position is reached; the inverse of positionAt.
    std::optional<double> timeAt(double position) const;

private:
    std::vector<double> m_times;
    std::vector<double> m_numbers; // whole numbers, kept as double for the arithmetic
};

// The count within a phrase, 1..countsPerPhrase, at a beat position, with `countsPerBeat` counts to each of
// the grid's beats (3 when a 180 cadence is read at 60 and counted at 180).
int countInPhrase(double position, double countsPerBeat, int countsPerPhrase);

} // namespace parvolane
