#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "models/beat_grid.h"

namespace parvolane {

// The engine's reading of a beat grid around one time: where the beats are and how far apart. Real grids
// leave beats out (gaps of several periods), list an extra beat now and then, and may list only every second
// or third beat that a listener feels. Each gap between listed beats is counted as the number of periods it
// spans, off-period beats are passed over, and a line through (beat number, time) gives the period and
// places the beats between and beyond the listed ones. The grid itself is not changed.
class BeatReading {
public:
    // How many listed beats around the time the reading is made from.
    static constexpr int kWindowBeats = 32;

    // None without two listed beats a period apart.
    static std::optional<BeatReading> around(const BeatGrid& grid, double t);

    double period() const { return m_period; }
    double bpm() const { return 60.0 / m_period; }

    // The beat at or before t and the one after it: the listed beats that fall on the period, each gap
    // between two of them divided evenly by the periods it spans, and one every period beyond them.
    std::pair<double, double> beatsAround(double t) const;
    double beatAtOrBefore(double t) const { return beatsAround(t).first; }
    // The first beat at or after t.
    double beatAtOrAfter(double t) const;
    // The fitted line's beat nearest t. The listed beats lie on the analysis's hops, each up to half a hop
    // from the drum by its own amount; the line through many of them does not.
    double fittedBeatNear(double t) const;

private:
    BeatReading() = default;

    std::vector<double> m_times;      // the listed beats kept, ascending
    std::vector<long long> m_numbers; // their beat numbers: gaps count as the periods they span
    double m_period = 0.0;
    double m_intercept = 0.0; // time of beat number 0 on the fitted line
};

// How two tempos read from grids relate: `outgoing` × the outgoing tempo ≈ `incoming` × the incoming tempo,
// the multiples (1 to 4 each) chosen to bring the two nearest; `ratio` is then their quotient. A grid may be
// read at 1/4 to 4 times the felt tempo, or at 2/3 or 3/4 of it, so 3:2 and 4:3 relations occur too: the
// outgoing beats then fall on every `incoming`-th part of an incoming period.
struct TempoRelation {
    int outgoing = 1;
    int incoming = 1;
    double ratio = 1.0;
};
// 1:1 at 1.0 when a tempo is missing.
TempoRelation tempoRelation(double outgoingBpm, double incomingBpm);

// The speed for the incoming deck that brings its tempo to the outgoing one (a cadence at 180 read at 60,
// another at 176 read at 88: 180/176): the related ratio, or 1.0 when even that lies outside 0.94..1.06,
// since a clamped ratio only makes the beats slide apart.
double matchedTempoRatio(double outgoingBpm, double incomingBpm);

} // namespace parvolane
