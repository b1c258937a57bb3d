#include "playback/transition_planner.h"

#include <algorithm>
#include <cmath>
#include <deque>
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
// The incoming track enters on one of its first beats, the grid read afresh every so many of them.
constexpr int kEntryBeats = 64;
constexpr int kRereadBeats = 16;
// An entry must leave the incoming track at least this long to play after the fade.
constexpr double kPlayAfterFadeSeconds = 5.0;
// The envelopes compared around an entry: 1.5 s either side in steps of 5 ms.
constexpr long long kProfileSteps = 300;
constexpr double kProfileStepSeconds = 0.005;
// How far the entry is moved off its candidate to where the envelopes match best (profile steps: 45 ms), and
// the steps it is placed in at last.
constexpr long long kLagSteps = 9;
constexpr double kFineStepSeconds = 0.001;
// The parts of a beat an entry off the grid may stand on, and how much closer its envelopes must match than
// the best entry on the grid (sums of squares): a clear win, not a near tie in a track of steady eighths.
constexpr double kOffGridShares[] = {1.0 / 3.0, 0.5, 2.0 / 3.0};
constexpr double kOffGridAdvantage = 0.8;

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

// Where the incoming track may enter: its first kEntryBeats beats from `from`, read as the engine reads
// them (the beats in the grid's gaps too), each divided into the parts an outgoing beat can fall on. A grid
// read at two thirds of the felt tempo puts every second beat on an off-beat; the other track's grid, read at
// the felt tempo, must offer that off-beat too (3:2 → halves), or its entry is half a beat off. Thirds and
// halves of every beat are offered besides, marked off the grid: a tracker that takes a triplet or an
// off-beat for a while lists the outgoing beat there, and only the envelopes can tell.
struct Candidate {
    double at = 0.0;
    bool onGrid = true;
};
std::vector<Candidate> entryCandidates(const BeatGrid& incoming, const BeatGrid& outgoing,
                                       double outgoingBeat, double from) {
    const auto& listed = incoming.beatTimes;
    auto reading = BeatReading::around(incoming, from);
    const auto outgoingReading = BeatReading::around(outgoing, outgoingBeat);
    std::vector<Candidate> candidates;
    if (!reading || !outgoingReading) {
        for (auto it = std::lower_bound(listed.begin(), listed.end(), from);
             it != listed.end() && candidates.size() < static_cast<std::size_t>(kEntryBeats); ++it)
            candidates.push_back({*it, true});
        return candidates;
    }
    const int parts = tempoRelation(outgoingReading->bpm(), reading->bpm()).incoming;
    double beat = from;
    for (int i = 0; i < kEntryBeats && beat <= listed.back(); ++i) {
        // Read again as the window moves on, so the tempo followed is the local one.
        if (i > 0 && i % kRereadBeats == 0) reading = BeatReading::around(incoming, beat);
        const double next = reading->beatAtOrAfter(beat + 0.5 * reading->period());
        for (int part = 0; part < parts; ++part)
            candidates.push_back({beat + (next - beat) * part / parts, true});
        for (const double share : kOffGridShares)
            if (std::abs(std::remainder(share * parts, 1.0)) > 1e-9)
                candidates.push_back({beat + (next - beat) * share, false});
        beat = next;
    }
    return candidates;
}

// `count` values of the onset envelope from `from` every `step` seconds of the file, between its frames.
std::vector<double> sampled(const BeatGrid& grid, double from, double step, long long count) {
    const auto& envelope = grid.onsetEnvelope;
    const auto at = [&](long long f) {
        return f >= 0 && f < static_cast<long long>(envelope.size()) ? envelope[static_cast<std::size_t>(f)]
                                                                     : 0.0;
    };
    std::vector<double> values(static_cast<std::size_t>(std::max(0LL, count)), 0.0);
    for (std::size_t j = 0; j < values.size(); ++j) {
        const double frame = (from + static_cast<double>(j) * step) / grid.hopSeconds;
        const double below = std::floor(frame);
        const auto i = static_cast<long long>(below);
        values[j] = at(i) + (at(i + 1) - at(i)) * (frame - below);
    }
    return values;
}

// The onset envelope 1.5 s either side of `t`, heard at `speed`, on a time base shared by every sample
// rate (the analysis's hop is 512 samples of the file's own rate), scaled to its peak.
std::vector<double> profile(const BeatGrid& grid, double t, double speed) {
    if (grid.onsetEnvelope.empty() || !(grid.hopSeconds > 0.0)) return {};
    const double step = kProfileStepSeconds * speed;
    std::vector<double> values = sampled(grid, t - kProfileSteps * step, step, 2 * kProfileSteps);
    double peak = 0.0;
    for (const double v : values)
        peak = std::max(peak, v);
    if (peak > 1e-9)
        for (double& v : values)
            v /= peak;
    return values;
}

