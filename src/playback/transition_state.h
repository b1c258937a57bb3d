#pragma once

#include <optional>
#include <utility>

namespace parvolane {

enum class PendingKind { next, previous };

// A transition decided and waiting for its time.
struct PendingTransition {
    PendingKind kind;
    double atSeconds;
    bool onBeat;                              // atSeconds is a beat of the outgoing track's reliable grid
    bool automatic;                           // planned for the end of the track, not asked for
    double prepareAt;                         // the outgoing position at which preparing begins
    std::optional<int> target = std::nullopt; // set by skipTo, else the navigator decides
    bool loop = false;                        // the jump back to the loop's start
};

// planned: a transition waits for its time; preparing: the incoming deck is loaded, placed and cued;
// waitingForBeat: only its start remains; fading: both decks sound; tail: the outgoing deck is let go.
enum class TransitionPhase { idle, planned, preparing, waitingForBeat, fading, tail };

// The one state of the engine's next transition: its phase and what the phase needs: the transition planned,
// a skip asked for while another one runs, and which transition holds the phases from preparing on.
class TransitionState {
public:
    TransitionPhase phase() const { return m_phase; }
    const std::optional<PendingTransition>& pending() const { return m_pending; }
    // From preparing on: one transition at a time.
    bool running() const { return m_phase >= TransitionPhase::preparing; }
    bool fading() const { return m_phase == TransitionPhase::fading || m_phase == TransitionPhase::tail; }
    // Counts the transitions begun: a transition that sees another count was followed by a newer one.
    unsigned serial() const { return m_serial; }

    // Planned again while one runs: it waits for that one to end.
    void plan(PendingTransition pending) {
        m_pending = pending;
        if (!running()) m_phase = TransitionPhase::planned;
    }
    void unplan() {
        m_pending.reset();
        if (!running()) m_phase = TransitionPhase::idle;
    }
    // The planned transition is under way: preparing.
    void begin() {
        m_pending.reset();
        m_phase = TransitionPhase::preparing;
        ++m_serial;
    }
    // On from preparing: waitingForBeat, fading, tail.
    void advance(TransitionPhase phase) { m_phase = phase; }
    // Back to planned or idle once a transition is over.
    void settle() { m_phase = m_pending ? TransitionPhase::planned : TransitionPhase::idle; }
    // Nothing planned, queued or running (a start that abandons the transition).
    void reset() {
        m_pending.reset();
        m_queuedSkip.reset();
        m_phase = TransitionPhase::idle;
    }
    // A skip asked for while a transition is prepared follows once it has ended.
    void queueSkip(PendingKind kind) { m_queuedSkip = kind; }
    std::optional<PendingKind> takeQueuedSkip() { return std::exchange(m_queuedSkip, std::nullopt); }

private:
    TransitionPhase m_phase = TransitionPhase::idle;
    std::optional<PendingTransition> m_pending;
    std::optional<PendingKind> m_queuedSkip;
    unsigned m_serial = 0;
};

} // namespace parvolane
