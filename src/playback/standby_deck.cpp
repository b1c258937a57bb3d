#include "playback/standby_deck.h"

namespace parvolane {

std::optional<int> StandbyDeck::target() {
    // A loop goes back into its own track: the standby deck holds it, cued at the loop's start.
    if (m_engine.looping())
        return m_snapshot.currentTrack() ? std::optional(m_snapshot.currentIndex) : std::nullopt;
    return m_navigator.next(m_snapshot);
}

bool StandbyDeck::holds(std::optional<int> target, PendingKind kind) const {
    if (!target || *target < 0 || *target >= m_snapshot.playlist.size()) return false;
    const Deck& standby = *m_engine.deck();
    return standby.loadedTrack && standby.loadedTrack->id == m_snapshot.playlist[*target].id &&
           !standby.loading() && !(kind == PendingKind::previous && !m_ready);
}

QCoro::Task<> StandbyDeck::prepare() {
    // A running transition owns the standby deck and preloads when it ends.
    if (m_engine.busy()) co_return;
    auto next = target();
    Deck* deck = m_engine.deck();
    const auto token = m_lifetime.token();
    for (;;) {
        if (!next) {
            m_ready = false;
            co_return;
        }
        if (*next < 0 || *next >= m_snapshot.playlist.size()) co_return;
        const Track track = m_snapshot.playlist[*next];
        try {
            co_await m_loader.load(*deck, track);
            m_navigator.markAvailable(track);
            break;
        } catch (const LoadCutShort&) {
            co_return; // the newer load or the stop owns the deck now
        } catch (...) {
            if (!token.engineAlive()) co_return;
            if (deck != m_engine.deck() || m_engine.busy()) co_return;
            // Told once, then passed over for the one after it.
            m_engine.unavailable(track, std::current_exception());
            if (m_engine.looping()) co_return;
        }
        next = m_navigator.next(m_snapshot);
    }
    if (deck != m_engine.deck() || deck->loading()) co_return; // taken over by a transition meanwhile
    deck->player->setVolume(0.0);
    m_ready = true;
}

} // namespace parvolane