// The distance of the reference envelope from each window of `heard` of its length, the window scaled to its
// peak: sum (r - h/peak)^2 = sum r^2 - 2 sum r*h / peak + sum h^2 / peak^2, with the window's peaks and
// sums of squares taken once for all windows and each window's distance worked out once: neighbouring
// candidates and their lags share most windows.
class WindowMatch {
public:
    WindowMatch(const std::vector<double>& reference, const std::vector<double>& heard)
        : m_reference(reference), m_heard(heard) {
        const std::size_t width = reference.size();
        for (const double r : reference)
            m_referenceSquares += r * r;
        m_squares.assign(heard.size() + 1, 0.0);
        for (std::size_t i = 0; i < heard.size(); ++i)
            m_squares[i + 1] = m_squares[i] + heard[i] * heard[i];
        const std::size_t windows = heard.size() >= width ? heard.size() - width + 1 : 0;
        m_peaks.assign(windows, 0.0);
        m_distances.assign(windows, -1.0);
        // The largest value of each window: a queue of the indices that can still be a window's largest.
        std::deque<std::size_t> largest;
        for (std::size_t i = 0; i < heard.size(); ++i) {
            while (!largest.empty() && heard[largest.back()] <= heard[i])
                largest.pop_back();
            largest.push_back(i);
            if (largest.front() + width <= i) largest.pop_front();
            if (i + 1 >= width) m_peaks[i + 1 - width] = heard[largest.front()];
        }
    }

    double distance(long long begin) {
        const auto b = static_cast<std::size_t>(begin);
        double& known = m_distances[b];
        if (known >= 0.0) return known;
        const double scale = m_peaks[b] > 1e-9 ? 1.0 / m_peaks[b] : 1.0;
        // Four sums side by side: the loop runs at the multiplier's pace, not the adder's latency.
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        const double* r = m_reference.data();
        const double* h = m_heard.data() + b;
        const std::size_t width = m_reference.size();
        std::size_t k = 0;
        for (; k + 4 <= width; k += 4)
            for (std::size_t j = 0; j < 4; ++j)
                sums[j] += r[k + j] * h[k + j];
        for (; k < width; ++k)
            sums[0] += r[k] * h[k];
        const double cross = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        const double squares = m_squares[b + m_reference.size()] - m_squares[b];
        known = std::max(0.0, m_referenceSquares - 2.0 * scale * cross + scale * scale * squares);
        return known;
    }

private:
    const std::vector<double>& m_reference;
    const std::vector<double>& m_heard;
    double m_referenceSquares = 0.0;
    std::vector<double> m_squares; // prefix sums of heard^2
    std::vector<double> m_peaks;
    std::vector<double> m_distances; // -1 until worked out
};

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

double prepareLead(bool incomingLoaded, double preparing) {
    return std::clamp(kPreparingMargin * preparing, kPrepareLeadSeconds, kLongestPrepareLeadSeconds) +
           (incomingLoaded ? 0.0 : kLoadLeadSeconds);
}

