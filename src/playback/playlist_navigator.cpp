/*
 * Works out which playlist index plays next and which came before, from a snapshot's order and
 * repeat rules. In random order next() keeps its draw, tied to the current track's id and the move
 * counter, so repeated calls agree until restart() or advance() bumps that counter or forgetDraw()
 * clears it. after() applies the rules for a single step and playableFrom() repeats it past
 * unavailable tracks. previous() reads the history that restart() and advance() build.
 */
#include "playback/playlist_navigator.h"

namespace parvolane {

namespace {
int indexOfTrack(const QList<Track>& tracks, const QString& id) {
    for (int i = 0; i < tracks.size(); ++i)
        if (tracks[i].id == id) return i;
    return -1;
}
} // namespace

PlaylistNavigator::PlaylistNavigator(unsigned seed) : m_random(seed) {}

std::optional<int> PlaylistNavigator::next(const EngineSnapshot& s) {
    // With repeat one there is nothing to draw, even in random order: the current index follows
    // itself.
    const bool drawing = s.order == PlaybackOrder::random && s.repeatMode != RepeatMode::one;
    if (!drawing) return playableFrom(s, after(s, s.currentIndex));
    const auto current = s.currentTrack();
    const QString currentId = current ? current->id : QString();
    // The kept draw is reused only if its track is still in the playlist and available; otherwise
    // a new one is drawn.
    if (m_draw && m_draw->currentId == currentId && m_draw->moves == m_moves) {
        const int kept = indexOfTrack(s.playlist, m_draw->trackId);
        if (kept >= 0 && !isUnavailable(s.playlist[kept])) return kept;
    }
    const auto drawn = playableFrom(s, after(s, s.currentIndex));
    m_draw.reset();
    // Only an index inside the playlist is kept, so none or an out-of-range result leaves no draw.
    if (drawn && *drawn >= 0 && *drawn < s.playlist.size())
        m_draw = Draw{s.playlist[*drawn].id, currentId, m_moves};
    return drawn;
}

std::optional<int> PlaylistNavigator::after(const EngineSnapshot& s, int index) {
    const int length = static_cast<int>(s.playlist.size());
    if (length == 0) return std::nullopt;
    if (s.repeatMode == RepeatMode::one) return index;
    // The draw may land on the current index itself.
    if (s.order == PlaybackOrder::random) return std::uniform_int_distribution<int>(0, length - 1)(m_random);
    const int next = index + 1;
    if (next < length) return next;
    if (s.repeatMode == RepeatMode::all) return 0;
    return std::nullopt;
}

std::optional<int> PlaylistNavigator::playableFrom(const EngineSnapshot& s, std::optional<int> candidate) {
    const int length = static_cast<int>(s.playlist.size());
    // Each step moves on by the same rules; a whole round of failed tracks leaves nothing to play.
    for (int step = 0; step <= length && candidate; ++step) {
        // An index outside the playlist is passed back unchecked; the loop bound allows one full
        // round plus the first candidate.
        if (*candidate < 0 || *candidate >= length) return candidate;
        if (!isUnavailable(s.playlist[*candidate])) return candidate;
        // With repeat one, after() would only return the same failed track again.
        if (s.repeatMode == RepeatMode::one) return std::nullopt;
        candidate = after(s, *candidate);
    }
    return std::nullopt;
}

std::optional<int> PlaylistNavigator::previous(const EngineSnapshot& s) const {
    // The entry before the last one reached, e.g. history {3, 7} gives 3.
    if (m_history.size() >= 2) return m_history[m_history.size() - 2];
    if (s.order == PlaybackOrder::sequential && s.currentIndex > 0) return s.currentIndex - 1;
    // With no history and nothing before, going back replays the current track.
    if (s.currentIndex >= 0) return s.currentIndex;
    return std::nullopt;
}

void PlaylistNavigator::restart(std::optional<int> index) {
    ++m_moves;
    m_history.clear();
    if (index) m_history.push_back(*index);
}

void PlaylistNavigator::advance(int index) {
    ++m_moves;
    // A track gone from the playlist still counts as a move, so a kept draw is dropped, but adds
    // no history.
    if (index >= 0) m_history.push_back(index);
}

} // namespace parvolane
