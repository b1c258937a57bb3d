#include "playback/deck_loader.h"

#include <utility>

namespace parvolane {

QCoro::Task<> DeckLoader::load(Deck& deck, Track track) {
    const unsigned serial = ++deck.loadsStarted;
    const unsigned stops = deck.stops;
    const auto token = m_lifetime.token();
    QString click;
    if (const ClickFinder* finder = m_clicks()) {
        auto found = (*finder)(track);
        click = (co_await std::move(found)).value_or(QString());
        if (!token.engineAlive()) throw LoadCutShort();
        if (serial != deck.loadsStarted) co_return; // a newer load owns the deck now
        if (stops != deck.stops) {
            settle(deck, serial);
            throw LoadCutShort();
        }
    }
    deck.player->setClickTrack(click);
    deck.clickPath = click;
    deck.clickAsked = m_clicks() != nullptr;
    try {
        co_await deck.player->load(track.filePath);
    } catch (...) {
        if (!token.engineAlive()) throw; // the engine and its decks are gone
        if (serial == deck.loadsStarted) settle(deck, serial);
        if (serial != deck.loadsStarted || stops != deck.stops) throw LoadCutShort();
        throw;
    }
    // A newer load into the same player owns the deck now.
    if (serial != deck.loadsStarted) co_return;
    deck.loadedTrack = std::move(track);
    settle(deck, serial);
}

void DeckLoader::settle(Deck& deck, unsigned serial) {
    deck.loadsSettled = serial;
    m_settled.notify();
}

void DeckLoader::stop(Deck& deck, double tempo) {
    ++deck.stops;
    deck.player->stop();
    // A stopped player no longer holds its file, and the next file it gets plays at its own tempo: mpv
    // keeps a speed across files.
    deck.loadedTrack.reset();
    deck.player->setSpeed(tempo);
}

} // namespace parvolane
