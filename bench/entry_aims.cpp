// Where the planner places transitions between two analysed files, without players: for every beat of the
// outgoing file's reading from 8 s to 6 s before its end, the outgoing beat, the incoming entry, the ratio,
// and both on their grid's line (the aims of a start without onsets). Read by bench/entry_aims.py.
//
// usage: entry_aims OUTGOING.json INCOMING.json OUTGOING_SECONDS INCOMING_SECONDS TEMPO_MATCH(0|1)
// (the JSON files are parvolane-analyze's output: the grids as stored)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "models/beat_grid.h"
#include "playback/beat_reading.h"
#include "playback/transition_planner.h"

using namespace parvolane;

namespace {

BeatGridPtr load(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return std::make_shared<BeatGrid>(BeatGrid::fromJson(text.str()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: entry_aims OUTGOING.json INCOMING.json OUTGOING_SECONDS INCOMING_SECONDS "
                     "TEMPO_MATCH\n");
        return 2;
    }
    const auto outgoing = load(argv[1]);
    const auto incoming = load(argv[2]);
    const double outgoingLength = std::atof(argv[3]);
    const double incomingLength = std::atof(argv[4]);
    const bool tempoMatch = std::atoi(argv[5]) != 0;
    if (!outgoing->isReliable() || !incoming->isReliable()) return 0; // crossfaded without a beat
    auto reading = BeatReading::around(*outgoing, 8.0);
    if (!reading) return 0;
    for (double beat = reading->beatAtOrAfter(8.0); beat < outgoingLength - 6.0;) {
        const auto placed = transition_planner::place({.outgoingGrid = outgoing,
                                                       .incomingGrid = incoming,
                                                       .outgoingBeat = beat,
                                                       .incomingLength = incomingLength,
                                                       .tempoMatch = tempoMatch});
        std::printf("%.6f %.6f %.6f %.6f %.6f\n", beat, placed.start, placed.ratio,
                    transition_planner::onGridLine(*outgoing, beat),
                    transition_planner::onGridLine(*incoming, placed.start));
        reading = BeatReading::around(*outgoing, beat + 0.01);
        if (!reading) break;
        beat = reading->beatAtOrAfter(beat + 0.5 * reading->period());
    }
    return 0;
}
