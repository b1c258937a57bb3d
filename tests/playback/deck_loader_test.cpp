// Loading tracks into a deck on a test player: the click with the track, failures, and loads cut short by a
// newer load, a stop or the decks' owner going.
#include <functional>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playback/deck_loader.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

// One deck on a test player and its loader; the click, when on, takes 50 ms to find.
struct LoaderRig {
    LoaderRig() { deck.player = std::make_unique<TestPlayer>(time, 0); }
    // The loads still waiting end while the deck stands.
    ~LoaderRig() { time.stop(); }

    TestPlayer& player() { return static_cast<TestPlayer&>(*deck.player); }
    int loadCalls() {
        int n = 0;
        for (const auto& call : player().calls)
            n += call.what == "load";
        return n;
    }

    VirtualTime time;
    Lifetime lifetime;
    bool clickOn = false;
    // Every track has a click but "plain".
    DeckLoader::ClickFinder finder = [this](Track track) -> QCoro::Task<std::optional<QString>> {
        co_await time.sleep(50ms);
        if (track.id == "plain") co_return std::nullopt;
        co_return QStringLiteral("/clicks/") + track.id + QStringLiteral(".wav");
    };
    DeckLoader loader{lifetime, [this]() { return clickOn ? &finder : nullptr; }};
    Deck deck;
    std::optional<QCoro::Task<>> newer;
};

class DeckLoaderTest : public ::testing::Test, public LoaderRig {};

TEST_F(DeckLoaderTest, LoadsTheTrackWithItsClickOnlyWhileTheClickIsOn) {
    ASSERT_FALSE(runOn(time, loader.load(deck, makeTrack("a"))));
    EXPECT_EQ(deck.loadedTrack->id, "a");
    EXPECT_FALSE(deck.loading());
    EXPECT_FALSE(deck.clickAsked);
    EXPECT_TRUE(player().clickTrack().isEmpty());

    clickOn = true;
    ASSERT_FALSE(runOn(time, loader.load(deck, makeTrack("b"))));
    EXPECT_EQ(deck.loadedTrack->id, "b");
    EXPECT_TRUE(deck.clickAsked);
    EXPECT_EQ(deck.clickPath, "/clicks/b.wav");
    EXPECT_EQ(player().clickTrack(), "/clicks/b.wav");
    // A track without a click was still asked for one: it is not looked up again.
    ASSERT_FALSE(runOn(time, loader.load(deck, makeTrack("plain"))));
    EXPECT_TRUE(deck.clickAsked);
    EXPECT_TRUE(deck.clickPath.isEmpty());
    EXPECT_TRUE(player().clickTrack().isEmpty());
}

TEST_F(DeckLoaderTest, AFailingTrackFailsWithThePlayersErrorAndLeavesTheDeckSettled) {
    ASSERT_FALSE(runOn(time, loader.load(deck, makeTrack("a"))));
    player().failingPaths = {"/music/bad.wav"};
    const auto error = runOn(time, loader.load(deck, makeTrack("bad")));
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const LoadCutShort&) {
        ADD_FAILURE() << "a failing track is its own fault, not a load cut short";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("bad.wav"), std::string::npos);
    }
    EXPECT_FALSE(deck.loading());
    EXPECT_EQ(deck.loadedTrack->id, "a"); // what it held before stays named
}

TEST(DeckLoaderCutShortTest, ALoadCutShortSetsNothingAndOnlyANewerLoadOwnsTheDeck) {
    enum class Outcome { quiet, cutShort };
    struct Case {
        const char* name;
        bool click;                           // 10 ms in: in the click's look-up, else in the player's load
        std::function<void(LoaderRig&)> what; // happens 10 ms in
        Outcome first;
        bool newer; // a newer load of "b" started and ends holding the deck
    };
    const Case cases[] = {
        {"newer load in the player's load", false,
         [](LoaderRig& t) { t.newer = t.loader.load(t.deck, makeTrack("b")); }, Outcome::cutShort, true},
        {"newer load in the click's look-up", true,
         [](LoaderRig& t) { t.newer = t.loader.load(t.deck, makeTrack("b")); }, Outcome::quiet, true},
        {"stop in the player's load", false, [](LoaderRig& t) { DeckLoader::stop(t.deck, 0.8); },
         Outcome::cutShort, false},
        {"stop in the click's look-up", true, [](LoaderRig& t) { DeckLoader::stop(t.deck, 0.8); },
         Outcome::cutShort, false},
        {"owner gone in the click's look-up", true, [](LoaderRig& t) { t.lifetime.end(); }, Outcome::cutShort,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderRig t;
        t.clickOn = c.click;
        auto first = t.loader.load(t.deck, makeTrack("a"));
        t.time.advance(10ms);
        c.what(t);
        const auto error = runOn(t.time, std::move(first));
        if (c.first == Outcome::quiet) {
            EXPECT_FALSE(error);
        } else {
            ASSERT_TRUE(error);
            EXPECT_THROW(std::rethrow_exception(error), LoadCutShort);
        }
        if (c.newer) {
            EXPECT_FALSE(runOn(t.time, std::move(*t.newer)));
            ASSERT_TRUE(t.deck.loadedTrack);
            EXPECT_EQ(t.deck.loadedTrack->id, "b");
            EXPECT_EQ(t.player().path(), "/music/b.wav");
        } else {
            EXPECT_FALSE(t.deck.loadedTrack);
            EXPECT_TRUE(t.player().path().isEmpty());
        }
        // Settled, unless the deck's owner is gone and nothing may touch the deck.
        EXPECT_EQ(t.deck.loading(), !t.lifetime.token().engineAlive());
        // Cut short in its look-up, the first load never reached the player.
        EXPECT_EQ(t.loadCalls(), (c.click ? 0 : 1) + (c.newer ? 1 : 0));
    }
}

TEST_F(DeckLoaderTest, AStoppedDeckIsEmptyAndPlaysItsNextFileAtTheGivenTempo) {
    ASSERT_FALSE(runOn(time, loader.load(deck, makeTrack("a"))));
    player().setSpeed(1.04);
    DeckLoader::stop(deck, 0.75);
    EXPECT_FALSE(deck.loadedTrack);
    EXPECT_EQ(player().speed(), 0.75);
    EXPECT_TRUE(player().path().isEmpty());
}

} // namespace
} // namespace parvolane::test
