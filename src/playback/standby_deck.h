#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "playback/deck_loader.h"
#include "playback/engine_snapshot.h"
#include "playback/lifetime.h"
#include "playback/playlist_navigator.h"
#include "playback/transition_state.h"

namespace parvolane {

// The standby deck made ready for the next transition: the track that follows preloaded and silent, a track
// that cannot be loaded passed over for the one after it, and whether the deck is ready for a transition.
class StandbyDeck {
public:
    // What the preparation asks of the engine as it goes: the decks swap at each transition, and the
    // playlist, its rules and the loop can change while a load waits.
    struct Engine {
        std::function<Deck*()> deck;   // the standby deck now
        std::function<bool()> busy;    // a transition owns the standby deck and prepares it itself
        std::function<bool()> looping; // a loop is set: its own track follows, and is not passed over
        // A track could not be loaded (told once per track).
        std::function<void(const Track&, const std::exception_ptr&)> unavailable;
    };

    // The loader's decks, the navigator and the snapshot are the engine's; `lifetime` is the engine's too.
    StandbyDeck(const Lifetime& lifetime, DeckLoader& loader, PlaylistNavigator& navigator,
                const EngineSnapshot& snapshot, Engine engine)
        : m_lifetime(lifetime), m_loader(loader), m_navigator(navigator), m_snapshot(snapshot),
          m_engine(std::move(engine)) {}

    // What the standby deck should hold: the next track, or the current one while a loop is set.
    std::optional<int> target();
    // Whether the standby deck holds `target`, loaded, for a transition of this kind. Going back takes a deck
    // that the last preparation left ready: otherwise it may still hold the track that played before, as it
    // was left.
    bool holds(std::optional<int> target, PendingKind kind) const;
    // The last preparation found a track to preload.
    bool ready() const { return m_ready; }

    // Loads the target into the standby deck, silent; a track that fails is named and the next one tried.
    // Nothing while a transition owns the deck; a newer load or a stop of the deck takes over from it.
    QCoro::Task<> prepare();

private:
    const Lifetime& m_lifetime;
    DeckLoader& m_loader;
    PlaylistNavigator& m_navigator;
    const EngineSnapshot& m_snapshot;
    Engine m_engine;
    bool m_ready = false;
};

} // namespace parvolane
