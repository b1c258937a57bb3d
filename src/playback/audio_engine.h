#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QScopeGuard>

#include "models/playback_mode.h"
#include "models/track.h"
#include "platform/audio_player.h"
#include "platform/clock.h"
#include "playback/beat_starter.h"
#include "playback/crossfader.h"
#include "playback/deck_loader.h"
#include "playback/engine_snapshot.h"
#include "playback/lifetime.h"
#include "playback/master_volume.h"
#include "playback/playlist_navigator.h"
#include "playback/preparation_times.h"
#include "playback/standby_deck.h"
#include "playback/transition_state.h"
#include "playback/wakeup.h"

namespace parvolane {

// What a transition did when its incoming deck started; for tools and diagnostics.
struct TransitionInfo {
    int fromIndex = -1;
    int toIndex = -1;
    double firedAtSeconds = 0.0;         // outgoing position when the transition fired
    std::optional<double> beatSeconds;   // the outgoing beat the start was aimed at, when there is one
    double outgoingAtStartSeconds = 0.0; // outgoing position read right before the incoming deck started
    double incomingStartSeconds = 0.0;   // chosen start point of the incoming track
    double incomingAtStartSeconds = 0.0; // where the incoming deck actually started (start plus any phase)
    double ratio = 1.0;
    double fadeSeconds = 0.0;
    bool automatic = false;                   // planned for the end of the track rather than asked for
    std::optional<double> plannedBeatSeconds; // the beat chosen, before it was refined to the drum
    std::chrono::microseconds startedAt{0};   // the engine's clock when the incoming deck was started
    bool caughtUp = false;                    // ready only after the beat: started by the outgoing phase
    double outgoingBpm = 0.0;                 // the tempos read where the tracks meet; 0 without a reading
    double incomingBpm = 0.0;
    bool loop = false;          // a loop's jump back into its own track
    double practiceTempo = 1.0; // the factor both decks played at
};

// The playback engine: two decks, the published state, playlist navigation and beat-synced transitions.
class AudioEngine : public QObject {
    Q_OBJECT
public:
    using Duration = std::chrono::microseconds;
    using PlayerFactory = std::function<std::unique_ptr<AudioPlayer>()>;

    // The program's engine: two mpv players and the system clock.
    AudioEngine();
    // Injected players and time (tests, tools). `time` must outlive the engine.
    AudioEngine(PlayerFactory makePlayer, TimeSource& time);
    ~AudioEngine() override;

    const EngineSnapshot& snapshot() const { return m_snapshot; }

    QCoro::Task<> play();
    QCoro::Task<> pause();
    QCoro::Task<> seek(Duration position);

    // Loads the list with `current` as the current track, loaded paused; -1 selects nothing.
    QCoro::Task<> loadPlaylist(QList<Track> tracks, int current = 0);
    void updatePlaylist(QList<Track> tracks);
    QCoro::Task<> playAtIndex(int index);
    void setOrder(PlaybackOrder order);
    void setRepeatMode(RepeatMode mode);
    QCoro::Task<> skipNext();
    QCoro::Task<> skipPrevious();
    // A skip to `index` with a beat-synced fade from whatever the active deck plays: next and previous
    // while a track removed from the list still sounds (skipNext and skipPrevious ignore that case).
    QCoro::Task<> skipTo(int index, bool forward);

