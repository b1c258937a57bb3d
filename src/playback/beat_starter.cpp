#include "playback/beat_starter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/logging.h"
#include "playback/beat_reading.h"
#include "playback/transition_planner.h"

namespace parvolane {

using namespace std::chrono_literals;

namespace {

// Waiting for the beat: a precise timer to just before it, then reading the outgoing position in a
// tight loop for the last few milliseconds.
constexpr double kSpinWindowSeconds = 0.003;
constexpr double kTimerEarlySeconds = 0.002;
constexpr auto kSpinLimit = 5ms;
constexpr double kLongestSleepSeconds = 0.05;
constexpr auto kStalledRecheck = 1ms;
// Started later than this after the beat, the incoming deck is moved on by the outgoing deck's phase.
constexpr double kLateToleranceSeconds = 0.002;
constexpr double kCatchUpLeadSeconds = 0.03;
constexpr int kCatchUpAttempts = 4;
// The phase of a beat is taken over the beats this many periods either side of it, and needs this many
// onsets.
constexpr int kPhaseBeats = 3;
constexpr std::size_t kLeastPhaseBeats = 3;
// A prepared transition whose beat is this far away was seeked away from: it goes back to waiting.
constexpr double kRescheduleBeyondSeconds = 1.0;

// Holding the incoming deck in step after its start: rounds of a settling wait, a reading of both
// positions, and a speed change of kStepNudge for as long as it takes to make up the difference. The first
// rounds come quickly, while the fade is quiet; then fewer, to the fade's end: a deck starved of audio on a
// busy machine falls behind in mid-fade too.
constexpr int kStepRounds = 3;
constexpr auto kStepSettle = 100ms;
constexpr auto kLaterStepSettle = 250ms;
constexpr double kStepReadSpread = 0.001;
constexpr double kStepTolerance = 0.0007;
constexpr double kStepLargest = 0.03;
constexpr double kStepNudge = 0.03;
// Near the nudge's bounds: no correction below this change of speed, none longer than the fade's quiet start.
constexpr double kStepSmallestNudge = 0.002;
constexpr double kStepLongestSeconds = 1.0;
constexpr double kMinRatio = 0.94;
constexpr double kMaxRatio = 1.06;
// Farther apart than a nudge can make up, up to this, the incoming deck is sought to where it belongs, a
// little ahead for the time the seek takes to be heard; the rounds after it make up the rest. Farther still,
// something else moved a deck.
constexpr double kRealignLargest = 1.0;
constexpr double kRealignLeadSeconds = 0.02;
constexpr int kRealignsMost = 2;

double preciseSeconds(TimeSource::Duration d) {
    return static_cast<double>(d.count()) / 1e6;
}
TimeSource::Duration fromPreciseSeconds(double seconds) {
    return TimeSource::Duration(std::llround(seconds * 1e6));
}
// The speed a deck plays at, as a divisor: 1.0 for a player that has none yet.
double playingSpeed(const AudioPlayer& player) {
    return player.speed() > 0.0 ? player.speed() : 1.0;
}

} // namespace

QCoro::Task<BeatStarter::Arrival> BeatStarter::waitFor(TimeSource& time, const AudioPlayer& outgoing,
                                                       double at, const Interruption& interrupted) {
    for (;;) {
        if (const auto stop = interrupted()) co_return *stop;
        const double speed = playingSpeed(outgoing);
        const double remaining = (at - preciseSeconds(outgoing.position())) / speed;
        if (remaining <= 0.0) co_return remaining < -kLateToleranceSeconds ? Arrival::late : Arrival::reached;
        if (outgoing.processingState() == ProcessingState::completed) co_return Arrival::late;
        if (remaining > kRescheduleBeyondSeconds) co_return Arrival::rescheduled;
        if (remaining > kSpinWindowSeconds) {
            const double sleep = std::min(remaining - kTimerEarlySeconds, kLongestSleepSeconds);
            co_await time.sleep(fromPreciseSeconds(sleep), true);
            continue;
        }
        // A deck that stalls right before the beat must not hold the loop: spin once, then give way.
        if (!time.spinUntil([&]() { return preciseSeconds(outgoing.position()) >= at; }, kSpinLimit))
            co_await time.sleep(kStalledRecheck, true);
    }
}

QCoro::Task<BeatStarter::Started> BeatStarter::start(Cue cue, Interruption interrupted) {
    // Only the clock from here on, not the starter: it may be gone when a wait ends.
    TimeSource& time = m_time;
    AudioPlayer* in = cue.incoming;
    AudioPlayer* out = cue.outgoing;
    Started started;
    started.incomingAt = cue.start;
    Arrival arrival = cue.atOnce ? Arrival::reached : co_await waitFor(time, *out, cue.beat, interrupted);
    // Ready only after the beat: the incoming entry is started as far into itself as the outgoing deck is
    // past its beat. Later beats are counted from the aimed one by the period.
    double lead = kCatchUpLeadSeconds;
    for (int attempt = 0; cue.catchUp && arrival == Arrival::late && attempt < kCatchUpAttempts; ++attempt) {
        const double speed = playingSpeed(*out);
        const double position = preciseSeconds(out->position());
        double beat = cue.beat;
        if (cue.period > 0.0 && position > beat)
            beat += std::floor((position - beat) / cue.period) * cue.period;
        const double startPoint = position + lead * speed;
        started.incomingAt = cue.start + (startPoint - beat) / speed * cue.ratio;
        co_await in->seek(fromPreciseSeconds(started.incomingAt));
        if (const auto stop = interrupted(); stop == Arrival::abandoned) co_return Started{.arrival = *stop};
        started.aimedAt = startPoint;
        started.caughtUp = true;
        arrival = co_await waitFor(time, *out, startPoint, interrupted);
        lead *= 2.0;
    }
    if (arrival == Arrival::abandoned || arrival == Arrival::rescheduled) {
        started.arrival = arrival;
        co_return started;
    }
    if (!cue.atOnce && cue.onBeat && !started.aimedAt) started.aimedAt = cue.beat;
    started.outgoingAtStart = preciseSeconds(out->position());
    started.at = time.now();
    co_await in->play();
    if (const auto stop = interrupted(); stop == Arrival::abandoned) started.arrival = *stop;
    co_return started;
}

void BeatStarter::keepInStep(const Cue& cue, const Started& started, std::function<bool()> stillFading,
                             std::function<bool()> stillOurs) {
    if (!started.aimedAt) return;
    scheduleStepCheck({.incoming = cue.incoming,
                       .outgoing = cue.outgoing,
                       .incomingAt = started.incomingAt,
                       .aimedAt = *started.aimedAt,
                       .ratio = cue.ratio,
                       .tempo = cue.tempo,
                       .stillFading = std::make_shared<std::function<bool()>>(std::move(stillFading)),
                       .stillOurs = std::make_shared<std::function<bool()>>(std::move(stillOurs))});
}

void BeatStarter::scheduleStepCheck(StepCheck check) {
    m_stepTimer = m_time.startTimer(
        check.round < kStepRounds ? kStepSettle : kLaterStepSettle, false,
        [this, check]() { checkStep(check); }, true);
}

void BeatStarter::checkStep(StepCheck check) {
    if (!(*check.stillFading)()) return;
    ++check.round;
    // The incoming read between two outgoing ones: a read held up by a busy core shows as a wide pair.
    const double before = preciseSeconds(check.outgoing->position());
    const double incoming = preciseSeconds(check.incoming->position());
    const double after = preciseSeconds(check.outgoing->position());
    if (after - before > kStepReadSpread) {
        scheduleStepCheck(check);
        return;
    }
    const double outSpeed = playingSpeed(*check.outgoing);
    const double expected =
        check.incomingAt + ((before + after) / 2.0 - check.aimedAt) / outSpeed * check.ratio;
    const double late = (expected - incoming) / check.ratio;
    if (std::abs(late) < kStepTolerance) {
        scheduleStepCheck(check);
        return;
    }
    if (std::abs(late) > kStepLargest) {
        if (std::abs(late) > kRealignLargest || check.realigns >= kRealignsMost) return;
        ++check.realigns;
        const double target = expected + kRealignLeadSeconds * check.ratio;
        realign(check, target); // runs on by itself; it checks that the transition is still ours
        return;
    }
    // Within the nudge's bounds, so that a ratio near them leaves less room for the correction.
    const double speed = std::clamp(check.ratio * (1.0 + std::copysign(kStepNudge, late)),
                                    kMinRatio * check.tempo, kMaxRatio * check.tempo);
    const double nudge = std::abs(speed / check.ratio - 1.0);
    if (nudge < kStepSmallestNudge) return;
    check.incoming->setSpeed(speed);
    m_stepTimer = m_time.startTimer(
        fromPreciseSeconds(std::min(std::abs(late) / nudge, kStepLongestSeconds)), false,
        [this, check]() {
            if (!(*check.stillOurs)()) return;
            check.incoming->setSpeed(check.ratio);
            scheduleStepCheck(check);
        },
        true);
}

QCoro::Task<> BeatStarter::realign(StepCheck check, double target) {
    try {
        co_await check.incoming->seek(fromPreciseSeconds(target));
    } catch (...) {
        qCWarning(lcEngine) << "The incoming deck could not be put back in step:"
                            << describeFailure(std::current_exception());
        co_return;
    }
    // The starter lives as long as the transition is ours; a fade that ended meanwhile leaves the checks (and
    // the next transition's) alone.
    if ((*check.stillOurs)() && (*check.stillFading)()) scheduleStepCheck(check);
}

QCoro::Task<std::optional<double>> BeatStarter::phaseNear(const OnsetFinder& find, const QString& path,
                                                          const BeatGrid& grid, double beat) {
    const auto reading = BeatReading::around(grid, beat);
    const double period = reading ? reading->period() : 0.0;
    // Every search at once: preparing is on the way to the beat.
    std::vector<double> beats;
    std::vector<QCoro::Task<std::optional<double>>> searches;
    for (int k = -kPhaseBeats; k <= kPhaseBeats; ++k) {
        const double at = beat + k * period;
        if (at < 0.0 || (k != 0 && period <= 0.0)) continue;
        beats.push_back(at);
        searches.push_back(find(path, at));
    }
    std::vector<double> offsets;
    for (std::size_t i = 0; i < searches.size(); ++i) {
        const std::optional<double> onset = co_await std::move(searches[i]);
        if (onset) offsets.push_back(*onset - beats[i]);
    }
    // A roll, a fill or a gap moves single beats; most of the beats around agree on the phase.
    if (offsets.size() < kLeastPhaseBeats) co_return std::nullopt;
    const auto middle = offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2);
    std::nth_element(offsets.begin(), middle, offsets.end());
    double phase = *middle;
    if (offsets.size() % 2 == 0) phase = (phase + *std::max_element(offsets.begin(), middle)) / 2.0;
    co_return phase;
}

