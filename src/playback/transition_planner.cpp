#include "playback/transition_planner.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "playback/beat_reading.h"

namespace parvolane::transition_planner {

namespace {

// A frame of the envelope this loud against the track's typical beat is a hit.
constexpr double kHitShare = 0.3;
// The typical beat: the median envelope peak at this many of the last listed beats.
constexpr int kTypicalBeats = 64;
constexpr int kPeakReachFrames = 2;
// Nearer its end than this, a track gets no transition: the completion of the track takes over.
constexpr double kEndMarginSeconds = 0.05;
// A recorded cadence rings out for a few seconds after its last hit. A track whose drums stop earlier (an
// intro, a long outro) is not cut short: the end of its sound is looked for only this near the file's end.
constexpr double kLongestRingOutSeconds = 8.0;
// A track shorter than the fade into it is heard alone this long after the fade, half its length at most.
constexpr double kAloneAfterFadeSeconds = 1.0;
// Past the grid's last listed beat, beats are counted on by the period this far at most.
constexpr int kBeatsPastTheGrid = 16;

bool reliable(const BeatGridPtr& grid) {
    return grid && grid->isReliable();
}

double euclideanDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - b[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

} // namespace

double fadeSeconds(const BeatGridPtr& grid, double crossfadeBeats) {
    if (!reliable(grid)) return 3.0;
    const double beat = grid->bpm > 0.0 ? 60.0 / grid->bpm : 0.5;
    return std::clamp(beat * crossfadeBeats, 1.5, 8.0);
}

double fadeInto(double fade, double incomingLeft) {
    const double fitting = std::max(incomingLeft - kAloneAfterFadeSeconds, incomingLeft / 2.0);
    return std::max(0.0, std::min(fade, fitting));
}

double soundEnd(const BeatGridPtr& grid, double durationSeconds) {
    if (!reliable(grid) || grid->onsetEnvelope.empty() || !(grid->hopSeconds > 0.0)) return durationSeconds;
    const auto& envelope = grid->onsetEnvelope;
    const double hop = grid->hopSeconds;
    const auto frames = static_cast<long long>(envelope.size());
    // The typical hit: the envelope's peak around each of the last listed beats.
    std::vector<double> peaks;
    const auto& beats = grid->beatTimes;
    for (std::size_t i = beats.size() > kTypicalBeats ? beats.size() - kTypicalBeats : 0; i < beats.size();
         ++i) {
        const long long centre = std::llround(beats[i] / hop);
        double peak = 0.0;
        for (long long f = centre - kPeakReachFrames; f <= centre + kPeakReachFrames; ++f)
            if (f >= 0 && f < frames) peak = std::max(peak, envelope[static_cast<std::size_t>(f)]);
        peaks.push_back(peak);
    }
    double typical = 1.0;
    if (!peaks.empty()) {
        const auto middle = peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2);
        std::nth_element(peaks.begin(), middle, peaks.end());
        if (*middle > 0.0) typical = *middle;
    }
    const double threshold = kHitShare * typical;
    for (long long f = std::min(frames, static_cast<long long>(durationSeconds / hop) + 1) - 1; f >= 0; --f) {
        // The hit's frame covers its hop: the sound is still there to the hop's end.
        if (envelope[static_cast<std::size_t>(f)] >= threshold)
            return std::clamp(static_cast<double>(f + 1) * hop, durationSeconds - kLongestRingOutSeconds,
                              durationSeconds);
    }
    return durationSeconds;
}

double prepareLead(bool incomingLoaded) {
    return kPrepareLeadSeconds + (incomingLoaded ? 0.0 : kLoadLeadSeconds);
}

std::optional<double> nextBeat(const BeatGridPtr& grid, double earliest, double soundEndSeconds) {
    if (!reliable(grid)) return std::nullopt;
    const auto reading = BeatReading::around(*grid, earliest);
    if (!reading) return std::nullopt;
    const double beat = reading->beatAtOrAfter(earliest);
    // Past the last listed beat the reading goes on by its period, a few bars and as far as the track sounds.
    const double last = grid->beatTimes.back();
    if (beat > last && (beat > soundEndSeconds || beat > last + kBeatsPastTheGrid * reading->period()))
        return std::nullopt;
    return beat;
}

std::optional<Automatic> automatic(const BeatGridPtr& grid, double durationSeconds, double fade,
                                   double position, bool incomingLoaded) {
    if (!(durationSeconds > 0.0) || position >= durationSeconds - kEndMarginSeconds) return std::nullopt;
    const double end = soundEnd(grid, durationSeconds);
    const double lead = prepareLead(incomingLoaded);
    Aim aim{end - fade, false};
    if (reliable(grid)) {
        const auto reading = BeatReading::around(*grid, end - fade);
        const double beat = reading ? reading->beatAtOrBefore(end - fade) : 0.0;
        if (reading && beat <= grid->beatTimes.back() + kBeatsPastTheGrid * reading->period())
            aim = {beat, true};
    }
    if (aim.at < position + kReachSeconds) {
        // Too late for that beat (a seek, a track shorter than a fade): the next beat that can be made.
        aim = {position, false};
        if (const auto beat = nextBeat(grid, position + kReachSeconds, end);
            beat && *beat < durationSeconds - kEndMarginSeconds)
            aim = {*beat, true};
    }
    return Automatic{aim, aim.at - lead};
}

double incomingStart(const BeatGridPtr& incomingGrid, const BeatGridPtr& outgoingGrid, bool sameTrack,
                     double outgoingBeat, double latestStart) {
    if (!incomingGrid || incomingGrid->beatTimes.empty() || !outgoingGrid) return 0.0;
    if (!incomingGrid->isReliable() || !outgoingGrid->isReliable()) return 0.0;
    const std::vector<double> reference = outgoingGrid->profileAt(outgoingBeat);
    const auto& beats = incomingGrid->beatTimes;
    if (reference.empty()) return beats.front();
    const std::size_t count = beats.size();
    const std::size_t first = sameTrack ? std::min<std::size_t>(4, count - 1) : 0;
    const std::size_t end = std::min(count, first + 64);
    double bestTime = beats[first];
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::size_t i = first; i < end; ++i) {
        // A beat too near the end would leave the incoming track ending right after the fade.
        if (beats[i] > latestStart) break;
        const std::vector<double> candidate = incomingGrid->profileAt(beats[i]);
        if (candidate.size() != reference.size()) continue;
        const double distance = euclideanDistance(reference, candidate);
        if (distance < bestDistance) {
            bestTime = beats[i];
            bestDistance = distance;
        }
    }
    return bestTime;
}

double firstBeat(const BeatGridPtr& incomingGrid) {
    return reliable(incomingGrid) && !incomingGrid->beatTimes.empty() ? incomingGrid->beatTimes.front() : 0.0;
}

double tempoRatio(const BeatGridPtr& outgoingGrid, double outgoingBeat, const BeatGridPtr& incomingGrid,
                  double incomingBeat) {
    if (!reliable(outgoingGrid) || !reliable(incomingGrid)) return 1.0;
    const auto outgoing = BeatReading::around(*outgoingGrid, outgoingBeat);
    const auto incoming = BeatReading::around(*incomingGrid, incomingBeat);
    if (!outgoing || !incoming) return 1.0;
    return matchedTempoRatio(outgoing->bpm(), incoming->bpm());
}

} // namespace parvolane::transition_planner
