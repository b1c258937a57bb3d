// The navigator alone: the random draw kept until the order, the current track or the playlist's tracks
// change.
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "playback/playlist_navigator.h"

namespace parvolane {
namespace {

EngineSnapshot randomOver(int tracks, int current) {
    EngineSnapshot s;
    for (int i = 0; i < tracks; ++i) {
        Track t;
        t.id = QString::number(i);
        s.playlist.push_back(t);
    }
    s.currentIndex = current;
    s.order = PlaybackOrder::random;
    return s;
}

TEST(PlaylistNavigatorTest, TheRandomDrawIsKeptUntilWhatItFollowsChanges) {
    PlaylistNavigator navigator(7);
    EngineSnapshot s = randomOver(50, 3);
    navigator.restart(3);
    const auto drawn = navigator.next(s);
    ASSERT_TRUE(drawn);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(navigator.next(s), drawn);
    // The playlist reordered: the same track, at its new place.
    EngineSnapshot moved = s;
    moved.playlist.move(*drawn, 0);
    if (*drawn > s.currentIndex) moved.currentIndex = s.currentIndex + 1;
    if (*drawn == s.currentIndex) moved.currentIndex = 0;
    EXPECT_EQ(moved.playlist[*navigator.next(moved)].id, s.playlist[*drawn].id);

    // Drawn anew (50 tracks: a new draw repeats the old one once in 50) when the drawn track leaves the
    // playlist, cannot be loaded, the order changes, or a transition or a start moves on.
    const auto differs = [&](const std::function<void()>& change) {
        int changed = 0;
        for (int round = 0; round < 10; ++round) {
            const auto before = navigator.next(s);
            change();
            const auto after = navigator.next(s);
            changed += before != after ? 1 : 0;
            navigator.forgetDraw();
            for (const auto& t : s.playlist)
                navigator.markAvailable(t);
        }
        return changed;
    };
    EXPECT_GE(differs([&]() { navigator.markUnavailable(s.playlist[*navigator.next(s)]); }), 10);
    EXPECT_GE(differs([&]() { navigator.forgetDraw(); }), 8);
    EXPECT_GE(differs([&]() { navigator.advance(s.currentIndex); }), 8);
    EXPECT_GE(differs([&]() { navigator.restart(s.currentIndex); }), 8);
    EXPECT_GE(differs([&]() { s.currentIndex = (s.currentIndex + 1) % 50; }), 8);
    const auto before = navigator.next(s);
    EngineSnapshot without = s;
    without.playlist.removeAt(*before);
    if (*before < without.currentIndex) --without.currentIndex;
    const auto after = navigator.next(without);
    ASSERT_TRUE(after);
    EXPECT_NE(without.playlist[*after].id, s.playlist[*before].id);

    // Over many moves every track comes up, the current one included.
    EngineSnapshot three = randomOver(3, 1);
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        seen.insert(*navigator.next(three));
        navigator.advance(1);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
}

} // namespace
} // namespace parvolane
