#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "playback/audio_engine.h"
#include "playback/transition_planner.h"
#include "support/test_player.h"
#include "support/virtual_time.h"

namespace parvolane {

// The tests' window onto the engine's private steps.
struct AudioEngineProbe {
    static std::optional<int> peekNext(AudioEngine& e) { return e.m_navigator.next(e.m_snapshot); }
    static std::optional<int> peekPrevious(AudioEngine& e) { return e.m_navigator.previous(e.m_snapshot); }
    static std::vector<int>& history(AudioEngine& e) { return e.m_navigator.history(); }
    static bool standbyReady(AudioEngine& e) { return e.m_standby.ready(); }
    static bool transitionRunning(AudioEngine& e) { return e.m_transition.running(); }
    static int phase(AudioEngine& e) { return static_cast<int>(e.m_transition.phase()); }
    static std::optional<double> pendingAt(AudioEngine& e) {
        return e.m_transition.pending() ? std::optional<double>(e.m_transition.pending()->atSeconds)
                                        : std::nullopt;
    }
    static bool skipPending(AudioEngine& e) {
        return e.m_transition.pending() && !e.m_transition.pending()->automatic;
    }
    static std::optional<double> preparingAt(AudioEngine& e) {
        return e.m_transition.pending() ? std::optional<double>(e.m_transition.pending()->prepareAt)
                                        : std::nullopt;
    }
    static double fadeDurationFor(AudioEngine& e, const BeatGridPtr& grid) { return e.fadeDurationFor(grid); }
    static double resolveIncomingStart(const BeatGridPtr& in, const BeatGridPtr& out, bool same, double at,
                                       double latest = std::numeric_limits<double>::infinity()) {
        return transition_planner::incomingStart(in, out, same, at, latest);
    }
    static void publish(AudioEngine& e, const EngineSnapshot::Changes& changes) { e.emitSnapshot(changes); }
    // The decks' players are made in deck order: A first, then B.
    static bool activeIsA(AudioEngine& e) { return e.m_activeDeck == &e.m_deckA; }
    static std::optional<Track> standbyTrack(AudioEngine& e) { return e.m_standbyDeck->loadedTrack; }
    static std::optional<Track> activeTrack(AudioEngine& e) { return e.m_activeDeck->loadedTrack; }
};

namespace test {

// A player's position or length in seconds.
inline double seconds(AudioPlayer::Duration d) {
    return static_cast<double>(d.count()) / 1e6;
}

// A grid with a beat every 60/bpm seconds from `first`, and an onset envelope at 48 kHz hops when asked.
BeatGridPtr regularGrid(double bpm, int beats, double first = 0.0, double confidence = 0.9,
                        bool envelope = true);
Track makeTrack(const QString& id, BeatGridPtr grid = nullptr);

class EngineTest : public ::testing::Test {
protected:
    EngineTest();
    ~EngineTest() override;

    TestPlayer& playerA() { return *m_players.at(0); }
    TestPlayer& playerB() { return *m_players.at(1); }
    TestPlayer& active() { return AudioEngineProbe::activeIsA(*engine) ? playerA() : playerB(); }
    TestPlayer& standby() { return AudioEngineProbe::activeIsA(*engine) ? playerB() : playerA(); }

    // Runs an engine operation to its end on virtual time; rethrows its failure.
    void run(QCoro::Task<> task);
    void advance(std::chrono::microseconds span) { time.advance(span); }
    // Loads the playlist, then seeks the first track to `from` seconds and plays it.
    void startPlaying(const QList<Track>& tracks, double fromSeconds = 0.0);
    // Runs until the engine publishes the end of a transition (or `limit` passes).
    bool runUntilTransitionEnds(std::chrono::microseconds limit = std::chrono::seconds(30));
    // Plays a track on `outgoing` and asks for the next one, on `incoming`: not the preloaded track, and
    // taking `loadDelay` to load, so that it is ready only after the beat. lateStart gets both decks'
    // positions when the incoming deck starts.
    void skipToALateLoadingTrack(const BeatGridPtr& outgoing, const BeatGridPtr& incoming,
                                 std::chrono::milliseconds loadDelay);
    struct LateStart {
        double outgoingAtPlay = -1.0;
        double incomingAtPlay = -1.0;
    } lateStart;

    VirtualTime time;
    std::vector<TestPlayer*> m_players;
    std::unique_ptr<AudioEngine> engine;
    std::vector<EngineSnapshot> published;
    std::vector<TransitionInfo> transitions;
};

} // namespace test
} // namespace parvolane
