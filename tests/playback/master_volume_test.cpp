// The user's volume over the decks' gains: the crossfade stays equal-power at every volume.
#include <cmath>

#include <gtest/gtest.h>

#include "playback/engine_fixture.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

TEST_F(EngineTest, MasterVolumeScalesBothDecksAndKeepsTheFadeEqualPower) {
    const auto grid = regularGrid(120, 360);
    engine->setMasterVolume(0.5);
    startPlaying({makeTrack("a", grid), makeTrack("b", grid)}, 60.0);
    TestPlayer& outgoing = active();
    TestPlayer& incoming = standby();
    EXPECT_DOUBLE_EQ(outgoing.volume(), 0.5);
    EXPECT_DOUBLE_EQ(incoming.volume(), 0.0);

    run(engine->skipNext());
    ASSERT_TRUE(
        time.advanceUntil([&] { return engine->snapshot().crossfadeProgress.value_or(0) > 0.3; }, 10s));
    // Every tick so far: out² + in² = 0.5².
    auto checkTicks = [&](double volume, std::chrono::microseconds from) {
        std::vector<TestPlayer::Call> outs, ins;
        for (const auto& c : outgoing.calls)
            if (c.what == "volume" && c.at > from) outs.push_back(c);
        for (const auto& c : incoming.calls)
            if (c.what == "volume" && c.at > from) ins.push_back(c);
        ASSERT_FALSE(outs.empty());
        int paired = 0;
        for (const auto& o : outs) {
            for (const auto& i : ins) {
                if (i.at != o.at) continue;
                EXPECT_NEAR(o.value * o.value + i.value * i.value, volume * volume, 1e-12);
                ++paired;
            }
        }
        EXPECT_GT(paired, 5);
    };
    const auto fadeStart = incoming.calls.front().at;
    checkTicks(0.5, fadeStart);

    // A change in the middle of the fade applies at once to both decks, in the same proportion.
    const double outGain = outgoing.volume() / 0.5, inGain = incoming.volume() / 0.5;
    const auto changedAt = time.now();
    engine->setMasterVolume(0.8);
    EXPECT_DOUBLE_EQ(outgoing.calls.back().value, outGain * 0.8);
    EXPECT_DOUBLE_EQ(incoming.calls.back().value, inGain * 0.8);
    ASSERT_TRUE(
        time.advanceUntil([&] { return engine->snapshot().crossfadeProgress.value_or(0) > 0.8; }, 10s));
    checkTicks(0.8, changedAt);
    ASSERT_TRUE(runUntilTransitionEnds());
    EXPECT_DOUBLE_EQ(incoming.volume(), 0.8);

    // Out of range and nonsense read as the nearest valid volume.
    engine->setMasterVolume(3.0);
    EXPECT_DOUBLE_EQ(engine->masterVolume(), 1.0);
    EXPECT_DOUBLE_EQ(incoming.volume(), 1.0);
    engine->setMasterVolume(-1.0);
    EXPECT_DOUBLE_EQ(incoming.volume(), 0.0);
    engine->setMasterVolume(std::nan(""));
    EXPECT_DOUBLE_EQ(engine->masterVolume(), 1.0);
}

} // namespace
} // namespace parvolane::test