double reach(double preparing) {
    return std::clamp(kPreparingMargin * preparing, kReachSeconds, kLongestReachSeconds);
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
                                   double position, bool incomingLoaded, double preparing) {
    if (!(durationSeconds > 0.0) || position >= durationSeconds - kEndMarginSeconds) return std::nullopt;
    const double end = soundEnd(grid, durationSeconds);
    const double lead = prepareLead(incomingLoaded, preparing);
    Aim aim{end - fade, false};
    if (reliable(grid)) {
        const auto reading = BeatReading::around(*grid, end - fade);
        const double beat = reading ? reading->beatAtOrBefore(end - fade) : 0.0;
        if (reading && beat <= grid->beatTimes.back() + kBeatsPastTheGrid * reading->period())
            aim = {beat, true};
    }
    // Only a beat that cannot be made at all is given up: one that a busy machine may reach late is caught
    // up, its preparation begun at once.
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
    const std::vector<double> reference = profile(*outgoingGrid, outgoingBeat, 1.0);
    const auto& beats = incomingGrid->beatTimes;
    if (reference.empty() || incomingGrid->onsetEnvelope.empty() || !(incomingGrid->hopSeconds > 0.0))
        return beats.front();
    const std::size_t first = sameTrack ? std::min<std::size_t>(4, beats.size() - 1) : 0;
    // The incoming track heard at the speed that matches it to the outgoing one.
    const auto outgoingReading = BeatReading::around(*outgoingGrid, outgoingBeat);
    const auto incomingReading = BeatReading::around(*incomingGrid, beats[first]);
    const double speed = outgoingReading && incomingReading
                             ? matchedTempoRatio(outgoingReading->bpm(), incomingReading->bpm())
                             : 1.0;
    const auto candidates = entryCandidates(*incomingGrid, *outgoingGrid, outgoingBeat, beats[first]);
    if (candidates.empty()) return beats[first];
    // The candidates lie on the grid as read, which may stand a few hops off the drums (a beat divided out of
    // a gap, a listed off-beat): each is tried a little either side, on the incoming envelope sampled once,
    // and the best one placed to the millisecond.
    const double step = kProfileStepSeconds * speed; // in incoming seconds
    const double from = candidates.front().at - (kProfileSteps + kLagSteps + 1) * step;
    double last = candidates.front().at;
    for (const auto& candidate : candidates)
        last = std::max(last, candidate.at);
    const double to = std::min(last, latestStart) + (kProfileSteps + kLagSteps + 1) * step;
    const std::vector<double> heard = sampled(*incomingGrid, from, step, std::llround((to - from) / step));
    WindowMatch match(reference, heard);
    struct Best {
        double at = 0.0;
        double distance = std::numeric_limits<double>::infinity();
    };
    Best onGrid{beats[first]};
    Best offGrid;
    for (const auto& candidate : candidates) {
        // A beat too near the end would leave the incoming track ending right after the fade.
        if (candidate.at > latestStart) continue;
        Best& best = candidate.onGrid ? onGrid : offGrid;
        const long long centre = std::llround((candidate.at - from) / step);
        for (long long lag = -kLagSteps; lag <= kLagSteps; ++lag) {
            const double distance = match.distance(centre + lag - kProfileSteps);
            if (distance < best.distance - 1e-12)
                best = {from + static_cast<double>(centre + lag) * step, distance};
        }
    }
    double bestTime = offGrid.distance < kOffGridAdvantage * onGrid.distance ? offGrid.at : onGrid.at;
    double bestDistance = std::numeric_limits<double>::infinity();
    // To the millisecond around the best.
    const double coarse = bestTime;
    for (double lag = -kProfileStepSeconds; lag <= kProfileStepSeconds + 1e-9; lag += kFineStepSeconds) {
        const double distance =
            euclideanDistance(reference, profile(*incomingGrid, coarse + lag * speed, speed));
        if (distance < bestDistance - 1e-12) {
            bestTime = coarse + lag * speed;
            bestDistance = distance;
        }
    }
    return std::max(0.0, bestTime);
}

double entry(const BeatGridPtr& incomingGrid, const BeatGridPtr& outgoingGrid, bool sameTrack,
             EntryPoint entryPoint, double outgoingBeat, double incomingLength, double fade) {
    if (entryPoint == EntryPoint::firstBeat) return firstBeat(incomingGrid);
    const double latestStart = incomingLength > 0.0 ? incomingLength - fade - kPlayAfterFadeSeconds
                                                    : std::numeric_limits<double>::infinity();
    return incomingStart(incomingGrid, outgoingGrid, sameTrack, outgoingBeat, latestStart);
}

Placement place(const PlacementQuery& query) {
    Placement placed;
    placed.fade = fadeSeconds(query.outgoingGrid, query.crossfadeBeats) / query.practiceTempo;
    if (query.incomingLength > 0.0) placed.incomingEnd = soundEnd(query.incomingGrid, query.incomingLength);
    placed.start = entry(query.incomingGrid, query.outgoingGrid, query.sameTrack, query.entryPoint,
                         query.outgoingBeat, query.incomingLength, placed.fade);
    // The tempos where the two tracks meet, not the files' overall estimates: 0.1 % off drifts the beats
    // apart by half a millisecond every beat of the fade.
    if (query.tempoMatch)
        placed.ratio = tempoRatio(query.outgoingGrid, query.outgoingBeat, query.incomingGrid, placed.start);
    return placed;
}

double onGridLine(const BeatGrid& grid, double beat) {
    const auto reading = BeatReading::around(grid, beat);
    if (!reading) return beat;
    const double fitted = reading->fittedBeatNear(beat);
    const double hop = grid.hopSeconds > 0.0 ? grid.hopSeconds : 0.012;
    const double shift = std::abs(fitted - beat);
    return shift > 1e-6 && shift <= 1.5 * hop ? fitted : beat;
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
