#include "playback/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <limits>
#include <numbers>
#include <utility>

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include "platform/logging.h"
#include "playback/beat_clicks.h"
#include "playback/beat_reading.h"
#include "playback/count_in.h"
#include "playback/crossfader.h"
#include "playback/onset_locator.h"
#include "playback/transition_planner.h"

namespace parvolane {

using namespace std::chrono_literals;
namespace planner = transition_planner;

namespace {

using Duration = std::chrono::microseconds;

constexpr auto kPollInterval = 200ms;

// A decoded length this much shorter than the player's means the file's header claims audio it lacks.
constexpr double kHeaderSlackSeconds = 1.0;
// A loop's jump overlaps its two decks only for the crossfader's shortest fade: equal power, no click.
constexpr double kLoopFadeSeconds = 0.2;

// Whole milliseconds, as the published positions are compared.
double toSeconds(Duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / 1000.0;
}
// A player's position, never past the length it reports: a deck can read a moment past its file's end.
Duration withinLength(Duration position, Duration length) {
    return length > Duration::zero() ? std::min(position, length) : position;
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

// Runs a task to its end on its own; its failure ends it and is logged under `what`.
QCoro::Task<> runDetached(QCoro::Task<> task, const char* what) {
    try {
        co_await std::move(task);
    } catch (const LoadCutShort&) {
        // A newer load or a stop took the deck: what it was for is no longer wanted, nothing failed.
        qCDebug(lcEngine) << what << "gave way to a newer load";
    } catch (...) {
        qCWarning(lcEngine) << what << "failed:" << describeFailure(std::current_exception());
    }
}

} // namespace

// ---- Construction, publication, polling ----

AudioEngine::AudioEngine() : AudioEngine(mpvPlayerFactory(), TimeSource::system()) {
    onsetFinder = audioOnsetFinder();
    clickFinder = renderedClickFinder(beat_clicks::defaultCacheDir());
    countInFolder = beat_clicks::defaultCacheDir();
}

AudioEngine::ClickFinder AudioEngine::renderedClickFinder(QString cacheDir) {
    return [cacheDir](Track track) -> QCoro::Task<std::optional<QString>> {
        // Named, not a temporary (docs/coroutines.md).
        QFuture<std::optional<QString>> future =
            QtConcurrent::run([cacheDir, track]() -> std::optional<QString> {
                try {
                    return beat_clicks::cachedFile(track, cacheDir);
                } catch (...) {
                    qCWarning(lcEngine) << "No click for" << track.filePath << ":"
                                        << describeFailure(std::current_exception());
                    return std::nullopt;
                }
            });
        co_return co_await future;
    };
}

void AudioEngine::applyClickMix() {
    const double gain = m_click.enabled ? m_click.volume : 0.0;
    for (Deck* deck : {&m_deckA, &m_deckB})
        deck->player->setClickMix(gain, m_click.every == 2);
}

void AudioEngine::setClick(ClickSettings click) {
    if (click == m_click) return;
    m_click = click;
    applyClickMix();
    // The count-in sounds at the click's volume, on or off.
    if (m_countInPlayer) m_countInPlayer->setVolume(m_click.volume);
    if (click.enabled) runDetached(attachClick(), "Adding the click");
}

QCoro::Task<> AudioEngine::attachClick() {
    // A running transition's decks get it with their next load.
    if (m_transition.running() || !clickFinder) co_return;
    if (m_standbyDeck->loadedTrack && !m_standbyDeck->clickAsked) startPreloadStandby();
    Deck* deck = m_activeDeck;
    // A count-in places the deck itself and adds the click before it counts.
    if (!deck->loadedTrack || deck->clickAsked || deck->loading() || m_countingIn) co_return;
    const Track track = *deck->loadedTrack;
    const auto token = m_lifetime.token();
    // Only a track that has a click is cued again for it.
    auto found = clickFinder(track);
    const std::optional<QString> click = co_await std::move(found);
    if (!click || !token.engineAlive() || deck != m_activeDeck || m_transition.running() || !m_click.enabled)
        co_return;
    if (!deck->loadedTrack || deck->loadedTrack->id != track.id || deck->clickAsked || deck->loading() ||
        m_countingIn || m_reloadingForClick)
        co_return;
    // Cued again with its click, where it was. A count-in started meanwhile waits for this.
    const auto reloading = reloadForClick(token);
    AudioPlayer* player = deck->player.get();
    const Duration at = player->position();
    const bool playing = m_snapshot.isPlaying;
    if (playing) co_await player->pause();
    co_await m_loader.load(*deck, track);
    if (token.engineAlive() && deck == m_activeDeck) {
        co_await player->seek(at);
        if (playing && m_snapshot.isPlaying && !m_countingIn) co_await player->play();
    }
}

auto AudioEngine::reloadForClick(const Lifetime::Token& token) -> ReloadGuard {
    m_reloadingForClick = true;
    return ReloadGuard(std::function<void()>([this, token]() {
        if (!token.engineAlive()) return; // the flag and its waiters went with the engine
        m_reloadingForClick = false;
        m_clickReloaded.notify();
    }));
}

AudioEngine::OnsetFinder AudioEngine::audioOnsetFinder() {
    return [locator = std::make_shared<OnsetLocator>()](QString path, double beat) {
        return locator->refine(std::move(path), beat);
    };
}

AudioEngine::AudioEngine(PlayerFactory makePlayer, TimeSource& time)
    : m_time(time),
      m_makePlayer(makePlayer), m_deckA{m_masterVolume.scaled(makePlayer())}, m_deckB{m_masterVolume.scaled(
                                                                                  makePlayer())},
      m_crossfader(time), m_starter(time),
      m_loader(
          m_lifetime,
          [this]() -> const ClickFinder* { return m_click.enabled && clickFinder ? &clickFinder : nullptr; }),
      m_activeDeck(&m_deckA), m_standbyDeck(&m_deckB), m_snapshot(EngineSnapshot::initial()),
      m_standby(m_lifetime, m_loader, m_navigator, m_snapshot,
                {.deck = [this]() { return m_standbyDeck; },
                 .busy = [this]() { return m_transition.running(); },
                 .looping = [this]() { return m_loop.has_value(); },
                 .unavailable = [this](const Track& track,
                                       const std::exception_ptr& error) { markUnavailable(track, error); }}) {
    subscribeActiveDeck();
}

AudioEngine::~AudioEngine() {
    // Transitions still waiting on a player are resumed with its failure after the engine is gone.
    m_lifetime.end();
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
    if (m_transition.running()) return;
    const auto kind = m_transition.pending() ? m_transition.pending()->kind : PendingKind::next;
    const bool scheduledAhead =
        m_transition.pending() && m_transition.pending()->atSeconds >
                                      currentPositionSeconds(*m_activeDeck) + planner::kPrepareLeadSeconds;
    if (m_transition.pending() && !scheduledAhead) return; // it fires at the next tick
    // Ended before its transition could start (a file shorter than reported): what follows plays from its
    // first beat. A pending transition aimed past the end can never fire.
    m_transition.unplan();
    if (m_snapshot.isPlaying) {
        if (const auto target = targetFor(kind);
            target && *target >= 0 && *target < m_snapshot.playlist.size()) {
            m_transition.begin();
            runDetached(continueAfterEnd(kind), "Going on after a track that ended early");
            return;
        }
    }
    emitSnapshot({.isPlaying = false});
}

void AudioEngine::onPositionTick(Duration position) {
    if (m_transition.fading()) return;
    const Duration duration = playableLength(*m_activeDeck);
    emitSnapshot({.position = withinLength(position, duration), .duration = duration});
    scheduleAutomatic(toSeconds(position), toSeconds(duration));
}

double AudioEngine::playableSeconds(const Track& track, double reported) {
    // The library's length is the decoded one where a header claimed more (LibraryService::importFile).
    const double decoded = track.durationMs > 0 ? track.durationMs / 1000.0 : 0.0;
    if (!(reported > 0.0)) return decoded;
    return decoded > 0.0 && decoded < reported - kHeaderSlackSeconds ? decoded : reported;
}

AudioEngine::Duration AudioEngine::playableLength(const Deck& deck) const {
    const auto reported = deck.player->duration();
    if (!deck.loadedTrack) return reported.value_or(Duration::zero());
    const double reportedSeconds = reported ? preciseSeconds(*reported) : 0.0;
    const double playable = playableSeconds(*deck.loadedTrack, reportedSeconds);
    return playable == reportedSeconds && reported ? *reported : fromPreciseSeconds(playable);
}

double AudioEngine::currentPositionSeconds(const Deck& deck) const {
    return toSeconds(deck.player->position());
}

// ---- Transport ----

QCoro::Task<> AudioEngine::play() {
    if (const auto decks = m_crossfader.players(); m_transition.fading() && decks) {
        // Both decks were held with the fade: sent back to back, they go on together.
        auto outgoing = decks->first->play();
        auto incoming = decks->second->play();
        co_await std::move(outgoing);
        co_await std::move(incoming);
        m_crossfader.resume();
        emitSnapshot({.isPlaying = true});
        co_return;
    }
    // Nothing to play: an empty deck must not show as playing. A track removed from the list while the
    // deck still holds it plays on.
    if (!m_snapshot.currentTrack() && !m_activeDeck->loadedTrack) co_return;
    if (m_countingIn) co_return;
    if (countInClicks > 0 && !m_transition.running() && co_await playAfterCountIn()) co_return;
    AudioPlayer* player = m_activeDeck->player.get();
    // A finished track starts again from its beginning.
    const auto length = player->duration();
    if (player->processingState() == ProcessingState::completed || (length && player->position() >= *length))
        co_await player->seek(Duration::zero());
    co_await player->play();
    emitSnapshot({.isPlaying = true});
    // A transition scheduled while paused may already be within reach.
    if (m_transition.pending()) maybeFirePending(currentPositionSeconds(*m_activeDeck));
}

QCoro::Task<> AudioEngine::pause() {
    if (m_countingIn) {
        cancelCountIn();
        co_return;
    }
    if (const auto decks = m_crossfader.players(); m_transition.fading() && decks) {
        // A pause during a fade holds both decks and the fade itself.
        m_crossfader.hold();
        auto outgoing = decks->first->pause();
        auto incoming = decks->second->pause();
        emitSnapshot({.isPlaying = false});
        co_await std::move(outgoing);
        co_await std::move(incoming);
        co_return;
    }
    co_await m_activeDeck->player->pause();
    emitSnapshot({.isPlaying = false});
}

QCoro::Task<> AudioEngine::seek(Duration position) {
    cancelCountIn();
    co_await m_activeDeck->player->seek(position);
}

// ---- Playlist navigation ----

QCoro::Task<> AudioEngine::loadPlaylist(QList<Track> tracks, int current) {
    cancelCountIn();
    m_navigator.restart(std::nullopt);
    const int index = current >= 0 && current < tracks.size() ? current : -1;
    emitSnapshot({.playlist = tracks, .currentIndex = index});
    if (index < 0) co_return;
    const auto token = m_lifetime.token();
    try {
        co_await m_loader.load(*m_activeDeck, tracks[index]);
    } catch (const NoAudioOutputError&) {
        // Without a sound device the first track stays current; playing it tells the user why it is silent.
        co_return;
    } catch (...) {
        if (!token.engineAlive()) throw;
        // A first track that cannot be loaded leaves no current track; the program goes on and the
        // user can start any other track.
        emitSnapshot({.currentIndex = -1});
        co_return;
    }
    m_navigator.restart(index);
    co_await m_standby.prepare();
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
    m_crossfader.cancel();
    m_starter.stop();
    m_transition.reset();
    m_lifetime.renew();
}

QCoro::Task<> AudioEngine::playAtIndex(int index) {
    if (index < 0 || index >= m_snapshot.playlist.size()) co_return;
    cancelCountIn();
    abandonTransition();
    m_loop.reset(); // a loop belongs to the track it was set on
    const auto token = m_lifetime.token();
    const Track track = m_snapshot.playlist[index];
    DeckLoader::stop(*m_activeDeck, m_practiceTempo);
    DeckLoader::stop(*m_standbyDeck, m_practiceTempo);
    try {
        co_await m_loader.load(*m_activeDeck, track);
    } catch (const LoadCutShort&) {
        if (!token.engineAlive()) throw;
        co_return; // a later start took the deck (quick taps): nothing to tell
    } catch (const NoAudioOutputError&) {
        if (!token.engineAlive()) throw;
        // The track is fine and stays the chosen one; only the sound device is missing.
        if (token.current()) {
            m_navigator.restart(std::nullopt);
            emitSnapshot({.currentIndex = index,
                          .isPlaying = false,
                          .isTransitioning = false,
                          .clearCrossfadeProgress = true});
        }
        throw;
    } catch (...) {
        if (!token.engineAlive()) throw;
        if (token.current()) {
            // Nothing plays now: say so, and leave no current track rather than a silent one.
            m_navigator.restart(std::nullopt);
            emitSnapshot({.currentIndex = -1,
                          .isPlaying = false,
                          .isTransitioning = false,
                          .clearCrossfadeProgress = true});
        }
        throw;
    }
    if (!token.current()) co_return; // a later start took over
    m_navigator.markAvailable(track);
    m_activeDeck->player->setVolume(1.0);
    m_navigator.restart(index);
    emitSnapshot({.currentIndex = index, .isTransitioning = false, .clearCrossfadeProgress = true});
    co_await m_standby.prepare();
    if (!token.current()) co_return;
    co_await play();
}

std::optional<int> AudioEngine::targetFor(PendingKind kind, bool loop) {
    if (loop) return m_snapshot.currentTrack() ? std::optional(m_snapshot.currentIndex) : std::nullopt;
    return kind == PendingKind::next ? m_navigator.next(m_snapshot) : m_navigator.previous(m_snapshot);
}

void AudioEngine::markUnavailable(const Track& track, const std::exception_ptr& error) {
    if (!m_navigator.markUnavailable(track)) return;
    const QString message = QStringLiteral("Cannot play %1: %2").arg(track.filePath, describeFailure(error));
    QMetaObject::invokeMethod(
        this, [this, message]() { emit trackUnavailable(message); }, Qt::QueuedConnection);
}

void AudioEngine::startPreloadStandby() {
    runDetached(m_standby.prepare(), "Preloading the next track");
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

namespace {

// BeatStarter::waitFor for times further away than it waits for: it hands those back at once.
QCoro::Task<BeatStarter::Arrival> waitOnClock(TimeSource& time, const AudioPlayer& clock, double at,
                                              const BeatStarter::Interruption& interrupted) {
    for (;;) {
        const auto arrival = co_await BeatStarter::waitFor(time, clock, at, interrupted);
        if (arrival != BeatStarter::Arrival::rescheduled) co_return arrival;
        co_await time.sleep(std::chrono::milliseconds(200));
    }
}

} // namespace

QCoro::Task<bool> AudioEngine::playAfterCountIn() {
    Deck& deck = *m_activeDeck;
    if (!deck.loadedTrack || !deck.loadedTrack->hasReliableGrid() || countInFolder.isEmpty()) co_return false;
    const Track track = *deck.loadedTrack;
    AudioPlayer* player = deck.player.get();
    const auto token = m_lifetime.token();
    const unsigned serial = ++m_countInSerial;
    m_countingIn = true;
    emitSnapshot({.isPlaying = true});
    emit countInChanged(countInClicks);
    const auto stillOurs = [this, token, serial]() {
        return token.engineAlive() && serial == m_countInSerial;
    };

    try {
        // A reload for the click or a load under way ends first: the deck has no file until it does.
        while (m_reloadingForClick || deck.loading()) {
            QCoro::Task<> settled = m_reloadingForClick ? m_clickReloaded.next() : m_loader.settled();
            co_await std::move(settled); // see docs/coroutines.md
            if (!stillOurs()) co_return true;
        }
        // The click is added before the count, not by stopping the track once it plays.
        if (m_click.enabled && clickFinder && !deck.clickAsked) {
            const Duration at = player->position();
            // A count-in started meanwhile (play pressed again) waits until the track is back in its place.
            const auto reloading = reloadForClick(token);
            co_await m_loader.load(deck, track);
            if (!token.engineAlive()) co_return true;
            // Put back where it was even when stopped meanwhile: a pause keeps the track's place.
            if (&deck == m_activeDeck && deck.loadedTrack && deck.loadedTrack->id == track.id &&
                !deck.loading())
                co_await player->seek(at);
            if (!stillOurs()) co_return true;
        }
        // A finished track starts again from its beginning, a loop from its start.
        const auto length = player->duration();
        if (m_loop)
            co_await player->seek(fromPreciseSeconds(m_loop->start));
        else if (player->processingState() == ProcessingState::completed ||
                 (length && player->position() >= *length))
            co_await player->seek(Duration::zero());
    } catch (...) {
        if (!stillOurs()) co_return true;
        // The deck itself failed: nothing counts in and nothing plays.
        m_countingIn = false;
        emit countInChanged(0);
        emitSnapshot({.isPlaying = false});
        throw;
    }
    if (!stillOurs()) co_return true;
    const double position = preciseSeconds(player->position());
    const auto reading = BeatReading::around(*track.beatGrid, position);
    if (!reading) {
        m_countingIn = false;
        emit countInChanged(0);
        co_return false;
    }
    double next = m_loop ? m_loop->start : reading->beatAtOrAfter(position);
    // Before the music's first beat the count leads into that beat, not into the silence before it.
    const auto& listed = track.beatGrid->beatTimes;
    if (!m_loop && position < listed.front()) next = listed.front();
    if (onsetFinder && !m_loop) {
        auto found = onsetFinder(track.filePath, next);
        if (const auto onset = co_await std::move(found); onset && *onset >= position) next = *onset;
        if (!stillOurs()) co_return true;
    }
    // The lead-in is cut to one period measured to the drum counted into: measured to the listed beat, a drum
    // after it came that much after the click after the last.
    if (!m_loop && next - position > reading->period()) {
        co_await player->seek(fromPreciseSeconds(next - reading->period()));
        if (!stillOurs()) co_return true;
    }
    const double from = preciseSeconds(player->position());
    const double speed = player->speed() > 0.0 ? player->speed() : 1.0;
    const int clicks = countInClicks;
    const count_in::Plan plan = count_in::plan(clicks, reading->period() / speed, (next - from) / speed);
    constexpr int kRate = 48000;
    const QString file = countInFolder + QStringLiteral("/count-in-%1-%2us-%3ms.wav")
                                             .arg(clicks)
                                             .arg(std::llround(plan.period * 1e6))
                                             .arg(std::llround(plan.lead * 1e3));
    try {
        if (!QFileInfo::exists(file)) {
            QDir().mkpath(countInFolder);
            beat_clicks::writeWav(file, count_in::render(plan, kRate), kRate, 2);
        }
        if (!m_countInPlayer) m_countInPlayer = m_masterVolume.scaled(m_makePlayer());
        AudioPlayer* clicker = m_countInPlayer.get();
        clicker->setVolume(m_click.volume);
        co_await clicker->load(file);
        if (!stillOurs()) co_return true;
        co_await clicker->play();
        const BeatStarter::Interruption interrupted = [stillOurs]() -> std::optional<Arrival> {
            if (!stillOurs()) return Arrival::abandoned;
            return std::nullopt;
        };
        for (int k = 1; k < clicks; ++k) {
            auto wait = waitOnClock(m_time, *clicker, plan.lead + k * plan.period, interrupted);
            if (co_await std::move(wait) == Arrival::abandoned) co_return true;
            emit countInChanged(clicks - k);
        }
        auto wait = waitOnClock(m_time, *clicker, plan.trackStartAt, interrupted);
        if (co_await std::move(wait) == Arrival::abandoned) co_return true;
        co_await player->play();
    } catch (...) {
        if (!stillOurs()) co_return true;
        qCWarning(lcEngine) << "The count-in could not sound:" << describeFailure(std::current_exception());
        m_countingIn = false;
        emit countInChanged(0);
        co_return false;
    }
    if (!stillOurs()) co_return true;
    m_countingIn = false;
    emit countInChanged(0);
    if (m_transition.pending()) maybeFirePending(currentPositionSeconds(*m_activeDeck));
    co_return true;
}

void AudioEngine::cancelCountIn() {
    if (!m_countingIn) return;
    ++m_countInSerial;
    m_countingIn = false;
    if (m_countInPlayer) m_countInPlayer->stop();
    emit countInChanged(0);
    emitSnapshot({.isPlaying = false});
}

QCoro::Task<> AudioEngine::skipNext() {
    cancelCountIn();
    requestTransition(PendingKind::next);
    co_return;
}

QCoro::Task<> AudioEngine::skipPrevious() {
    cancelCountIn();
    requestTransition(PendingKind::previous);
    co_return;
}

QCoro::Task<> AudioEngine::skipTo(int index, bool forward) {
    cancelCountIn();
    if (index >= 0 && index < m_snapshot.playlist.size())
        requestTransition(forward ? PendingKind::next : PendingKind::previous, index);
    co_return;
}

// ---- Scheduling ----

void AudioEngine::scheduleAutomatic(double p, double d) {
    // A skip keeps its beat; an automatic transition is planned again at every tick until it fires, so that
    // a changed fade length, playlist or preload applies.
    if (m_transition.pending() && !m_transition.pending()->automatic) {
        maybeFirePending(p);
        return;
    }
    if (m_transition.running()) return; // one transition at a time
    const auto current = m_snapshot.currentTrack();
    const BeatGridPtr grid = current ? current->beatGrid : nullptr;
    if (m_loop) {
        // No transition to another track while a loop runs; past its end (a seek), the track plays on.
        if (!current || p >= m_loop->end) {
            m_transition.unplan();
            return;
        }
        const bool loaded = m_standby.holds(m_standby.target(), PendingKind::next);
        m_transition.plan(Pending{
            PendingKind::next, m_loop->end, true, true,
            m_loop->end - (startOnPollTick ? 0.05 : planner::prepareLead(loaded, m_preparing.recent())),
            std::nullopt, true});
        maybeFirePending(p);
        return;
    }
    const auto target = targetFor(PendingKind::next);
    // Nothing follows, or too near the end: the completion of the track takes over.
    const auto planned =
        target ? planner::automatic(grid, d, fadeDurationFor(grid), p,
                                    m_standby.holds(target, PendingKind::next), m_preparing.recent())
               : std::nullopt;
    if (!planned) {
        m_transition.unplan();
        m_entryPreview.reset();
        return;
    }
    previewEntry(*target, planned->aim.at);
    m_transition.plan(Pending{PendingKind::next, planned->aim.at, planned->aim.onBeat, true,
                              startOnPollTick ? planned->aim.at - 0.05 : planned->prepareAt});
    maybeFirePending(p);
}

void AudioEngine::requestTransition(PendingKind kind, std::optional<int> target) {
    if (m_transition.fading()) return;
    if (m_transition.running()) {
        // Being prepared: the skip follows once this transition has ended.
        m_transition.queueSkip(kind);
        return;
    }
    // An explicit target goes from what sounds, listed or not.
    const auto current = target ? m_activeDeck->loadedTrack : m_snapshot.currentTrack();
    if (!current) return;
    // Where the deck is now, not at the last poll: the next beat that can still be made after the press.
    const AudioPlayer& player = *m_activeDeck->player;
    const double p = preciseSeconds(player.position());
    const bool loaded = m_standby.holds(target ? target : targetFor(kind), kind);
    const double reach =
        startOnPollTick ? 0.0
                        : planner::reach(m_preparing.recent()) + (loaded ? 0.0 : planner::kLoadLeadSeconds);
    const double length = toSeconds(playableLength(*m_activeDeck));
    const auto beat =
        planner::nextBeat(current->beatGrid, p + reach, planner::soundEnd(current->beatGrid, length));
    const double t = beat.value_or(p);
    const double lead = startOnPollTick ? 0.05 : planner::prepareLead(loaded, m_preparing.recent());
    m_transition.plan(Pending{kind, t, beat.has_value(), false, t - lead, target});
    maybeFirePending(p);
}

void AudioEngine::maybeFirePending(double positionSeconds) {
    if (!m_transition.pending() || m_transition.running()) return;
    // Paused, it waits: play() looks again.
    if (!m_snapshot.isPlaying) return;
    // Fired early enough to prepare the incoming deck; it starts at the pending time itself.
    if (positionSeconds < m_transition.pending()->prepareAt) return;
    const Pending fired = *m_transition.pending();
    m_transition.begin();
    runDetached(executeCrossfade(fired, positionSeconds), "A transition");
}

double AudioEngine::fadeDurationFor(const BeatGridPtr& grid) const {
    return planner::fadeSeconds(grid, crossfadeBeats);
}

void AudioEngine::previewEntry(int target, double outgoingBeat) {
    if (target < 0 || target >= m_snapshot.playlist.size()) {
        m_entryPreview.reset();
        return;
    }
    const Track& incoming = m_snapshot.playlist[target];
    const auto outgoing = m_snapshot.currentTrack();
    const double fade = fadeDurationFor(outgoing ? outgoing->beatGrid : nullptr);
    const bool loaded = m_standbyDeck->loadedTrack && m_standbyDeck->loadedTrack->id == incoming.id;
    const double length = loaded ? toSeconds(playableLength(*m_standbyDeck))
                                 : playableSeconds(incoming, incoming.durationMs / 1000.0);
    EntryPreview key{incoming.id, outgoing ? outgoing->id : QString(), outgoingBeat, entryPoint, fade, length,
                     {}};
    const auto same = [&](const EntryPreview& p) {
        return p.trackId == key.trackId && p.outgoingId == key.outgoingId &&
               p.outgoingBeat == key.outgoingBeat && p.entryPoint == key.entryPoint && p.fade == key.fade &&
               p.length == key.length;
    };
    if (!m_entryPreview || !same(*m_entryPreview))
        key.entry.seconds =
            planner::entry(incoming.beatGrid, outgoing ? outgoing->beatGrid : nullptr,
                           outgoing && outgoing->id == incoming.id, entryPoint, outgoingBeat, length, fade);
    else
        key.entry.seconds = m_entryPreview->entry.seconds;
    key.entry.index = target;
    key.entry.leavesAt = outgoingBeat;
    m_entryPreview = std::move(key);
}

std::optional<AudioEngine::NextEntry> AudioEngine::nextEntry() const {
    if (!m_entryPreview) return std::nullopt;
    return m_entryPreview->entry;
}

// ---- The transition's state ----

// ---- The transition ----

QCoro::Task<> AudioEngine::executeCrossfade(Pending fired, double firedAtSeconds) {
    const auto token = m_lifetime.token();
    const unsigned serial = m_transition.serial();
    try {
        co_await runTransition(fired, firedAtSeconds, token);
    } catch (...) {
        // A player failure before the fade ends the transition there: the outgoing track plays on.
        qCWarning(lcEngine) << "A transition ended before its fade:"
                            << describeFailure(std::current_exception());
    }
    if (!token.engineAlive() || !token.current()) co_return; // abandoned: a later start owns the engine
    // An incoming track that ended during the fade began the next transition: that one runs on.
    if (serial != m_transition.serial()) co_return;
    // Ended before or during its fade, or waiting for its beat again: a ramp it held goes on.
    AudioPlayer* active = m_activeDeck->player.get();
    if (active->speed() != m_practiceTempo && m_crossfader.ramping() != active)
        runDetached(m_crossfader.rampToNormal(active, m_practiceTempo), "The speed ramp after a fade");
    m_transition.settle();
    followQueuedSkip();
}

void AudioEngine::followQueuedSkip() {
    const auto skip = m_transition.takeQueuedSkip();
    if (!skip) return;
    // The skip aims at the next beat from where the track is now, not from the last poll before the fade.
    const AudioPlayer& player = *m_activeDeck->player;
    const Duration duration = playableLength(*m_activeDeck);
    emitSnapshot({.position = withinLength(player.position(), duration), .duration = duration});
    requestTransition(*skip);
}

QCoro::Task<> AudioEngine::runTransition(Pending fired, double firedAtSeconds, const Lifetime::Token& token) {
    const auto target = fired.target ? fired.target : targetFor(fired.kind, fired.loop);
    const auto began = m_time.now();
    const bool preloaded = m_standby.holds(target, fired.kind);
    auto plan = co_await prepareIncoming(fired.kind, target, token, fired.loop);
    if (!plan) co_return;
    if (fired.target && !plan->outgoingTrack) {
        // From a removed track: its own grid places the fade, as for a listed one.
        plan->outgoingTrack = m_activeDeck->loadedTrack;
        plan->outgoingGrid = plan->outgoingTrack ? plan->outgoingTrack->beatGrid : nullptr;
    }
    choosePlacement(*plan, fired);
    co_await aimAtOnsets(*plan, token);
    if (!token.current()) co_return;
    // An outgoing deck still ramping back from the last fade (a skip soon after it) holds the speed it
    // reached through this fade, and the incoming deck is matched to that speed: matched to the practice
    // tempo instead, the beats would slide apart for as long as the ramp went on.
    m_crossfader.holdRamp();
    plan->tempo = plan->outgoing->player->speed() > 0.0 ? plan->outgoing->player->speed() : m_practiceTempo;
    co_await BeatStarter::cue(*plan->incoming->player, plan->ratio * plan->tempo, 0.0, plan->start);
    if (!token.current()) co_return;

    // A load on the way is covered by its own lead.
    if (preloaded) m_preparing.record(toSeconds(m_time.now() - began));
    m_transition.advance(TransitionPhase::waitingForBeat);
    const Arrival arrival = co_await startOnBeat(*plan, fired, token);
    if (arrival == Arrival::abandoned) co_return;
    if (arrival == Arrival::rescheduled) {
        // Paused or seeked away from the beat: wait for it again like any scheduled transition.
        if (!m_transition.pending()) m_transition.plan(fired);
        co_return;
    }
    // A track shorter than the fade, from where it actually started: the fade ends while it still sounds.
    plan->fade =
        planner::fadeInto(plan->fade, (plan->incomingEnd - plan->incomingAt) / (plan->ratio * plan->tempo));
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
    info.startedAt = plan->started.at;
    info.caughtUp = plan->started.caughtUp;
    info.loop = plan->loop;
    info.practiceTempo = m_practiceTempo;
    if (isReliable(plan->outgoingGrid) && isReliable(plan->incomingGrid)) {
        const auto outgoing = BeatReading::around(*plan->outgoingGrid, plan->plannedBeat);
        const auto incoming = BeatReading::around(*plan->incomingGrid, plan->start);
        info.outgoingBpm = outgoing ? outgoing->bpm() : 0.0;
        info.incomingBpm = incoming ? incoming->bpm() : 0.0;
    }
    QMetaObject::invokeMethod(
        this, [this, info]() { emit transitionStarted(info); }, Qt::QueuedConnection);

    m_transition.advance(TransitionPhase::fading);
    // A loop's jump is no transition to the pages.
    if (!plan->loop) emitSnapshot({.isTransitioning = true, .crossfadeProgress = 0.0});
    keepStartInStep(*plan, token);
    std::function<void(double)> progress = [this, loop = plan->loop](double t) {
        if (!loop) emitSnapshot({.crossfadeProgress = t});
    };
    const bool reachedEnd = co_await m_crossfader.run(
        plan->outgoing->player.get(), plan->incoming->player.get(), plan->fade, std::move(progress));
    if (!token.current()) co_return; // abandoned by playAtIndex
    if (!reachedEnd) {
        recoverFromFailedFade(*plan);
        co_return;
    }
    m_transition.advance(TransitionPhase::tail);
    co_await handOver(*plan, token);
}

QCoro::Task<std::optional<AudioEngine::Plan>> AudioEngine::prepareIncoming(PendingKind kind,
                                                                           std::optional<int> target,
                                                                           const Lifetime::Token& token,
                                                                           bool loop) {
    for (;;) {
        if (!target || *target < 0 || *target >= m_snapshot.playlist.size()) co_return std::nullopt;
        Plan plan;
        plan.kind = kind;
        plan.loop = loop;
        plan.incomingTrack = m_snapshot.playlist[*target];
        plan.outgoingTrack = m_snapshot.currentTrack();
        plan.outgoing = m_activeDeck;
        plan.incoming = m_standbyDeck;
        plan.outgoingGrid = plan.outgoingTrack ? plan.outgoingTrack->beatGrid : nullptr;
        plan.incomingGrid = plan.incomingTrack.beatGrid;
        if (m_standby.holds(target, kind)) co_return plan;
        try {
            co_await m_loader.load(*plan.incoming, plan.incomingTrack);
        } catch (...) {
            if (!token.engineAlive()) throw;
            if (!token.current()) co_return std::nullopt;
            // Told once; going forward, the track after it takes its place.
            markUnavailable(plan.incomingTrack, std::current_exception());
            if (kind == PendingKind::previous || loop) co_return std::nullopt;
            target = m_navigator.next(m_snapshot);
            continue;
        }
        if (!token.current()) co_return std::nullopt;
        m_navigator.markAvailable(plan.incomingTrack);
        co_return plan;
    }
}

void AudioEngine::choosePlacement(Plan& plan, const Pending& fired) {
    plan.onBeat = fired.onBeat;
    plan.beatSeconds = fired.atSeconds;
    plan.plannedBeat = fired.atSeconds;
    if (fired.loop && m_loop) {
        plan.fade = kLoopFadeSeconds;
        plan.start = m_loop->start;
        plan.incomingAt = plan.start;
        plan.ratio = 1.0;
        const auto reported = plan.incoming->player->duration();
        if (reported) plan.incomingEnd = planner::soundEnd(plan.incomingGrid, toSeconds(*reported));
        return;
    }
    const auto placed =
        planner::place({.outgoingGrid = plan.outgoingGrid,
                        .incomingGrid = plan.incomingGrid,
                        .sameTrack = plan.outgoingTrack && plan.outgoingTrack->id == plan.incomingTrack.id,
                        .entryPoint = entryPoint,
                        .outgoingBeat = fired.atSeconds,
                        .incomingLength = toSeconds(playableLength(*plan.incoming)),
                        .crossfadeBeats = crossfadeBeats,
                        .practiceTempo = m_practiceTempo,
                        .tempoMatch = tempoMatchEnabled});
    plan.fade = placed.fade;
    plan.start = placed.start;
    plan.incomingAt = plan.start;
    plan.incomingEnd = placed.incomingEnd;
    plan.ratio = placed.ratio;
}

QCoro::Task<> AudioEngine::aimAtOnsets(Plan& plan, const Lifetime::Token& token) {
    if (!isReliable(plan.outgoingGrid) || !isReliable(plan.incomingGrid)) co_return;
    if (!plan.onBeat || !plan.outgoingTrack) co_return;
    // Named, not a temporary (docs/coroutines.md).
    const BeatStarter::Meeting meeting{plan.outgoingTrack->filePath, plan.outgoingGrid, plan.beatSeconds,
                                       plan.incomingTrack.filePath,  plan.incomingGrid, plan.start};
    const BeatStarter::Meeting aimed = co_await BeatStarter::aimAtOnsets(onsetFinder, meeting);
    if (!token.engineAlive() || !token.current()) co_return;
    plan.beatSeconds = aimed.beat;
    plan.start = aimed.start;
    plan.incomingAt = plan.start;
}

QCoro::Task<AudioEngine::Arrival> AudioEngine::startOnBeat(Plan& plan, const Pending& fired,
                                                           const Lifetime::Token& token) {
    // Ready only after the beat: the catch-up counts later beats by the period read where the tracks meet
    // (the grid's beats lie up to half a hop from the drum, each by its own amount, and a gap in the grid is
    // no beat).
    const bool alignPhase = fired.onBeat && isReliable(plan.incomingGrid) && isReliable(plan.outgoingGrid);
    const auto reading =
        alignPhase ? BeatReading::around(*plan.outgoingGrid, plan.beatSeconds) : std::nullopt;
    plan.cue = {.outgoing = plan.outgoing->player.get(),
                .incoming = plan.incoming->player.get(),
                .beat = plan.beatSeconds,
                .start = plan.start,
                .ratio = plan.ratio * plan.tempo,
                .tempo = plan.tempo,
                .catchUp = alignPhase,
                .period = reading ? reading->period() : 0.0,
                .atOnce = startOnPollTick,
                .onBeat = fired.onBeat};
    // Named, not a temporary (docs/coroutines.md).
    BeatStarter::Interruption interrupted = [this, token]() -> std::optional<Arrival> {
        if (!token.current()) return Arrival::abandoned;
        // Paused: back to waiting for the time, where a skip or a seek can still change the transition.
        if (!m_snapshot.isPlaying) return Arrival::rescheduled;
        return std::nullopt;
    };
    plan.started = co_await m_starter.start(plan.cue, std::move(interrupted));
    plan.incomingAt = plan.started.incomingAt;
    plan.outgoingAtStart = plan.started.outgoingAtStart;
    co_return plan.started.arrival;
}

void AudioEngine::keepStartInStep(const Plan& plan, Lifetime::Token token) {
    AudioPlayer* incoming = plan.incoming->player.get();
    m_starter.keepInStep(
        plan.cue, plan.started,
        [this, token, incoming]() {
            const auto decks = token.current() ? m_crossfader.players() : std::nullopt;
            return decks && decks->second == incoming && m_transition.fading() && m_snapshot.isPlaying;
        },
        [token]() { return token.current(); });
}

void AudioEngine::recoverFromFailedFade(const Plan& plan) {
    // A player failed mid-fade: back to the outgoing track alone, at full volume.
    try {
        plan.outgoing->player->setVolume(1.0);
    } catch (...) {
        qCWarning(lcEngine) << "The outgoing deck's volume could not be restored:"
                            << describeFailure(std::current_exception());
    }
    try {
        DeckLoader::stop(*plan.incoming, m_practiceTempo);
        plan.incoming->player->setVolume(0.0);
    } catch (...) {
        qCWarning(lcEngine) << "The incoming deck could not be stopped:"
                            << describeFailure(std::current_exception());
    }
    emitSnapshot({.isTransitioning = false, .clearCrossfadeProgress = true});
}

QCoro::Task<> AudioEngine::handOver(const Plan& plan, const Lifetime::Token& token) {
    AudioPlayer* out = plan.outgoing->player.get();
    AudioPlayer* in = plan.incoming->player.get();
    // The incoming track is heard alone now; a failing outgoing player must not keep the transition open.
    try {
        co_await out->pause();
    } catch (...) {
        qCWarning(lcEngine) << "The outgoing deck could not be paused after its fade:"
                            << describeFailure(std::current_exception());
    }
    if (!token.engineAlive() || !token.current()) co_return;
    try {
        out->setVolume(1.0);
        co_await out->seek(Duration::zero());
    } catch (...) {
        qCWarning(lcEngine) << "The outgoing deck could not be reset after its fade:"
                            << describeFailure(std::current_exception());
    }
    if (!token.engineAlive() || !token.current()) co_return;

    if (in->speed() != m_practiceTempo)
        runDetached(m_crossfader.rampToNormal(in, m_practiceTempo), "The speed ramp after a fade");
    // Rows may have been removed or moved since the transition fired: the incoming track is found by its id.
    const int index = indexOfTrack(m_snapshot.playlist, plan.incomingTrack.id);
    if (plan.loop) {
        QMetaObject::invokeMethod(
            this, [this]() { emit loopRepeated(); }, Qt::QueuedConnection);
    } else {
        m_navigator.advance(index);
        m_loop.reset(); // a loop belongs to the track it was set on
    }
    std::swap(m_activeDeck, m_standbyDeck);
    subscribeActiveDeck();
    m_transition.settle();
    // The incoming deck's place with its index: the outgoing position can lie past the incoming track's end.
    const Duration length = playableLength(*plan.incoming);
    emitSnapshot({.currentIndex = index,
                  .isPlaying = true,
                  .position = withinLength(in->position(), length),
                  .duration = length,
                  .isTransitioning = false,
                  .clearCrossfadeProgress = true});
    // An incoming track that already ended during the fade goes on by the completion rule.
    if (in->processingState() == ProcessingState::completed) onActiveStateChanged(ProcessingState::completed);
    if (m_transition.running()) co_return; // the completion rule took over
    co_await m_standby.prepare();
}

QCoro::Task<> AudioEngine::continueAfterEnd(PendingKind kind) {
    const auto token = m_lifetime.token();
    const unsigned serial = m_transition.serial();
    try {
        const auto target = targetFor(kind);
        auto plan = co_await prepareIncoming(kind, target, token);
        if (plan && token.current()) {
            plan->start = planner::firstBeat(plan->incomingGrid);
            plan->ratio = 1.0;
            co_await BeatStarter::cue(*plan->incoming->player, plan->ratio * m_practiceTempo, 1.0,
                                      plan->start);
            if (token.current()) {
                co_await plan->incoming->player->play();
                if (token.current()) co_await handOver(*plan, token);
            }
        }
    } catch (...) {
        // Whatever failed, the end of the track stands: nothing plays.
        qCWarning(lcEngine) << "The track after one that ended early could not start:"
                            << describeFailure(std::current_exception());
    }
    if (!token.engineAlive() || !token.current()) co_return;
    if (serial != m_transition.serial()) co_return; // the next track ended too and went on by itself
    if (m_transition.running()) {
        m_transition.settle();
        emitSnapshot({.isPlaying = false});
    }
    followQueuedSkip();
}

// ---- Practice ----

void AudioEngine::setPracticeTempo(double factor) {
    const double previous = m_practiceTempo;
    m_practiceTempo = factor;
    if (factor == previous) return;
    for (Deck* deck : {&m_deckA, &m_deckB}) {
        AudioPlayer& player = *deck->player;
        player.setPitchKept(factor != 1.0);
        // Mid-fade both decks keep their tempo match; otherwise a deck plays at the practice tempo alone (a
        // speed ramp after a fade gives way to it).
        player.setSpeed(m_transition.fading() ? player.speed() / previous * factor : factor);
    }
}

void AudioEngine::setLoop(std::optional<LoopSpan> loop) {
    if (loop == m_loop) return;
    m_loop = loop;
    // A planned jump or transition is planned again at the next tick, against the standby deck's new track.
    if (m_transition.pending() && m_transition.pending()->automatic) m_transition.unplan();
    jumpIfJustPassed();
    startPreloadStandby();
}

void AudioEngine::jumpIfJustPassed() {
    const auto current = m_snapshot.currentTrack();
    if (!m_loop || m_transition.running() || !current || !m_activeDeck->loadedTrack) return;
    // An end set on the nearest beat by a press a little after it lies just behind the position: the first
    // jump back happens now, keeping the phase, instead of the loop never running. Farther behind, the
    // track plays on.
    const double p = preciseSeconds(m_activeDeck->player->position());
    const double late = p - m_loop->end;
    double period = 0.5;
    if (current->beatGrid) {
        const auto& beats = current->beatGrid->beatTimes;
        const int i = current->beatGrid->beatIndexAtOrBefore(m_loop->end);
        if (i >= 1) period = beats[static_cast<std::size_t>(i)] - beats[static_cast<std::size_t>(i - 1)];
    }
    if (late < 0.0 || late >= period / 2.0 || late >= m_loop->end - m_loop->start) return;
    const auto to = fromPreciseSeconds(m_loop->start + late);
    runDetached(seek(to), "The loop's first jump back");
    QMetaObject::invokeMethod(
        this, [this]() { emit loopRepeated(); }, Qt::QueuedConnection);
}

} // namespace parvolane
