#include "playback/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <limits>
#include <numbers>
#include <utility>

#include "playback/beat_reading.h"
#include "playback/onset_locator.h"
#include "playback/transition_planner.h"

namespace parvolane {

using namespace std::chrono_literals;
namespace planner = transition_planner;

namespace {

using Duration = std::chrono::microseconds;

constexpr auto kPollInterval = 200ms;
constexpr auto kFadeTickInterval = 33ms;
constexpr auto kSilentTail = 250ms;
constexpr auto kRampStepInterval = 100ms;
constexpr int kRampSteps = 20;

// Waiting for the beat: a precise timer to just before it, then reading the outgoing position in a
// tight loop for the last few milliseconds.
constexpr double kSpinWindowSeconds = 0.003;
constexpr double kTimerEarlySeconds = 0.002;
constexpr auto kSpinLimit = 5ms;
constexpr double kLongestSleepSeconds = 0.05;
constexpr auto kPausedRecheck = 50ms;
constexpr auto kStalledRecheck = 1ms;
// Started later than this after the beat, the incoming deck is moved on by the outgoing deck's phase.
constexpr double kLateToleranceSeconds = 0.002;
constexpr double kCatchUpLeadSeconds = 0.03;
constexpr int kCatchUpAttempts = 4;
// A prepared transition whose beat is this far away was seeked away from: it goes back to waiting.
constexpr double kRescheduleBeyondSeconds = 1.0;

// Holding the incoming deck in step after its start: rounds of a settling wait, a reading of both
// positions, and a speed change of kStepNudge for as long as it takes to make up the difference.
constexpr int kStepRounds = 3;
constexpr auto kStepSettle = 100ms;
constexpr double kStepReadSpread = 0.001;
constexpr double kStepTolerance = 0.0007;
constexpr double kStepLargest = 0.03;
constexpr double kStepNudge = 0.03;
// Near the nudge's bounds: no correction below this change of speed, none longer than the fade's quiet start.
constexpr double kStepSmallestNudge = 0.002;
constexpr double kStepLongestSeconds = 1.0;

constexpr double kMinRatio = 0.94;
constexpr double kMaxRatio = 1.06;
// A candidate start beat must leave the incoming track at least this long to play after the fade.
constexpr double kPlayAfterFadeSeconds = 5.0;

// Whole milliseconds, as the published positions are compared.
double toSeconds(Duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / 1000.0;
}
// Full resolution, for timing the start on the beat.
double preciseSeconds(Duration d) {
    return static_cast<double>(d.count()) / 1e6;
}
Duration fromPreciseSeconds(double seconds) {
    return Duration(std::llround(seconds * 1e6));
}

int indexOfTrack(const QList<Track>& tracks, const QString& id) {
    for (int i = 0; i < tracks.size(); ++i)
        if (tracks[i].id == id) return i;
    return -1;
}

bool isReliable(const BeatGridPtr& grid) {
    return grid && grid->isReliable();
}

// The speed a deck plays at, as a divisor: 1.0 for a player that has none yet.
double playingSpeed(const AudioPlayer& player) {
    return player.speed() > 0.0 ? player.speed() : 1.0;
}

// The beat moved onto the line through the grid's beats around it, when that lies within a hop or so:
// farther, the tempo moves and the listed beat is the better guess.
double onGridLine(const BeatGrid& grid, double beat) {
    const auto reading = BeatReading::around(grid, beat);
    if (!reading) return beat;
    const double fitted = reading->fittedBeatNear(beat);
    const double hop = grid.hopSeconds > 0.0 ? grid.hopSeconds : 0.012;
    const double shift = std::abs(fitted - beat);
    return shift > 1e-6 && shift <= 1.5 * hop ? fitted : beat;
}

// Runs a task to its end on its own; its failure ends it and goes nowhere.
QCoro::Task<> runDetached(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

struct FadeState {
    bool finished = false;
    bool reachedEnd = false;
    bool faded = false; // both volumes at their end, the outgoing deck playing on silent
    std::coroutine_handle<> waiter;
};

struct FadeAwaiter {
    std::shared_ptr<FadeState> state;
    bool await_ready() const noexcept { return state->finished; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    bool await_resume() const noexcept { return state->reachedEnd; }
};

} // namespace

// ---- Construction, publication, polling ----

AudioEngine::AudioEngine() : AudioEngine(mpvPlayerFactory(), TimeSource::system()) {
    onsetFinder = audioOnsetFinder();
}

AudioEngine::OnsetFinder AudioEngine::audioOnsetFinder() {
    return [locator = std::make_shared<OnsetLocator>()](QString path, double beat) {
        return locator->refine(std::move(path), beat);
    };
}

AudioEngine::AudioEngine(PlayerFactory makePlayer, TimeSource& time)
    : m_time(time), m_deckA{m_masterVolume.scaled(makePlayer())}, m_deckB{m_masterVolume.scaled(
                                                                      makePlayer())},
      m_activeDeck(&m_deckA), m_standbyDeck(&m_deckB), m_snapshot(EngineSnapshot::initial()) {
    subscribeActiveDeck();
}

AudioEngine::~AudioEngine() {
    // Transitions still waiting on a player are resumed with its failure after the engine is gone.
    *m_alive = false;
    m_fadeDone = {};
    m_fadeTick = {};
    m_fadeTimer.reset();
    m_positionListener.reset();
    disconnect(m_stateListener);
}

void AudioEngine::emitSnapshot(const EngineSnapshot::Changes& changes) {
    m_snapshot = m_snapshot.copyWith(changes);
    // Listeners run later on the loop, one queued call per snapshot, in publication order.
    QMetaObject::invokeMethod(
        this, [this, snapshot = m_snapshot]() { emit snapshotPublished(snapshot); }, Qt::QueuedConnection);
}

void AudioEngine::subscribeActiveDeck() {
    m_positionListener.reset();
    disconnect(m_stateListener);
    // The poll reads whichever deck is active when it ticks.
    m_positionListener = m_time.startTimer(kPollInterval, true,
                                           [this]() { onPositionTick(m_activeDeck->player->position()); });
    AudioPlayer* player = m_activeDeck->player.get();
    m_stateListener = connect(player, &AudioPlayer::processingStateChanged, this,
                              [this](ProcessingState state) { onActiveStateChanged(state); });
    onActiveStateChanged(player->processingState());
}

void AudioEngine::onActiveStateChanged(ProcessingState state) {
    if (state != ProcessingState::completed) return;
    // The outgoing track ending during a fade changes nothing: the incoming one is playing.
    if (m_transitionRunning) return;
    const auto kind = m_pending ? m_pending->kind : PendingKind::next;
    const bool scheduledAhead = m_pending && m_pending->atSeconds > currentPositionSeconds(*m_activeDeck) +
                                                                        planner::kPrepareLeadSeconds;
    if (m_pending && !scheduledAhead) return; // it fires at the next tick
    // Ended before its transition could start (a file shorter than reported): what follows plays from its
    // first beat. A pending transition aimed past the end can never fire.
    m_pending.reset();
    if (m_snapshot.isPlaying) {
        if (const auto target = targetFor(kind);
            target && *target >= 0 && *target < m_snapshot.playlist.size()) {
            m_transitionRunning = true;
            ++m_transitionsBegun;
            runDetached(continueAfterEnd(kind, m_generation));
            return;
        }
    }
    emitSnapshot({.isPlaying = false});
}

void AudioEngine::onPositionTick(Duration position) {
    if (m_snapshot.isTransitioning) return;
    const Duration duration = m_activeDeck->player->duration().value_or(Duration::zero());
    emitSnapshot({.position = position, .duration = duration});
    scheduleAutomatic(toSeconds(position), toSeconds(duration));
}

QCoro::Task<> AudioEngine::loadIntoDeck(Deck& deck, Track track) {
    const unsigned serial = ++deck.loadsStarted;
    const unsigned stops = deck.stops;
    const auto alive = m_alive;
    try {
        co_await deck.player->load(track.filePath);
    } catch (...) {
        if (!*alive) throw; // the engine and its decks are gone
        if (serial == deck.loadsStarted) deck.loadsSettled = serial;
        if (serial != deck.loadsStarted || stops != deck.stops) throw LoadCutShort();
        throw;
    }
    // A newer load into the same player owns the deck now.
    if (serial != deck.loadsStarted) co_return;
    deck.loadsSettled = serial;
    deck.loadedTrack = std::move(track);
}

void AudioEngine::stopDeck(Deck& deck) {
    ++deck.stops;
    deck.player->stop();
    // A stopped player no longer holds its file, and the next file it gets plays at its own tempo: mpv
    // keeps a speed across files.
    deck.loadedTrack.reset();
    deck.player->setSpeed(1.0);
}

double AudioEngine::currentPositionSeconds(const Deck& deck) const {
    return toSeconds(deck.player->position());
}

// ---- Transport ----

QCoro::Task<> AudioEngine::play() {
    if (m_snapshot.isTransitioning && m_fadingPlayers.first) {
        // Both decks were held with the fade: sent back to back, they go on together.
        auto outgoing = m_fadingPlayers.first->play();
        auto incoming = m_fadingPlayers.second->play();
        co_await std::move(outgoing);
        co_await std::move(incoming);
        resumeFade();
        emitSnapshot({.isPlaying = true});
        co_return;
    }
    // Nothing to play: an empty deck must not show as playing. A track removed from the list while the
    // deck still holds it plays on.
    if (!m_snapshot.currentTrack() && !m_activeDeck->loadedTrack) co_return;
    AudioPlayer* player = m_activeDeck->player.get();
    // A finished track starts again from its beginning.
    const auto length = player->duration();
    if (player->processingState() == ProcessingState::completed || (length && player->position() >= *length))
        co_await player->seek(Duration::zero());
    co_await player->play();
    emitSnapshot({.isPlaying = true});
    // A transition scheduled while paused may already be within reach.
    if (m_pending) maybeFirePending(currentPositionSeconds(*m_activeDeck));
}

QCoro::Task<> AudioEngine::pause() {
    if (m_snapshot.isTransitioning && m_fadingPlayers.first) {
        // A pause during a fade holds both decks and the fade itself.
        holdFade();
        auto outgoing = m_fadingPlayers.first->pause();
        auto incoming = m_fadingPlayers.second->pause();
        emitSnapshot({.isPlaying = false});
        co_await std::move(outgoing);
        co_await std::move(incoming);
        co_return;
    }
    co_await m_activeDeck->player->pause();
    emitSnapshot({.isPlaying = false});
}

QCoro::Task<> AudioEngine::seek(Duration position) {
    co_await m_activeDeck->player->seek(position);
}

// ---- Playlist navigation ----

QCoro::Task<> AudioEngine::loadPlaylist(QList<Track> tracks) {
    m_navigator.restart(std::nullopt);
    const int index = tracks.isEmpty() ? -1 : 0;
    emitSnapshot({.playlist = tracks, .currentIndex = index});
    if (index != 0) co_return;
    const auto alive = m_alive;
    try {
        co_await loadIntoDeck(*m_activeDeck, tracks[0]);
    } catch (const NoAudioOutputError&) {
        // Without a sound device the first track stays current; playing it tells the user why it is silent.
        co_return;
    } catch (...) {
        if (!*alive) throw;
        // A first track that cannot be loaded leaves no current track; the program goes on and the
        // user can start any other track.
        emitSnapshot({.currentIndex = -1});
        co_return;
    }
    m_navigator.restart(0);
    co_await preloadStandby();
}

void AudioEngine::updatePlaylist(QList<Track> tracks) {
    int index = m_snapshot.currentIndex;
    if (const auto current = m_snapshot.currentTrack()) {
        index = indexOfTrack(tracks, current->id);
    } else if (m_activeDeck->loadedTrack) {
        // A track removed while it kept sounding and then put back is current again.
        if (const int back = indexOfTrack(tracks, m_activeDeck->loadedTrack->id); back >= 0) index = back;
    }
    emitSnapshot({.playlist = std::move(tracks), .currentIndex = index});
}

void AudioEngine::abandonTransition() {
    cancelFade(false);
    m_pending.reset();
    m_queuedSkip.reset();
    ++m_generation;
    m_transitionRunning = false;
}

QCoro::Task<> AudioEngine::playAtIndex(int index) {
    if (index < 0 || index >= m_snapshot.playlist.size()) co_return;
    abandonTransition();
    const unsigned generation = m_generation;
    const Track track = m_snapshot.playlist[index];
    stopDeck(*m_activeDeck);
    stopDeck(*m_standbyDeck);
    const auto alive = m_alive;
    try {
        co_await loadIntoDeck(*m_activeDeck, track);
    } catch (const LoadCutShort&) {
        if (!*alive) throw;
        co_return; // a later start took the deck (quick taps): nothing to tell
    } catch (const NoAudioOutputError&) {
        if (!*alive) throw;
        // The track is fine and stays the chosen one; only the sound device is missing.
        if (generation == m_generation) {
            m_navigator.restart(std::nullopt);
            emitSnapshot({.currentIndex = index,
                          .isPlaying = false,
                          .isTransitioning = false,
                          .clearCrossfadeProgress = true});
        }
        throw;
    } catch (...) {
        if (!*alive) throw;
        if (generation == m_generation) {
            // Nothing plays now: say so, and leave no current track rather than a silent one.
            m_navigator.restart(std::nullopt);
            emitSnapshot({.currentIndex = -1,
                          .isPlaying = false,
                          .isTransitioning = false,
                          .clearCrossfadeProgress = true});
        }
        throw;
    }
    if (generation != m_generation) co_return; // a later start took over
    m_navigator.markAvailable(track);
    m_activeDeck->player->setVolume(1.0);
    m_navigator.restart(index);
    emitSnapshot({.currentIndex = index, .isTransitioning = false, .clearCrossfadeProgress = true});
    co_await preloadStandby();
    if (generation != m_generation) co_return;
    co_await play();
}

std::optional<int> AudioEngine::targetFor(PendingKind kind) {
    return kind == PendingKind::next ? m_navigator.next(m_snapshot) : m_navigator.previous(m_snapshot);
}

void AudioEngine::markUnavailable(const Track& track, const std::exception_ptr& error) {
    if (!m_navigator.markUnavailable(track)) return;
    QString reason;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        reason = QString::fromUtf8(e.what());
    } catch (...) {
    }
    QString message = QStringLiteral("Cannot play %1").arg(track.filePath);
    if (!reason.isEmpty()) message += QStringLiteral(": ") + reason;
    QMetaObject::invokeMethod(
        this, [this, message]() { emit trackUnavailable(message); }, Qt::QueuedConnection);
}

QCoro::Task<> AudioEngine::preloadStandby() {
    // A running transition owns the standby deck and preloads when it ends.
    if (m_transitionRunning) co_return;
    auto next = m_navigator.next(m_snapshot);
    Deck* deck = m_standbyDeck;
    const auto alive = m_alive;
    for (;;) {
        if (!next) {
            m_standbyReady = false;
            co_return;
        }
        if (*next < 0 || *next >= m_snapshot.playlist.size()) co_return;
        const Track track = m_snapshot.playlist[*next];
        try {
            co_await loadIntoDeck(*deck, track);
            m_navigator.markAvailable(track);
            break;
        } catch (const LoadCutShort&) {
            co_return; // the newer load or the stop owns the deck now
        } catch (...) {
            if (!*alive) co_return;
            if (deck != m_standbyDeck || m_transitionRunning) co_return;
            // Told once, then passed over for the one after it.
            markUnavailable(track, std::current_exception());
        }
        next = m_navigator.next(m_snapshot);
    }
    if (deck != m_standbyDeck || deck->loading()) co_return; // taken over by a transition meanwhile
    deck->player->setVolume(0.0);
    m_standbyReady = true;
}

void AudioEngine::startPreloadStandby() {
    runDetached(preloadStandby());
}

void AudioEngine::setOrder(PlaybackOrder order) {
    emitSnapshot({.order = order});
    m_navigator.forgetDraw();
    startPreloadStandby();
}

void AudioEngine::setRepeatMode(RepeatMode mode) {
    emitSnapshot({.repeatMode = mode});
    startPreloadStandby();
}

QCoro::Task<> AudioEngine::skipNext() {
    requestTransition(PendingKind::next);
    co_return;
}

QCoro::Task<> AudioEngine::skipPrevious() {
    requestTransition(PendingKind::previous);
    co_return;
}

// ---- Scheduling ----

void AudioEngine::scheduleAutomatic(double p, double d) {
    // A skip keeps its beat; an automatic transition is planned again at every tick until it fires, so that
    // a changed fade length, playlist or preload applies.
    if (m_pending && !m_pending->automatic) {
        maybeFirePending(p);
        return;
    }
    if (m_transitionRunning) return; // one transition at a time
    const auto current = m_snapshot.currentTrack();
    const BeatGridPtr grid = current ? current->beatGrid : nullptr;
    const auto target = targetFor(PendingKind::next);
    // Nothing follows, or too near the end: the completion of the track takes over.
    const auto planned = target ? planner::automatic(grid, d, fadeDurationFor(grid), p,
                                                     standbyHolds(target, PendingKind::next))
                                : std::nullopt;
    if (!planned) {
        m_pending.reset();
        return;
    }
    m_pending = Pending{PendingKind::next, planned->aim.at, planned->aim.onBeat, true,
                        startOnPollTick ? planned->aim.at - 0.05 : planned->prepareAt};
    maybeFirePending(p);
}

bool AudioEngine::standbyHolds(std::optional<int> target, PendingKind kind) const {
    if (!target || *target < 0 || *target >= m_snapshot.playlist.size()) return false;
    const Deck& standby = *m_standbyDeck;
    return standby.loadedTrack && standby.loadedTrack->id == m_snapshot.playlist[*target].id &&
           !standby.loading() && !(kind == PendingKind::previous && !m_standbyReady);
}

void AudioEngine::requestTransition(PendingKind kind) {
    if (m_snapshot.isTransitioning) return;
    if (m_transitionRunning) {
        // Being prepared: the skip follows once this transition has ended.
        m_queuedSkip = kind;
        return;
    }
    const auto current = m_snapshot.currentTrack();
    if (!current) return;
    // Where the deck is now, not at the last poll: the next beat that can still be made after the press.
    const AudioPlayer& player = *m_activeDeck->player;
    const double p = preciseSeconds(player.position());
    const bool loaded = standbyHolds(targetFor(kind), kind);
    const double reach =
        startOnPollTick ? 0.0 : planner::kReachSeconds + (loaded ? 0.0 : planner::kLoadLeadSeconds);
    const double length = toSeconds(player.duration().value_or(Duration::zero()));
    const auto beat =
        planner::nextBeat(current->beatGrid, p + reach, planner::soundEnd(current->beatGrid, length));
    const double t = beat.value_or(p);
    const double lead = startOnPollTick ? 0.05 : planner::prepareLead(loaded);
    m_pending = Pending{kind, t, beat.has_value(), false, t - lead};
    maybeFirePending(p);
}

void AudioEngine::maybeFirePending(double positionSeconds) {
    if (!m_pending || m_transitionRunning) return;
    // Paused, it waits: play() looks again.
    if (!m_snapshot.isPlaying) return;
    // Fired early enough to prepare the incoming deck; it starts at the pending time itself.
    if (positionSeconds < m_pending->prepareAt) return;
    const Pending fired = *m_pending;
    m_pending.reset();
    m_transitionRunning = true;
    ++m_transitionsBegun;
    runDetached(executeCrossfade(fired, positionSeconds));
}

double AudioEngine::fadeDurationFor(const BeatGridPtr& grid) const {
    return planner::fadeSeconds(grid, crossfadeBeats);
}

// ---- The transition ----

QCoro::Task<AudioEngine::Arrival> AudioEngine::waitForOutgoing(const AudioPlayer& outgoing, double atSeconds,
                                                               unsigned generation) {
    for (;;) {
        if (generation != m_generation) co_return Arrival::abandoned;
        // Paused: back to waiting for the time, where a skip or a seek can still change the transition.
        if (!m_snapshot.isPlaying) co_return Arrival::rescheduled;
        const double speed = playingSpeed(outgoing);
        const double remaining = (atSeconds - preciseSeconds(outgoing.position())) / speed;
        if (remaining <= 0.0) co_return remaining < -kLateToleranceSeconds ? Arrival::late : Arrival::reached;
        if (outgoing.processingState() == ProcessingState::completed) co_return Arrival::late;
        if (remaining > kRescheduleBeyondSeconds) co_return Arrival::rescheduled;
        if (remaining > kSpinWindowSeconds) {
            const double sleep = std::min(remaining - kTimerEarlySeconds, kLongestSleepSeconds);
            co_await m_time.sleep(fromPreciseSeconds(sleep), true);
            continue;
        }
        // A deck that stalls right before the beat must not hold the loop: spin once, then give way.
        if (!m_time.spinUntil([&]() { return preciseSeconds(outgoing.position()) >= atSeconds; }, kSpinLimit))
            co_await m_time.sleep(kStalledRecheck, true);
    }
}

QCoro::Task<> AudioEngine::executeCrossfade(Pending fired, double firedAtSeconds) {
    const unsigned generation = m_generation;
    const unsigned begun = m_transitionsBegun;
    const auto alive = m_alive;
    try {
        co_await runTransition(fired, firedAtSeconds, generation);
    } catch (...) {
        // A player failure before the fade ends the transition there: the outgoing track plays on.
    }
    if (!*alive || generation != m_generation) co_return; // abandoned: a later start owns the engine
    // An incoming track that ended during the fade began the next transition: that one runs on.
    if (begun != m_transitionsBegun) co_return;
    m_transitionRunning = false;
    followQueuedSkip();
}

void AudioEngine::followQueuedSkip() {
    const auto skip = std::exchange(m_queuedSkip, std::nullopt);
    if (!skip) return;
    // The skip aims at the next beat from where the track is now, not from the last poll before the fade.
    const AudioPlayer& player = *m_activeDeck->player;
    emitSnapshot({.position = player.position(), .duration = player.duration().value_or(Duration::zero())});
    requestTransition(*skip);
}

QCoro::Task<> AudioEngine::runTransition(Pending fired, double firedAtSeconds, unsigned generation) {
    const auto target = targetFor(fired.kind);
    auto plan = co_await prepareIncoming(fired.kind, target, generation);
    if (!plan) co_return;
    choosePlacement(*plan, fired);
    co_await aimAtOnsets(*plan, generation);
    if (generation != m_generation) co_return;
    co_await cueIncoming(*plan, 0.0);
    if (generation != m_generation) co_return;

    const Arrival arrival = co_await startOnBeat(*plan, fired, generation);
    if (arrival == Arrival::abandoned) co_return;
    if (arrival == Arrival::rescheduled) {
        // Paused or seeked away from the beat: wait for it again like any scheduled transition.
        if (!m_pending) m_pending = fired;
        co_return;
    }
    TransitionInfo info;
    info.fromIndex = m_snapshot.currentIndex;
    info.toIndex = indexOfTrack(m_snapshot.playlist, plan->incomingTrack.id);
    info.firedAtSeconds = firedAtSeconds;
    if (plan->onBeat) info.beatSeconds = plan->beatSeconds;
    info.outgoingAtStartSeconds = plan->outgoingAtStart;
    info.incomingStartSeconds = plan->start;
    info.incomingAtStartSeconds = plan->incomingAt;
    info.ratio = plan->ratio;
    info.fadeSeconds = plan->fade;
    info.automatic = fired.automatic;
    if (plan->onBeat) info.plannedBeatSeconds = plan->plannedBeat;
    info.startedAt = plan->startedAt;
    info.caughtUp = plan->caughtUp;
    if (isReliable(plan->outgoingGrid) && isReliable(plan->incomingGrid)) {
        const auto outgoing = BeatReading::around(*plan->outgoingGrid, plan->plannedBeat);
        const auto incoming = BeatReading::around(*plan->incomingGrid, plan->start);
        info.outgoingBpm = outgoing ? outgoing->bpm() : 0.0;
        info.incomingBpm = incoming ? incoming->bpm() : 0.0;
    }
    QMetaObject::invokeMethod(
        this, [this, info]() { emit transitionStarted(info); }, Qt::QueuedConnection);

    emitSnapshot({.isTransitioning = true, .crossfadeProgress = 0.0});
    if (plan->aimedAt) keepStartInStep(*plan, generation);
    const bool reachedEnd =
        co_await runFadeTicker(plan->outgoing->player.get(), plan->incoming->player.get(), plan->fade);
    if (generation != m_generation) co_return; // abandoned by playAtIndex
    if (!reachedEnd) {
        recoverFromFailedFade(*plan);
        co_return;
    }
    co_await handOver(*plan, generation);
}

QCoro::Task<std::optional<AudioEngine::Plan>>
AudioEngine::prepareIncoming(PendingKind kind, std::optional<int> target, unsigned generation) {
    for (;;) {
        if (!target || *target < 0 || *target >= m_snapshot.playlist.size()) co_return std::nullopt;
        Plan plan;
        plan.kind = kind;
        plan.incomingTrack = m_snapshot.playlist[*target];
        plan.outgoingTrack = m_snapshot.currentTrack();
        plan.outgoing = m_activeDeck;
        plan.incoming = m_standbyDeck;
        plan.outgoingGrid = plan.outgoingTrack ? plan.outgoingTrack->beatGrid : nullptr;
        plan.incomingGrid = plan.incomingTrack.beatGrid;
        const Deck& incoming = *plan.incoming;
        const bool preloaded = incoming.loadedTrack && incoming.loadedTrack->id == plan.incomingTrack.id &&
                               !incoming.loading() && !(kind == PendingKind::previous && !m_standbyReady);
        if (preloaded) co_return plan;
        const auto alive = m_alive;
        try {
            co_await loadIntoDeck(*plan.incoming, plan.incomingTrack);
        } catch (...) {
            if (!*alive) throw;
            if (generation != m_generation) co_return std::nullopt;
            // Told once; going forward, the track after it takes its place.
            markUnavailable(plan.incomingTrack, std::current_exception());
            if (kind == PendingKind::previous) co_return std::nullopt;
            target = m_navigator.next(m_snapshot);
            continue;
        }
        if (generation != m_generation) co_return std::nullopt;
        m_navigator.markAvailable(plan.incomingTrack);
        co_return plan;
    }
}

void AudioEngine::choosePlacement(Plan& plan, const Pending& fired) {
    plan.fade = fadeDurationFor(plan.outgoingGrid);
    plan.onBeat = fired.onBeat;
    plan.beatSeconds = fired.atSeconds;
    plan.plannedBeat = fired.atSeconds;
    const bool sameTrack = plan.outgoingTrack && plan.outgoingTrack->id == plan.incomingTrack.id;
    // The incoming track must play on well past the fade from where it enters.
    const auto reported = plan.incoming->player->duration();
    const double length = reported ? toSeconds(*reported) : plan.incomingTrack.durationMs / 1000.0;
    const double latestStart =
        length > 0.0 ? length - plan.fade - kPlayAfterFadeSeconds : std::numeric_limits<double>::infinity();
    // Compared around the beat the incoming track starts on, as every candidate is centred on its beat.
    plan.start =
        planner::incomingStart(plan.incomingGrid, plan.outgoingGrid, sameTrack, fired.atSeconds, latestStart);
    plan.incomingAt = plan.start;
    plan.ratio = 1.0;
    // The tempos where the two tracks meet, not the files' overall estimates: 0.1 % off drifts the beats
    // apart by half a millisecond every beat of the fade.
    if (tempoMatchEnabled)
        plan.ratio = planner::tempoRatio(plan.outgoingGrid, plan.beatSeconds, plan.incomingGrid, plan.start);
}

QCoro::Task<> AudioEngine::aimAtOnsets(Plan& plan, unsigned generation) {
    if (!isReliable(plan.outgoingGrid) || !isReliable(plan.incomingGrid)) co_return;
    if (!plan.onBeat || !plan.outgoingTrack) co_return;
    // The same musical beat on both decks: both on their drum, or both on their grid's line. One deck on its
    // drum and the other on a listed beat would be no better than the grid.
    if (onsetFinder) {
        const auto alive = m_alive;
        // Both searches run at once: preparing is on the way to the beat.
        auto outgoingSearch = onsetFinder(plan.outgoingTrack->filePath, plan.beatSeconds);
        auto incomingSearch = onsetFinder(plan.incomingTrack.filePath, plan.start);
        const std::optional<double> outgoing = co_await std::move(outgoingSearch);
        const std::optional<double> incoming = co_await std::move(incomingSearch);
        if (!*alive || generation != m_generation) co_return;
        if (outgoing && incoming) {
            plan.beatSeconds = *outgoing;
            plan.start = std::max(0.0, *incoming);
            plan.incomingAt = plan.start;
            co_return;
        }
    }
    // Each listed beat lies on the analysis's hops, up to half a hop from the drum by its own amount: the
    // line through the beats around it places both at the same point of their beat.
    plan.beatSeconds = onGridLine(*plan.outgoingGrid, plan.beatSeconds);
    plan.start = std::max(0.0, onGridLine(*plan.incomingGrid, plan.start));
    plan.incomingAt = plan.start;
}

QCoro::Task<> AudioEngine::cueIncoming(const Plan& plan, double volume) {
    AudioPlayer* in = plan.incoming->player.get();
    // The speed before the seek, so that what the deck renders ahead is at the speed it will play.
    in->setSpeed(plan.ratio);
    in->setVolume(volume);
    co_await in->seek(fromPreciseSeconds(plan.start));
}

QCoro::Task<AudioEngine::Arrival> AudioEngine::startOnBeat(Plan& plan, const Pending& fired,
                                                           unsigned generation) {
    AudioPlayer* in = plan.incoming->player.get();
    AudioPlayer* out = plan.outgoing->player.get();
    Arrival arrival =
        startOnPollTick ? Arrival::reached : co_await waitForOutgoing(*out, plan.beatSeconds, generation);
    // Ready only after the beat: start the incoming beat as far into itself as the outgoing is past its own.
    const bool alignPhase = fired.onBeat && isReliable(plan.incomingGrid) && isReliable(plan.outgoingGrid);
    // Later beats are counted from the aimed one by the period read where the tracks meet: the grid's beats
    // lie up to half a hop from the drum, each by its own amount, and a gap in the grid is no beat.
    const auto reading =
        alignPhase ? BeatReading::around(*plan.outgoingGrid, plan.beatSeconds) : std::nullopt;
    const double period = reading ? reading->period() : 0.0;
    double lead = kCatchUpLeadSeconds;
    for (int attempt = 0; alignPhase && arrival == Arrival::late && attempt < kCatchUpAttempts; ++attempt) {
        const double speed = playingSpeed(*out);
        const double position = preciseSeconds(out->position());
        double beat = plan.beatSeconds;
        if (period > 0.0 && position > beat) beat += std::floor((position - beat) / period) * period;
        const double startPoint = position + lead * speed;
        plan.incomingAt = plan.start + (startPoint - beat) / speed * plan.ratio;
        co_await in->seek(fromPreciseSeconds(plan.incomingAt));
        if (generation != m_generation) co_return Arrival::abandoned;
        plan.aimedAt = startPoint;
        plan.caughtUp = true;
        arrival = co_await waitForOutgoing(*out, startPoint, generation);
        lead *= 2.0;
    }
    if (arrival == Arrival::abandoned || arrival == Arrival::rescheduled) co_return arrival;
    if (!startOnPollTick && fired.onBeat && !plan.aimedAt) plan.aimedAt = plan.beatSeconds;
    plan.outgoingAtStart = preciseSeconds(out->position());
    plan.startedAt = m_time.now();
    co_await in->play();
    if (generation != m_generation) co_return Arrival::abandoned;
    co_return Arrival::reached;
}

void AudioEngine::keepStartInStep(const Plan& plan, unsigned generation) {
    // An unpause is heard 1-10 ms late when the cores are busy (mpv's threads wait for their turn), which
    // a drum line hears as a flam. Once the incoming deck plays, the two decks' positions tell how late it
    // is, and a short change of its speed while it is still quiet in the fade brings it back.
    scheduleStepCheck({.incoming = plan.incoming->player.get(),
                       .outgoing = plan.outgoing->player.get(),
                       .incomingAt = plan.incomingAt,
                       .aimedAt = *plan.aimedAt,
                       .ratio = plan.ratio,
                       .generation = generation});
}

void AudioEngine::scheduleStepCheck(StepCheck check) {
    // A timer the engine owns: nothing is left waiting when the engine goes.
    m_stepTimer = m_time.startTimer(
        kStepSettle, false, [this, check]() { checkStep(check); }, true);
}

void AudioEngine::checkStep(StepCheck check) {
    if (check.round >= kStepRounds || check.generation != m_generation || !m_snapshot.isTransitioning ||
        !m_snapshot.isPlaying || m_fadingPlayers.second != check.incoming)
        return;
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
    if (std::abs(late) < kStepTolerance) return;
    if (std::abs(late) > kStepLargest) return; // not a late start: something else moved a deck
    // Within the nudge's bounds, so that a ratio near them leaves less room for the correction.
    const double speed =
        std::clamp(check.ratio * (1.0 + std::copysign(kStepNudge, late)), kMinRatio, kMaxRatio);
    const double nudge = std::abs(speed / check.ratio - 1.0);
    if (nudge < kStepSmallestNudge) return;
    check.incoming->setSpeed(speed);
    m_stepTimer = m_time.startTimer(
        fromPreciseSeconds(std::min(std::abs(late) / nudge, kStepLongestSeconds)), false,
        [this, check]() {
            if (check.generation != m_generation) return;
            check.incoming->setSpeed(check.ratio);
            scheduleStepCheck(check);
        },
        true);
}

void AudioEngine::recoverFromFailedFade(const Plan& plan) {
    // A player failed mid-fade: back to the outgoing track alone, at full volume.
    try {
        plan.outgoing->player->setVolume(1.0);
    } catch (...) {
    }
    try {
        stopDeck(*plan.incoming);
        plan.incoming->player->setVolume(0.0);
    } catch (...) {
    }
    emitSnapshot({.isTransitioning = false, .clearCrossfadeProgress = true});
}

QCoro::Task<> AudioEngine::handOver(const Plan& plan, unsigned generation) {
    AudioPlayer* out = plan.outgoing->player.get();
    AudioPlayer* in = plan.incoming->player.get();
    // The incoming track is heard alone now; a failing outgoing player must not keep the transition open.
    const auto alive = m_alive;
    try {
        co_await out->pause();
    } catch (...) {
    }
    if (!*alive || generation != m_generation) co_return;
    try {
        out->setVolume(1.0);
        co_await out->seek(Duration::zero());
    } catch (...) {
    }
    if (!*alive || generation != m_generation) co_return;

    if (plan.ratio != 1.0) runDetached(rampSpeedToNormal(in));
    // Rows may have been removed or moved since the transition fired: the incoming track is found by its id.
    const int index = indexOfTrack(m_snapshot.playlist, plan.incomingTrack.id);
    m_navigator.advance(index);
    std::swap(m_activeDeck, m_standbyDeck);
    subscribeActiveDeck();
    m_transitionRunning = false;
    emitSnapshot(
        {.currentIndex = index, .isPlaying = true, .isTransitioning = false, .clearCrossfadeProgress = true});
    // An incoming track that already ended during the fade goes on by the completion rule.
    if (in->processingState() == ProcessingState::completed) onActiveStateChanged(ProcessingState::completed);
    if (m_transitionRunning) co_return; // the completion rule took over
    co_await preloadStandby();
}

QCoro::Task<> AudioEngine::continueAfterEnd(PendingKind kind, unsigned generation) {
    const auto alive = m_alive;
    try {
        const auto target = targetFor(kind);
        auto plan = co_await prepareIncoming(kind, target, generation);
        if (plan && generation == m_generation) {
            const auto& grid = plan->incomingGrid;
            plan->start = isReliable(grid) ? grid->beatTimes.front() : 0.0;
            plan->ratio = 1.0;
            co_await cueIncoming(*plan, 1.0);
            if (generation == m_generation) {
                co_await plan->incoming->player->play();
                if (generation == m_generation) co_await handOver(*plan, generation);
            }
        }
    } catch (...) {
        // Whatever failed, the end of the track stands: nothing plays.
    }
    if (!*alive || generation != m_generation) co_return;
    if (m_transitionRunning) {
        m_transitionRunning = false;
        emitSnapshot({.isPlaying = false});
    }
    followQueuedSkip();
}

void AudioEngine::cancelFade(bool completed) {
    m_fadeTimer.reset();
    m_fadeTick = {};
    m_fadeRunningSince.reset();
    m_fadingPlayers = {nullptr, nullptr};
    if (m_fadeDone) std::exchange(m_fadeDone, {})(completed);
}

void AudioEngine::holdFade() {
    if (!m_fadeRunningSince) return;
    m_fadeElapsed += m_time.now() - *m_fadeRunningSince;
    m_fadeRunningSince.reset();
    m_fadeTimer.reset();
}

void AudioEngine::resumeFade() {
    if (m_fadeRunningSince || !m_fadeTick) return;
    m_fadeRunningSince = m_time.now();
    m_fadeTimer = m_time.startTimer(kFadeTickInterval, true, [this]() {
        // A copy: the tick may end the fade, which drops the stored one.
        if (const auto tick = m_fadeTick) tick();
    });
}

QCoro::Task<bool> AudioEngine::runFadeTicker(AudioPlayer* outgoingPlayer, AudioPlayer* incomingPlayer,
                                             double seconds) {
    const std::chrono::milliseconds total{std::max<long long>(200, std::llround(seconds * 1000.0))};
    cancelFade(false);
    auto state = std::make_shared<FadeState>();
    m_fadeDone = [this, state](bool reachedEnd) {
        if (state->finished) return;
        state->finished = true;
        state->reachedEnd = reachedEnd;
        if (auto waiter = std::exchange(state->waiter, {}))
            QMetaObject::invokeMethod(
                this, [waiter]() { waiter.resume(); }, Qt::QueuedConnection);
    };
    m_fadingPlayers = {outgoingPlayer, incomingPlayer};
    m_fadeElapsed = Duration::zero();
    // Time held by a pause does not count.
    m_fadeTick = [=, this]() {
        Duration running = m_fadeElapsed;
        if (m_fadeRunningSince) running += m_time.now() - *m_fadeRunningSince;
        // The outgoing deck plays on silent for a moment before it is paused: a sound server that resamples
        // the deck's stream keeps the last millisecond it heard and plays it at the deck's next start.
        if (state->faded) {
            if (running >= total + kSilentTail) cancelFade(true);
            return;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(running);
        const double t =
            std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(total.count()), 0.0, 1.0);
        try {
            outgoingPlayer->setVolume(std::cos(t * std::numbers::pi / 2.0));
            incomingPlayer->setVolume(std::sin(t * std::numbers::pi / 2.0));
        } catch (...) {
            cancelFade(false);
            return;
        }
        emitSnapshot({.crossfadeProgress = t});
        state->faded = t >= 1.0;
    };
    resumeFade();
    // Named, not a temporary: g++ 12 mishandles temporaries in a co_await expression.
    FadeAwaiter awaiter{state};
    const bool reachedEnd = co_await awaiter;
    co_return reachedEnd;
}

QCoro::Task<> AudioEngine::rampSpeedToNormal(AudioPlayer* player) {
    const double v = player->speed();
    double last = v;
    for (int i = 1; i <= kRampSteps; ++i) {
        co_await m_time.sleep(kRampStepInterval);
        // Someone else set the speed (a stop, another transition): the deck is no longer this ramp's.
        if (player->speed() != last) co_return;
        last = i == kRampSteps ? 1.0 : v + (static_cast<double>(i) / kRampSteps) * (1.0 - v);
        player->setSpeed(last);
    }
}

} // namespace parvolane
