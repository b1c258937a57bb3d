#pragma once

#include <optional>
#include <random>
#include <set>
#include <vector>

#include <QString>

#include "playback/engine_snapshot.h"

namespace parvolane {

// Which track follows and which one came before, by the order and repeat rules of a snapshot: the history of
// played indices, the tracks whose file failed to load, and the random draw. No players, no time.
class PlaylistNavigator {
public:
    explicit PlaylistNavigator(unsigned seed = std::random_device{}());

    // What follows the current track by the rules, passing over unavailable tracks. In random order the
    // track is drawn once and kept until the order or the current track changes, or it leaves the playlist:
    // the track the standby deck preloads is the one the transition takes.
    std::optional<int> next(const EngineSnapshot& s);
    // What follows `index` by the rules alone (a random order draws anew).
    std::optional<int> after(const EngineSnapshot& s, int index);
    std::optional<int> previous(const EngineSnapshot& s) const;

    // An explicit start: the history is that index alone, or empty.
    void restart(std::optional<int> index);
    // A transition reached `index` (-1: a track no longer in the playlist).
    void advance(int index);
    // The order changed: the next random track is drawn anew.
    void forgetDraw() { m_draw.reset(); }
    std::vector<int>& history() { return m_history; }

    bool isUnavailable(const Track& track) const { return m_unavailable.count(track.id) != 0; }
    // True the first time a track is marked.
    bool markUnavailable(const Track& track) { return m_unavailable.insert(track.id).second; }
    void markAvailable(const Track& track) { m_unavailable.erase(track.id); }

private:
    std::optional<int> playableFrom(const EngineSnapshot& s, std::optional<int> candidate);

    std::mt19937 m_random;
    std::vector<int> m_history;
    std::set<QString> m_unavailable; // ids of tracks whose file failed to load
    // The kept draw: the track drawn, for which current track, order and start.
    struct Draw {
        QString trackId;
        QString currentId;
        unsigned moves = 0;
    };
    std::optional<Draw> m_draw;
    unsigned m_moves = 0; // every start and every transition
};

} // namespace parvolane