    // Read when a transition fires; a new value applies from the next transition on.
    double crossfadeBeats = 4.0;
    bool tempoMatchEnabled = true;
    EntryPoint entryPoint = EntryPoint::bestMatch;
    // Where the next track will enter (seconds into its file) at the automatic transition planned now, and
    // its list position; none when nothing follows.
    struct NextEntry {
        int index = -1;
        double seconds = 0.0;  // where the next track enters
        double leavesAt = 0.0; // the beat of the current track its fade starts on
    };
    std::optional<NextEntry> nextEntry() const;
    // The user's volume, 0..1, over both decks' gains; applies at once, during a fade too.
    double masterVolume() const { return m_masterVolume.volume(); }
    void setMasterVolume(double volume) { m_masterVolume.setVolume(volume); }
    // The track the active deck holds: the current track, or one that was removed while it kept sounding.
    const std::optional<Track>& activeTrack() const { return m_activeDeck->loadedTrack; }
    // The practice tempo, a factor on both decks' speeds over the transitions' tempo match; while it is
    // not 1 the decks keep their pitch. Applies at once.
    void setPracticeTempo(double factor);
    double practiceTempo() const { return m_practiceTempo; }
    // A loop over the active track, in its seconds, both ends on beats: at its end's beat the track goes on
    // from its start's, the way a transition starts on a beat, and no transition to another track starts
    // while it runs. None plays on. Another track starting ends it.
    struct LoopSpan {
        double start = 0.0;
        double end = 0.0;
        bool operator==(const LoopSpan&) const = default;
    };
    void setLoop(std::optional<LoopSpan> loop);
    const std::optional<LoopSpan>& loop() const { return m_loop; }
    // The click on the drum's beats, mixed into each deck with its own track, so that it follows practice
    // tempo, loops, seeks and transitions. Switched on while a track plays, that track is cued again with its
    // click (a gap of a few tens of milliseconds); the volume and every-other apply at once.
    struct ClickSettings {
        bool enabled = false;
        int every = 1; // 1: every beat; 2: every other, from the track's first beat
        double volume = 0.5;
        bool operator==(const ClickSettings&) const = default;
    };
    void setClick(ClickSettings click);
    const ClickSettings& click() const { return m_click; }
    // The click file for a track, none without one (no beats, or a file that cannot be decoded). Unset, the
    // decks play no click.
    using ClickFinder = DeckLoader::ClickFinder;
    ClickFinder clickFinder;
    // Click files rendered on a worker from the track's refined beats, cached in `cacheDir`.
    static ClickFinder renderedClickFinder(QString cacheDir);

    // Clicks counted in, at the heard tempo, before play() starts the track (0 for none): the first click
    // higher, and the track started so that its next beat falls where the click after the last would. With
    // a loop set, the count-in leads into the loop's start. Pause, a skip or a seek stops it.
    int countInClicks = 0;
    // Where the count-in's sound is written.
    QString countInFolder;

    // Measurement anchor only (bench/beat_offset.sh): fire at the poll tick that reaches the scheduled time
    // and start the incoming deck at once, without waiting for the beat.
    bool startOnPollTick = false;

    // Finds the drum onset near a beat of a file (seconds in, seconds out, none to keep the beat). The
    // program's engine decodes the audio around it; unset, the engine aims at the grid's beats.
    using OnsetFinder = BeatStarter::OnsetFinder;
    OnsetFinder onsetFinder;
    // The onsets found in the audio, decoded around each beat on a worker and cached per file and beat.
    static OnsetFinder audioOnsetFinder();

    // Players over libmpv; an empty output name is the system's default output, "null" plays to nowhere.
    static PlayerFactory mpvPlayerFactory(const QString& audioOutput = {});

signals:
    // The snapshot channel: every published snapshot, in order, delivered later on the event loop
    // (never from inside the publishing call).
    void snapshotPublished(const parvolane::EngineSnapshot& snapshot);
    // A transition's incoming deck has started (delivered later on the event loop).
    void transitionStarted(const parvolane::TransitionInfo& info);
    // A track could not be loaded and is passed over; the text names its file. Once per track.
    void trackUnavailable(const QString& message);
    // The loop went back to its start (delivered later on the event loop).
    void loopRepeated();
    // A count-in's clicks still to come, the one sounding included; 0 when it ends or is stopped.
    void countInChanged(int remaining);

private:
    friend struct AudioEngineProbe; // the engine tests' window onto the private steps

    using Pending = PendingTransition;
    using Arrival = BeatStarter::Arrival;
    // What preparing a transition settled: the stages after it only carry it out.
    struct Plan {
        PendingKind kind = PendingKind::next;
        bool loop = false;
        Track incomingTrack;
        std::optional<Track> outgoingTrack;
        Deck* outgoing = nullptr;
        Deck* incoming = nullptr;
        BeatGridPtr outgoingGrid;
        BeatGridPtr incomingGrid;
        double beatSeconds = 0.0; // the outgoing time the incoming start is aimed at
        bool onBeat = false;
        double start = 0.0; // incoming start point
        double incomingAt = 0.0;
        double ratio = 1.0;
        double tempo = 1.0; // the outgoing deck's speed in the fade: the practice tempo or a held ramp's
        double fade = 0.0;
        double incomingEnd = std::numeric_limits<double>::infinity(); // where the incoming track's sound ends
        double outgoingAtStart = 0.0;
        double plannedBeat = 0.0; // beatSeconds before the onset refinement
        BeatStarter::Cue cue;
        BeatStarter::Started started;
    };

