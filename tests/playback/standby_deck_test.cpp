// The standby deck's preparation on test players: the next track preloaded silent, failing tracks passed
// over, loads cut short, and preloads that a change of the playlist or a transition overtook.
#include <algorithm>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playback/standby_deck.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

class StandbyDeckTest : public ::testing::Test {
protected:
    StandbyDeckTest() {
        active.player = std::make_unique<TestPlayer>(time, 0);
        standby.player = std::make_unique<TestPlayer>(time, 1);
        snapshot = snapshot.copyWith(
            {.playlist = QList<Track>{makeTrack("a"), makeTrack("b"), makeTrack("c")}, .currentIndex = 0});
        navigator.restart(0);
    }
    // The loads still waiting end while the decks stand.
    ~StandbyDeckTest() override { time.stop(); }

    TestPlayer& player(Deck& deck) { return static_cast<TestPlayer&>(*deck.player); }
    std::optional<QString> held() {
        return standby.loadedTrack ? std::optional(standby.loadedTrack->id) : std::nullopt;
    }
    void prepare() { ASSERT_FALSE(runOn(time, preparation.prepare())); }
    void setPlaylist(QList<Track> tracks) { snapshot = snapshot.copyWith({.playlist = std::move(tracks)}); }

    VirtualTime time;
    Lifetime lifetime;
    DeckLoader loader{lifetime, []() { return nullptr; }};
    Deck active;
    Deck standby;
    Deck* standbyNow = &standby;
    bool busy = false;
    bool looping = false;
    std::vector<QString> unavailable;
    EngineSnapshot snapshot;
    PlaylistNavigator navigator{1};
    StandbyDeck preparation{lifetime,
                            loader,
                            navigator,
                            snapshot,
                            {.deck = [this]() { return standbyNow; },
                             .busy = [this]() { return busy; },
                             .looping = [this]() { return looping; },
                             .unavailable =
                                 [this](const Track& track, const std::exception_ptr&) {
                                     navigator.markUnavailable(track);
                                     unavailable.push_back(track.id);
                                 }}};
};

TEST_F(StandbyDeckTest, PreloadsTheNextTrackSilentAndOnlyAReadyDeckServesGoingBack) {
    prepare();
    EXPECT_EQ(held(), "b");
    EXPECT_EQ(player(standby).volume(), 0.0);
    EXPECT_TRUE(preparation.ready());
    EXPECT_TRUE(preparation.holds(1, PendingKind::next));
    EXPECT_TRUE(preparation.holds(1, PendingKind::previous));
    EXPECT_FALSE(preparation.holds(2, PendingKind::next));
    EXPECT_FALSE(preparation.holds(std::nullopt, PendingKind::next));

    // At the end of the list nothing follows: the deck keeps what it held, but going back to that track
    // cannot take it as it was left.
    snapshot = snapshot.copyWith({.currentIndex = 2});
    prepare();
    EXPECT_FALSE(preparation.target());
    EXPECT_FALSE(preparation.ready());
    EXPECT_EQ(held(), "b");
    EXPECT_TRUE(preparation.holds(1, PendingKind::next));
    EXPECT_FALSE(preparation.holds(1, PendingKind::previous));

    // A loop's own track is what follows.
    looping = true;
    EXPECT_EQ(preparation.target(), 2);
    prepare();
    EXPECT_EQ(held(), "c");
    EXPECT_TRUE(preparation.ready());
}

TEST_F(StandbyDeckTest, AFailingTrackIsNamedAndPassedOverExceptALoopsOwn) {
    player(standby).failingPaths = {"/music/b.wav"};
    prepare();
    EXPECT_EQ(held(), "c");
    EXPECT_TRUE(preparation.ready());
    EXPECT_EQ(unavailable, std::vector<QString>{"b"});
    // It is passed over from then on, without being tried again.
    const auto triesOfB = [&]() {
        return std::count_if(player(standby).calls.begin(), player(standby).calls.end(),
                             [](const TestPlayer::Call& c) { return c.path == "/music/b.wav"; });
    };
    const auto tried = triesOfB();
    prepare();
    EXPECT_EQ(triesOfB(), tried);
    EXPECT_EQ(held(), "c");
    EXPECT_EQ(unavailable.size(), 1u);

    // A loop on a track that fails tries nothing else.
    player(standby).failingPaths = {"/music/a.wav"};
    unavailable.clear();
    looping = true;
    prepare();
    EXPECT_EQ(unavailable, std::vector<QString>{"a"});
    EXPECT_EQ(player(standby).calls.back().path, "/music/a.wav");
    EXPECT_FALSE(preparation.holds(0, PendingKind::next));
}

TEST_F(StandbyDeckTest, ALoadCutShortIsNoFaultOfItsTrackAndLeavesTheDeckToWhatCutIt) {
    player(standby).loadDelay = 300ms;
    // A stop of the deck.
    auto first = preparation.prepare();
    time.advance(100ms);
    DeckLoader::stop(standby, 1.0);
    EXPECT_FALSE(runOn(time, std::move(first)));
    EXPECT_TRUE(unavailable.empty());
    EXPECT_FALSE(held());
    EXPECT_FALSE(preparation.ready());
    EXPECT_EQ(player(standby).volume(), 1.0);
    // A newer preparation: that one leaves the deck ready.
    auto second = preparation.prepare();
    time.advance(100ms);
    auto third = preparation.prepare();
    EXPECT_FALSE(runOn(time, std::move(second)));
    EXPECT_FALSE(runOn(time, std::move(third)));
    EXPECT_TRUE(unavailable.empty());
    EXPECT_EQ(held(), "b");
    EXPECT_TRUE(preparation.ready());
}

TEST_F(StandbyDeckTest, APreloadOvertakenByTheListOrATransitionClaimsNothing) {
    player(standby).loadDelay = 300ms;
    // The list changes while "b" loads: the deck holds a track that no longer follows.
    auto stale = preparation.prepare();
    time.advance(100ms);
    setPlaylist({makeTrack("a"), makeTrack("c"), makeTrack("b")});
    EXPECT_FALSE(runOn(time, std::move(stale)));
    EXPECT_EQ(held(), "b");
    EXPECT_EQ(preparation.target(), 1);
    EXPECT_FALSE(preparation.holds(preparation.target(), PendingKind::next));
    prepare();
    EXPECT_EQ(held(), "c");
    EXPECT_TRUE(preparation.holds(preparation.target(), PendingKind::next));

    // A transition takes the deck while "b" loads: the deck is not silenced under it, nor marked ready.
    snapshot = snapshot.copyWith({.currentIndex = 1});
    player(standby).setVolume(1.0);
    auto overtaken = preparation.prepare();
    time.advance(100ms);
    standbyNow = &active;
    EXPECT_FALSE(runOn(time, std::move(overtaken)));
    EXPECT_EQ(held(), "b");
    EXPECT_EQ(player(standby).volume(), 1.0);
    // And while a transition owns the standby deck, nothing is loaded at all.
    busy = true;
    const auto calls = player(active).calls.size();
    prepare();
    EXPECT_EQ(player(active).calls.size(), calls);
}

} // namespace
} // namespace parvolane::test