QCoro::Task<BeatStarter::Meeting> BeatStarter::aimAtOnsets(const OnsetFinder& find, const Meeting& meeting) {
    Meeting aimed = meeting;
    if (find) {
        auto outgoingSearch = phaseNear(find, meeting.outgoingPath, *meeting.outgoingGrid, meeting.beat);
        auto incomingSearch = phaseNear(find, meeting.incomingPath, *meeting.incomingGrid, meeting.start);
        const std::optional<double> outgoing = co_await std::move(outgoingSearch);
        const std::optional<double> incoming = co_await std::move(incomingSearch);
        if (outgoing && incoming) {
            aimed.beat = meeting.beat + *outgoing;
            aimed.start = std::max(0.0, meeting.start + *incoming);
            co_return aimed;
        }
    }
    // Each listed beat lies on the analysis's hops, up to half a hop from the drum by its own amount: the
    // line through the beats around it places both at the same point of their beat.
    aimed.beat = transition_planner::onGridLine(*meeting.outgoingGrid, meeting.beat);
    aimed.start = std::max(0.0, transition_planner::onGridLine(*meeting.incomingGrid, meeting.start));
    co_return aimed;
}

QCoro::Task<> BeatStarter::cue(AudioPlayer& incoming, double speed, double volume, double start) {
    // The speed before the seek, so that what the deck renders ahead is at the speed it will play.
    incoming.setSpeed(speed);
    incoming.setVolume(volume);
    co_await incoming.seek(std::chrono::microseconds(std::llround(start * 1e6)));
}

} // namespace parvolane
