#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QCoroTask>
#include <QString>

#include "models/track.h"
#include "platform/audio_player.h"
#include "playback/lifetime.h"
#include "playback/wakeup.h"

namespace parvolane {

// One player and the track it holds.
struct Deck {
    std::unique_ptr<AudioPlayer> player;
    std::optional<Track> loadedTrack;
    // Loads started and settled: a newer load supersedes an older one, which then sets nothing.
    unsigned loadsStarted = 0;
    unsigned loadsSettled = 0;
    unsigned stops = 0;
    QString clickPath;       // the click loaded with the track, empty for none
    bool clickAsked = false; // the track was loaded with the click on (it may have none)
    bool loading() const { return loadsStarted != loadsSettled; }
};

// A load that a newer load or a stop of its deck cut short: no fault of its track.
class LoadCutShort : public std::runtime_error {
public:
    LoadCutShort() : std::runtime_error("Loading was cut short by another load") {}
};

// Loads tracks into decks, each with its click while the click is on. Loads into one deck overlap: the newest
// owns the deck, and a stop of the deck cuts every load under way short.
class DeckLoader {
public:
    // The click file for a track, none without one.
    using ClickFinder = std::function<QCoro::Task<std::optional<QString>>(Track track)>;
    // The finder loads use as they go: none while the click is off. Read at every load.
    using ClickSource = std::function<const ClickFinder*()>;

    // The decks belong to what `lifetime` stands for; the loader must not outlive it.
    DeckLoader(const Lifetime& lifetime, ClickSource clicks)
        : m_lifetime(lifetime), m_clicks(std::move(clicks)) {}

    // Loads `track` into `deck`. Fails with the player's failure when the track cannot be loaded, and with
    // LoadCutShort when a stop of the deck, a newer load failing it, or the decks' owner going ended it; ends
    // quietly, setting nothing, when a newer load owns the deck.
    QCoro::Task<> load(Deck& deck, Track track);
    // The deck's player stopped and emptied; its next file plays at `tempo` (mpv keeps a speed across files).
    static void stop(Deck& deck, double tempo);
    // Completes the next time a deck's loads settle (see Deck::loading), or when the loader goes.
    QCoro::Task<> settled() { return m_settled.next(); }

private:
    void settle(Deck& deck, unsigned serial);

    const Lifetime& m_lifetime;
    ClickSource m_clicks;
    Wakeup m_settled;
};

} // namespace parvolane