    void emitSnapshot(const EngineSnapshot::Changes& changes);
    void subscribeActiveDeck();
    void onPositionTick(Duration position);
    void onActiveStateChanged(ProcessingState state);
    void scheduleAutomatic(double p, double d);
    double currentPositionSeconds(const Deck& deck) const;
    // How long a track plays: the reported length, or the track's decoded one where the file's header claims
    // more (a cut-short file ends where its audio does, and its transition must come before that).
    static double playableSeconds(const Track& track, double reportedSeconds);
    Duration playableLength(const Deck& deck) const;

    // What a transition of this kind goes to.
    std::optional<int> targetFor(PendingKind kind, bool loop = false);
    void markUnavailable(const Track& track, const std::exception_ptr& error);
    void startPreloadStandby();

    void requestTransition(PendingKind kind, std::optional<int> target = std::nullopt);
    void maybeFirePending(double positionSeconds);
    double fadeDurationFor(const BeatGridPtr& grid) const;
    void previewEntry(int target, double outgoingBeat);
    QCoro::Task<> executeCrossfade(Pending fired, double firedAtSeconds);
    QCoro::Task<> runTransition(Pending fired, double firedAtSeconds, const Lifetime::Token& token);
    QCoro::Task<std::optional<Plan>> prepareIncoming(PendingKind kind, std::optional<int> target,
                                                     const Lifetime::Token& token, bool loop = false);
    void choosePlacement(Plan& plan, const Pending& fired);
    QCoro::Task<> aimAtOnsets(Plan& plan, const Lifetime::Token& token);
    QCoro::Task<Arrival> startOnBeat(Plan& plan, const Pending& fired, const Lifetime::Token& token);
    void keepStartInStep(const Plan& plan, Lifetime::Token token);
    void recoverFromFailedFade(const Plan& plan);
    QCoro::Task<> handOver(const Plan& plan, const Lifetime::Token& token);
    QCoro::Task<> continueAfterEnd(PendingKind kind);
    void abandonTransition();
    void followQueuedSkip();
    // Jumps back at once when a new loop's end lies less than half a beat behind the position.
    void jumpIfJustPassed();

    TimeSource& m_time;
    PlayerFactory m_makePlayer;  // for the count-in's player
    MasterVolume m_masterVolume; // before the decks: their players refer to it
    Deck m_deckA;
    Deck m_deckB;
    Crossfader m_crossfader;
    BeatStarter m_starter;
    PreparationTimes m_preparing; // the leads grow on a busy machine
    Lifetime m_lifetime;          // voided by a start that abandons the transition, and by the engine's end
    DeckLoader m_loader;
    Deck* m_activeDeck;
    Deck* m_standbyDeck;
    QMetaObject::Connection m_stateListener;
    std::unique_ptr<TimerHandle> m_positionListener;
    PlaylistNavigator m_navigator;
    EngineSnapshot m_snapshot;
    StandbyDeck m_standby;
    TransitionState m_transition; // the one state of the next transition
    // The entry shown for the next track, and what it was worked out from (it is worked out again only when
    // that changes).
    struct EntryPreview {
        QString trackId;
        QString outgoingId;
        double outgoingBeat = 0.0;
        EntryPoint entryPoint = EntryPoint::bestMatch;
        double fade = 0.0;
        double length = 0.0;
        NextEntry entry;
    };
    std::optional<EntryPreview> m_entryPreview;
    double m_practiceTempo = 1.0;
    std::optional<LoopSpan> m_loop;
    ClickSettings m_click;
    void applyClickMix();
    QCoro::Task<> attachClick();
    // Counts in and starts the active deck; false when there is nothing to count from (no beats).
    QCoro::Task<bool> playAfterCountIn();
    void cancelCountIn();
    std::unique_ptr<AudioPlayer> m_countInPlayer; // made at the first count-in
    unsigned m_countInSerial = 0;
    bool m_countingIn = false;
    bool m_reloadingForClick = false; // the playing deck is loaded again with its click, then put back
    Wakeup m_clickReloaded;           // notified when that reload ends
    // Sets m_reloadingForClick until the guard goes, on every path out, and then wakes who waits for it.
    using ReloadGuard = QScopeGuard<std::function<void()>>;
    ReloadGuard reloadForClick(const Lifetime::Token& token);
};

} // namespace parvolane
