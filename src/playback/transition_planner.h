#pragma once

#include <limits>
#include <optional>

#include "models/beat_grid.h"
#include "models/playback_mode.h"

namespace parvolane {

// Where and when a transition happens, from the grids alone: the fade's length, the outgoing beat it starts
// on, when its preparation must begin, the incoming entry beat and the tempo ratio. No players, no time.
namespace transition_planner {

// Preparing a transition (the onset refinement, the seek, a speed and a volume) begins this long before its
// beat, one poll period and more, so that at the beat only the start remains.
constexpr double kPrepareLeadSeconds = 0.5;
// Added to the lead when the incoming track is not yet loaded.
constexpr double kLoadLeadSeconds = 0.5;
// A beat closer than this to the position cannot be made: preparing takes longer.
constexpr double kReachSeconds = 0.1;
// On a busy machine preparing takes longer than the leads above: they grow to this many times the time
// preparing took lately (`preparing`, seconds), so that the start waits for its beat instead of catching up;
// a skip waits this long at most for its beat, and an automatic transition keeps the beat it would have idle.
constexpr double kPreparingMargin = 1.5;
constexpr double kLongestReachSeconds = 1.5;
constexpr double kLongestPrepareLeadSeconds = 2.0;

// The beat a transition starts on: a beat of the outgoing track's reading, or a plain time without one.
struct Aim {
    double at = 0.0;
    bool onBeat = false;
};

// An automatic transition decided ahead: its beat and the position at which preparing it begins.
struct Automatic {
    Aim aim;
    double prepareAt = 0.0;
};

// `crossfadeBeats` beats of the outgoing grid's tempo, 1.5 to 8 s; 3 s without a reliable grid.
double fadeSeconds(const BeatGridPtr& grid, double crossfadeBeats);

// Where the outgoing track's sound ends: its last hit in the onset envelope (a recorded cadence rings out
// for seconds after it), looked for only in the file's last seconds; the length without an envelope or a
// reliable grid.
double soundEnd(const BeatGridPtr& grid, double durationSeconds);

// How long before its beat a transition begins preparing.
double prepareLead(bool incomingLoaded, double preparing = 0.0);

// How far ahead of the position the nearest beat a transition can still make lies.
double reach(double preparing = 0.0);

// The automatic transition of a track of `durationSeconds` played at `position`: the last beat from which a
// fade of `fade` seconds still ends by the end of the sound, or, when that beat can no longer be made, the
// next one that can before the track ends. None when the track is too near its end.
std::optional<Automatic> automatic(const BeatGridPtr& grid, double durationSeconds, double fade,
                                   double position, bool incomingLoaded, double preparing = 0.0);

// The first beat at or after `earliest` up to the end of the sound; none without a reliable grid or a few
// bars past the grid's last beat.
std::optional<double> nextBeat(const BeatGridPtr& grid, double earliest, double soundEndSeconds);

// The fade into a track that has `incomingLeft` seconds of sound from where it enters: shortened when the
// track cannot hold it, so that the track still sounds when the fade ends and plays on a moment alone.
double fadeInto(double fade, double incomingLeft);

// The incoming track's entry beat: the beat among its first 64 (from its fifth for the same track) whose
// envelope around it best matches the outgoing envelope around `outgoingBeat`; candidates after
// `latestStart` are passed over. 0 without reliable grids, the first beat without an outgoing envelope.
double incomingStart(const BeatGridPtr& incomingGrid, const BeatGridPtr& outgoingGrid, bool sameTrack,
                     double outgoingBeat, double latestStart = std::numeric_limits<double>::infinity());

// The incoming track's entry by the entry setting, meeting the outgoing track at `outgoingBeat`: its first
// beat, or the best match among those that leave it playing well past a fade of `fade` seconds within its
// `incomingLength` (0 when not known).
double entry(const BeatGridPtr& incomingGrid, const BeatGridPtr& outgoingGrid, bool sameTrack,
             EntryPoint entryPoint, double outgoingBeat, double incomingLength, double fade);

// Where a transition to another track is placed once its incoming track is loaded.
struct PlacementQuery {
    BeatGridPtr outgoingGrid;
    BeatGridPtr incomingGrid;
    bool sameTrack = false;
    EntryPoint entryPoint = EntryPoint::bestMatch;
    double outgoingBeat = 0.0;
    double incomingLength = 0.0; // 0 when not known
    double crossfadeBeats = 4.0;
    double practiceTempo = 1.0;
    bool tempoMatch = true;
};
struct Placement {
    double fade = 0.0;  // in seconds heard: at a practice tempo the beats come slower or faster
    double start = 0.0; // the incoming entry
    double incomingEnd = std::numeric_limits<double>::infinity(); // where the incoming track's sound ends
    double ratio = 1.0;
};
Placement place(const PlacementQuery& query);

// The beat moved onto the line through the grid's beats around it, when that lies within a hop or so:
// farther, the tempo moves and the listed beat is the better guess.
double onGridLine(const BeatGrid& grid, double beat);

// The incoming track's first beat: where a rep starts. 0 without a reliable grid.
double firstBeat(const BeatGridPtr& incomingGrid);

// The incoming speed that matches the tempos read where the tracks meet; 1.0 when they are not close at any
// level or a grid cannot be read.
double tempoRatio(const BeatGridPtr& outgoingGrid, double outgoingBeat, const BeatGridPtr& incomingGrid,
                  double incomingBeat);

} // namespace transition_planner
} // namespace parvolane
