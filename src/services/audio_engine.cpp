#include "services/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <limits>
#include <numbers>
#include <utility>

namespace parvolane {

using namespace std::chrono_literals;

namespace {

using Duration = std::chrono::microseconds;

constexpr auto kPollInterval = 200ms;
constexpr auto kFadeTickInterval = 33ms;
constexpr auto kRampStepInterval = 100ms;
constexpr int kRampSteps = 20;

// A scheduled transition is prepared this long before its time: one poll period plus room for loading
// and seeking the incoming deck, so that at the beat only its start remains.
constexpr double kPrepareLeadSeconds = 0.3;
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

// Whole milliseconds, as the published positions are compared.
double toSeconds(Duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / 1000.0;
}
Duration fromSeconds(double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}
// Full resolution, for timing the start on the beat.
double preciseSeconds(Duration d) {
    return static_cast<double>(d.count()) / 1e6;
}
Duration fromPreciseSeconds(double seconds) {
    return Duration(std::llround(seconds * 1e6));
}

bool isReliable(const BeatGridPtr& grid) {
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
    std::coroutine_handle<> waiter;
};

struct FadeAwaiter {
    std::shared_ptr<FadeState> state;
    bool await_ready() const noexcept { return state->finished; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    bool await_resume() const noexcept { return state->reachedEnd; }
};

} // namespace

// ---- EngineSnapshot ----

EngineSnapshot EngineSnapshot::copyWith(const Changes& c) const {
    EngineSnapshot s = *this;
    if (c.playlist) s.playlist = *c.playlist;
    if (c.currentIndex) s.currentIndex = *c.currentIndex;
    if (c.isPlaying) s.isPlaying = *c.isPlaying;
    if (c.position) s.position = *c.position;
    if (c.duration) s.duration = *c.duration;
    if (c.isTransitioning) s.isTransitioning = *c.isTransitioning;
    if (c.crossfadeProgress) s.crossfadeProgress = c.crossfadeProgress;
    if (c.order) s.order = *c.order;
    if (c.repeatMode) s.repeatMode = *c.repeatMode;
    if (c.clearCrossfadeProgress) s.crossfadeProgress.reset();
    return s;
}

std::optional<Track> EngineSnapshot::currentTrack() const {
    if (currentIndex < 0 || currentIndex >= playlist.size()) return std::nullopt;
    return playlist[currentIndex];
}

const EngineSnapshot& EngineSnapshot::initial() {
    static const EngineSnapshot instance;
    return instance;
}

// ---- Construction, publication, polling ----

AudioEngine::AudioEngine() : AudioEngine(mpvPlayerFactory(), TimeSource::system()) {}

AudioEngine::AudioEngine(PlayerFactory makePlayer, TimeSource& time)
    : m_time(time), m_deckA{m_masterVolume.scaled(makePlayer())}, m_deckB{m_masterVolume.scaled(
                                                                      makePlayer())},
      m_activeDeck(&m_deckA), m_standbyDeck(&m_deckB), m_random(std::random_device{}()),
      m_snapshot(EngineSnapshot::initial()) {
    subscribeActiveDeck();
}

AudioEngine::~AudioEngine() {
    m_fadeDone = {};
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
    if (state == ProcessingState::completed && !m_pending) emitSnapshot({.isPlaying = false});
}

void AudioEngine::onPositionTick(Duration position) {
    if (m_snapshot.isTransitioning) return;
    const Duration duration = m_activeDeck->player->duration().value_or(Duration::zero());
    emitSnapshot({.position = position, .duration = duration});
    scheduleAutomatic(toSeconds(position), toSeconds(duration));
}

QCoro::Task<> AudioEngine::loadIntoDeck(Deck& deck, Track track) {
    const unsigned serial = ++deck.loadsStarted;
    try {
        co_await deck.player->load(track.filePath);
    } catch (...) {
        if (serial == deck.loadsStarted) deck.loadsSettled = serial;
        throw;
    }
    // A newer load into the same player owns the deck now.
    if (serial != deck.loadsStarted) co_return;
    deck.loadsSettled = serial;
    deck.loadedTrack = std::move(track);
}

void AudioEngine::stopDeck(Deck& deck) {
    deck.player->stop();
    // A stopped player no longer holds its file.
    deck.loadedTrack.reset();
}

double AudioEngine::currentPositionSeconds(const Deck& deck) const {
    return toSeconds(deck.player->position());
}

// ---- Transport ----

QCoro::Task<> AudioEngine::play() {
    co_await m_activeDeck->player->play();
    emitSnapshot({.isPlaying = true});
}

QCoro::Task<> AudioEngine::pause() {
    co_await m_activeDeck->player->pause();
    emitSnapshot({.isPlaying = false});
}

QCoro::Task<> AudioEngine::seek(Duration position) {
    co_await m_activeDeck->player->seek(position);
}

// ---- Playlist navigation ----

QCoro::Task<> AudioEngine::loadPlaylist(QList<Track> tracks) {
    m_history.clear();
    const int index = tracks.isEmpty() ? -1 : 0;
    emitSnapshot({.playlist = tracks, .currentIndex = index});
    if (index != 0) co_return;
    try {
        co_await loadIntoDeck(*m_activeDeck, tracks[0]);
    } catch (const NoAudioOutputError&) {
        // Without a sound device the first track stays current; playing it tells the user why it is silent.
        co_return;
    } catch (...) {
        // A first track that cannot be loaded leaves no current track; the program goes on and the
        // user can start any other track.
        emitSnapshot({.currentIndex = -1});
        co_return;
    }
    m_history.push_back(0);
    co_await preloadStandby();
}

void AudioEngine::updatePlaylist(QList<Track> tracks) {
    const auto indexOf = [&tracks](const QString& id) {
        for (int i = 0; i < tracks.size(); ++i)
            if (tracks[i].id == id) return i;
        return -1;
    };
    int index = m_snapshot.currentIndex;
    if (const auto current = m_snapshot.currentTrack()) {
        index = indexOf(current->id);
    } else if (m_activeDeck->loadedTrack) {
        // A track removed while it kept sounding and then put back is current again.
        if (const int back = indexOf(m_activeDeck->loadedTrack->id); back >= 0) index = back;
    }
    emitSnapshot({.playlist = std::move(tracks), .currentIndex = index});
}

void AudioEngine::abandonTransition() {
    cancelFade(false);
    m_pending.reset();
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
    try {
        co_await loadIntoDeck(*m_activeDeck, track);
    } catch (const NoAudioOutputError&) {
        // The track is fine and stays the chosen one; only the sound device is missing.
        if (generation == m_generation) {
            m_history.clear();
            emitSnapshot({.currentIndex = index,
                          .isPlaying = false,
                          .isTransitioning = false,
                          .clearCrossfadeProgress = true});
        }
        throw;
    } catch (...) {
        if (generation == m_generation) {
            // Nothing plays now: say so, and leave no current track rather than a silent one.
            m_history.clear();
            emitSnapshot({.currentIndex = -1,
                          .isPlaying = false,
                          .isTransitioning = false,
                          .clearCrossfadeProgress = true});
        }
        throw;
    }
    if (generation != m_generation) co_return; // a later start took over
    m_activeDeck->player->setVolume(1.0);
    m_history.clear();
    m_history.push_back(index);
    emitSnapshot({.currentIndex = index, .isTransitioning = false, .clearCrossfadeProgress = true});
    co_await preloadStandby();
    if (generation != m_generation) co_return;
    co_await play();
}

std::optional<int> AudioEngine::peekNextIndex() {
    const int length = static_cast<int>(m_snapshot.playlist.size());
    if (length == 0) return std::nullopt;
    if (m_snapshot.repeatMode == RepeatMode::one) return m_snapshot.currentIndex;
    if (m_snapshot.order == PlaybackOrder::random)
        return std::uniform_int_distribution<int>(0, length - 1)(m_random);
    const int next = m_snapshot.currentIndex + 1;
    if (next < length) return next;
    if (m_snapshot.repeatMode == RepeatMode::all) return 0;
    return std::nullopt;
}

std::optional<int> AudioEngine::peekPreviousIndex() const {
    if (m_history.size() >= 2) return m_history[m_history.size() - 2];
    if (m_snapshot.order == PlaybackOrder::sequential && m_snapshot.currentIndex > 0)
        return m_snapshot.currentIndex - 1;
    if (m_snapshot.currentIndex >= 0) return m_snapshot.currentIndex;
    return std::nullopt;
}

QCoro::Task<> AudioEngine::preloadStandby() {
    // A running transition owns the standby deck and preloads when it ends.
    if (m_transitionRunning) co_return;
    const auto next = peekNextIndex();
    if (!next) {
        m_standbyReady = false;
        co_return;
    }
    if (*next < 0 || *next >= m_snapshot.playlist.size()) co_return;
    Deck* deck = m_standbyDeck;
    try {
        co_await loadIntoDeck(*deck, m_snapshot.playlist[*next]);
    } catch (...) {
        // An unloadable next track only fails the transition that needs it.
        m_standbyReady = false;
        co_return;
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
    if (m_pending) {
        maybeFirePending(p);
        return;
    }
    if (m_transitionRunning) return; // one transition at a time
    if (d <= 0.0) return;
    const auto current = m_snapshot.currentTrack();
    const BeatGridPtr grid = current ? current->beatGrid : nullptr;
    double target = d - fadeDurationFor(grid);
    if (p < target - 0.1) return;
    if (p >= d - 0.05) return;
    bool onBeat = false;
    if (isReliable(grid)) {
        const int i = grid->beatIndexAtOrBefore(target);
        if (i >= 0) {
            target = grid->beatTimes[static_cast<std::size_t>(i)];
            onBeat = true;
        }
    }
    m_pending = Pending{PendingKind::next, target, onBeat};
    maybeFirePending(p);
}

void AudioEngine::requestTransition(PendingKind kind) {
    if (m_snapshot.isTransitioning || m_transitionRunning) return;
    const auto current = m_snapshot.currentTrack();
    if (!current) return;
    const double p = toSeconds(m_snapshot.position);
    double t = p;
    bool onBeat = false;
    if (isReliable(current->beatGrid)) {
        if (const auto beat = current->beatGrid->nextBeatAtOrAfter(p)) {
            t = *beat;
            onBeat = true;
        }
    }
    m_pending = Pending{kind, t, onBeat};
    if (t - p < kPrepareLeadSeconds) maybeFirePending(p);
}

void AudioEngine::maybeFirePending(double positionSeconds) {
    if (!m_pending || m_transitionRunning) return;
    // Fired early enough to prepare the incoming deck; it starts at the pending time itself.
    if (positionSeconds + (startOnPollTick ? 0.05 : kPrepareLeadSeconds) < m_pending->atSeconds) return;
    const Pending fired = *m_pending;
    m_pending.reset();
    m_transitionRunning = true;
    runDetached(executeCrossfade(fired, positionSeconds));
}

double AudioEngine::fadeDurationFor(const BeatGridPtr& grid) const {
    if (!isReliable(grid)) return 3.0;
    const double beat = grid->bpm > 0.0 ? 60.0 / grid->bpm : 0.5;
    return std::clamp(beat * crossfadeBeats, 1.5, 8.0);
}

double AudioEngine::resolveIncomingStart(const BeatGridPtr& incomingGrid, const BeatGridPtr& outgoingGrid,
                                         bool sameTrack, double outgoingPositionSeconds) {
    if (!incomingGrid || incomingGrid->beatTimes.empty() || !outgoingGrid) return 0.0;
    if (!incomingGrid->isReliable() || !outgoingGrid->isReliable()) return 0.0;
    const std::vector<double> reference = outgoingGrid->profileAt(outgoingPositionSeconds);
    const auto& beats = incomingGrid->beatTimes;
    if (reference.empty()) return beats.front();
    const std::size_t count = beats.size();
    const std::size_t first = sameTrack ? std::min<std::size_t>(4, count - 1) : 0;
    const std::size_t end = std::min(count, first + 64);
    double bestTime = beats[first];
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::size_t i = first; i < end; ++i) {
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

// ---- The transition ----

QCoro::Task<AudioEngine::Arrival> AudioEngine::waitForOutgoing(const AudioPlayer& outgoing, double atSeconds,
                                                               unsigned generation) {
    for (;;) {
        if (generation != m_generation) co_return Arrival::abandoned;
        const double speed = outgoing.speed() > 0.0 ? outgoing.speed() : 1.0;
        const double remaining = (atSeconds - preciseSeconds(outgoing.position())) / speed;
        if (remaining <= 0.0) co_return remaining < -kLateToleranceSeconds ? Arrival::late : Arrival::reached;
        if (outgoing.processingState() == ProcessingState::completed) co_return Arrival::late;
        if (!m_snapshot.isPlaying) {
            // Paused: the time is reached when playback goes on.
            co_await m_time.sleep(kPausedRecheck);
            continue;
        }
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
    // Only one transition runs: the flag set when it fired is dropped however it ends.
    struct Running {
        AudioEngine* engine;
        unsigned generation;
        ~Running() {
            if (engine->m_generation == generation) engine->m_transitionRunning = false;
        }
    } running{this, generation};

    const QList<Track> playlist = m_snapshot.playlist;
    if (playlist.isEmpty()) co_return;
    const auto target = fired.kind == PendingKind::next ? peekNextIndex() : peekPreviousIndex();
    if (!target || *target < 0 || *target >= playlist.size()) co_return;

    const auto outgoingTrack = m_snapshot.currentTrack();
    const Track incomingTrack = playlist[*target];
    Deck* outgoing = m_activeDeck;
    Deck* incoming = m_standbyDeck;

    const bool preloaded = incoming->loadedTrack && incoming->loadedTrack->id == incomingTrack.id &&
                           !incoming->loading() && !(fired.kind == PendingKind::previous && !m_standbyReady);
    if (!preloaded) {
        co_await loadIntoDeck(*incoming, incomingTrack);
        if (generation != m_generation) co_return;
    }

    const double a = currentPositionSeconds(*outgoing);
    const BeatGridPtr outgoingGrid = outgoingTrack ? outgoingTrack->beatGrid : nullptr;
    const BeatGridPtr incomingGrid = incomingTrack.beatGrid;
    const double fade = fadeDurationFor(outgoingGrid);
    const bool sameTrack = outgoingTrack && outgoingTrack->id == incomingTrack.id;
    const double start = resolveIncomingStart(incomingGrid, outgoingGrid, sameTrack, a);
    double ratio = 1.0;
    if (tempoMatchEnabled && isReliable(outgoingGrid) && isReliable(incomingGrid) && incomingGrid->bpm > 0.0)
        ratio = std::clamp(outgoingGrid->bpm / incomingGrid->bpm, 0.94, 1.06);

    // Everything slow happens before the beat, so that at the beat only the start remains.
    AudioPlayer* in = incoming->player.get();
    AudioPlayer* out = outgoing->player.get();
    co_await in->seek(fromSeconds(start));
    if (generation != m_generation) co_return;
    in->setSpeed(ratio);
    in->setVolume(0.0);

    Arrival arrival =
        startOnPollTick ? Arrival::reached : co_await waitForOutgoing(*out, fired.atSeconds, generation);
    double incomingAt = start;
    // Ready only after the beat: start the incoming beat as far into itself as the outgoing is past its own.
    const bool alignPhase = fired.onBeat && isReliable(incomingGrid) && isReliable(outgoingGrid);
    double lead = kCatchUpLeadSeconds;
    for (int attempt = 0; alignPhase && arrival == Arrival::late && attempt < kCatchUpAttempts; ++attempt) {
        const double speed = out->speed() > 0.0 ? out->speed() : 1.0;
        const double position = preciseSeconds(out->position());
        double beat = fired.atSeconds;
        const int i = outgoingGrid->beatIndexAtOrBefore(position);
        if (i >= 0) beat = std::max(beat, outgoingGrid->beatTimes[static_cast<std::size_t>(i)]);
        const double startPoint = position + lead * speed;
        incomingAt = start + (startPoint - beat) / speed * ratio;
        co_await in->seek(fromPreciseSeconds(incomingAt));
        if (generation != m_generation) co_return;
        arrival = co_await waitForOutgoing(*out, startPoint, generation);
        lead *= 2.0;
    }
    if (arrival == Arrival::abandoned) co_return;
    if (arrival == Arrival::rescheduled) {
        // Seeked away from the beat: wait for it again like any scheduled transition.
        if (!m_pending) m_pending = fired;
        co_return;
    }
    TransitionInfo info;
    info.outgoingAtStartSeconds = preciseSeconds(out->position());
    co_await in->play();
    if (generation != m_generation) co_return;

    info.fromIndex = m_snapshot.currentIndex;
    info.toIndex = *target;
    info.firedAtSeconds = firedAtSeconds;
    if (fired.onBeat) info.beatSeconds = fired.atSeconds;
    info.incomingStartSeconds = start;
    info.incomingAtStartSeconds = incomingAt;
    info.ratio = ratio;
    info.fadeSeconds = fade;
    QMetaObject::invokeMethod(
        this, [this, info]() { emit transitionStarted(info); }, Qt::QueuedConnection);

    emitSnapshot({.isTransitioning = true, .crossfadeProgress = 0.0});
    const bool reachedEnd = co_await runFadeTicker(out, in, fade);
    if (generation != m_generation) co_return; // abandoned by playAtIndex
    if (!reachedEnd) {
        // A player failed mid-fade: back to the outgoing track alone, at full volume.
        try {
            out->setVolume(1.0);
        } catch (...) {
        }
        try {
            stopDeck(*incoming);
            in->setVolume(0.0);
        } catch (...) {
        }
        emitSnapshot({.isTransitioning = false, .clearCrossfadeProgress = true});
        co_return;
    }

    // The incoming track is heard alone now; a failing outgoing player must not keep the transition open.
    try {
        co_await out->pause();
    } catch (...) {
    }
    if (generation != m_generation) co_return;
    try {
        out->setVolume(1.0);
        co_await out->seek(Duration::zero());
    } catch (...) {
    }
    if (generation != m_generation) co_return;

    if (ratio != 1.0) runDetached(rampSpeedToNormal(in));
    m_history.push_back(*target);
    std::swap(m_activeDeck, m_standbyDeck);
    subscribeActiveDeck();
    m_transitionRunning = false;
    emitSnapshot({.currentIndex = *target,
                  .isPlaying = true,
                  .isTransitioning = false,
                  .clearCrossfadeProgress = true});
    // An incoming track that already ended during the fade is not playing any more.
    if (in->processingState() == ProcessingState::completed && !m_pending) emitSnapshot({.isPlaying = false});
    co_await preloadStandby();
}

void AudioEngine::cancelFade(bool completed) {
    m_fadeTimer.reset();
    if (m_fadeDone) std::exchange(m_fadeDone, {})(completed);
}

QCoro::Task<bool> AudioEngine::runFadeTicker(AudioPlayer* outgoingPlayer, AudioPlayer* incomingPlayer,
                                             double seconds) {
    const Duration startedAt = m_time.now();
    const long long total = std::max<long long>(200, std::llround(seconds * 1000.0));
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
    m_fadeTimer = m_time.startTimer(kFadeTickInterval, true, [=, this]() {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_time.now() - startedAt);
        const double t =
            std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(total), 0.0, 1.0);
        try {
            outgoingPlayer->setVolume(std::cos(t * std::numbers::pi / 2.0));
            incomingPlayer->setVolume(std::sin(t * std::numbers::pi / 2.0));
        } catch (...) {
            cancelFade(false);
            return;
        }
        emitSnapshot({.crossfadeProgress = t});
        if (t >= 1.0) cancelFade(true);
    });
    // Named, not a temporary: g++ 12 mishandles temporaries in a co_await expression.
    FadeAwaiter awaiter{state};
    const bool reachedEnd = co_await awaiter;
    co_return reachedEnd;
}

QCoro::Task<> AudioEngine::rampSpeedToNormal(AudioPlayer* player) {
    const double v = player->speed();
    for (int i = 1; i <= kRampSteps; ++i) {
        co_await m_time.sleep(kRampStepInterval);
        player->setSpeed(i == kRampSteps ? 1.0 : v + (static_cast<double>(i) / kRampSteps) * (1.0 - v));
    }
}

} // namespace parvolane
