/*
 * Tests BeatGrid's beat lookups, its reliability rule, its JSON text and parsing, and the shared
 * double writer json::appendDouble. The lookups and reliability check work on a grid built by
 * gridWithBeats; the JSON tests pin the exact field order and number text, then parse it back to
 * an equal grid. They also list inputs that fromJson must reject with json::DecodeError.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "models/beat_grid.h"
#include "models/json.h"

using namespace parvolane;

namespace {
// Every grid gets bpm 120 and strength 1.0 per beat; only the times and confidence vary.
BeatGrid gridWithBeats(std::vector<double> beats, double confidence = 0.9) {
    BeatGrid g;
    g.bpm = 120.0;
    // The strengths are sized before the beats are moved away, while beats still holds its
    // elements.
    g.beatStrength.assign(beats.size(), 1.0);
    g.beatTimes = std::move(beats);
    g.confidence = confidence;
    return g;
}
} // namespace

TEST(BeatGridLookups, EmptyGridFindsNothing) {
    const auto& g = *BeatGrid::empty();
    for (double t : {-1.0, 0.0, 3.0}) {
        EXPECT_EQ(g.beatIndexAtOrBefore(t), -1);
        EXPECT_FALSE(g.nextBeatAtOrAfter(t).has_value());
    }
    EXPECT_FALSE(g.isReliable());
    // empty() hands out one shared grid: two calls give the same pointer.
    EXPECT_EQ(BeatGrid::empty().get(), BeatGrid::empty().get());
}

TEST(BeatGridLookups, BeatIndexAndNextBeat) {
    const auto g = gridWithBeats({1.0, 1.5, 2.0});
    // beatIndexAtOrBefore counts a beat at exactly t: 1.7 lies between 1.5 and 2.0, so it gives
    // index 1, and anything before the first beat gives -1.
    const std::pair<double, int> before[] = {{0.99, -1}, {1.0, 0}, {1.7, 1}, {5.0, 2}};
    for (auto [t, want] : before)
        EXPECT_EQ(g.beatIndexAtOrBefore(t), want) << t;
    // nextBeatAtOrAfter is also inclusive: 1.5 finds 1.5, any time before the first beat finds it,
    // and a time past the last beat finds nothing.
    const std::pair<double, std::optional<double>> next[] = {
        {1.5, 1.5}, {1.51, 2.0}, {-3.0, 1.0}, {2.01, std::nullopt}};
    for (auto [t, want] : next)
        EXPECT_EQ(g.nextBeatAtOrAfter(t), want) << t;
    // A NaN time matches no beat.
    EXPECT_EQ(g.beatIndexAtOrBefore(std::numeric_limits<double>::quiet_NaN()), -1);
}

TEST(BeatGridLookups, Reliability) {
    // Reliability needs confidence of at least 0.35 (0.349 fails) and more than three beats: three
    // beats at 0.9 still fail.
    EXPECT_TRUE(gridWithBeats({1, 2, 3, 4}, 0.35).isReliable());
    EXPECT_FALSE(gridWithBeats({1, 2, 3, 4}, 0.349).isReliable());
    EXPECT_FALSE(gridWithBeats({1, 2, 3}, 0.9).isReliable());
}

TEST(BeatGridJson, ExactTextAndRoundTrip) {
    BeatGrid g = gridWithBeats({0.5, 1.0}, 0.0);
    g.beatStrength = {1.0, 0.1};
    // 0.30000000000000004 must survive a write and read unchanged, so doubles are written at full
    // round-trip precision.
    g.onsetEnvelope = {0.0, 1.0, 0.30000000000000004};
    g.hopSeconds = 512.0 / 44100.0;
    // Whole numbers keep a ".0", and 512/44100 is written in full as 0.011609977324263039.
    EXPECT_EQ(g.toJson(),
              R"({"bpm":120.0,"beatTimes":[0.5,1.0],"beatStrength":[1.0,0.1],"confidence":0.0,)"
              R"("onsetEnvelope":[0.0,1.0,0.30000000000000004],"hopSeconds":0.011609977324263039})");
    EXPECT_EQ(BeatGrid::fromJson(g.toJson()), g);
    EXPECT_EQ(
        BeatGrid::empty()->toJson(),
        R"({"bpm":0.0,"beatTimes":[],"beatStrength":[],"confidence":0.0,"onsetEnvelope":[],"hopSeconds":0.0})");
}

TEST(BeatGridJson, ReadingRules) {
    // Integers are read as doubles, and onsetEnvelope and hopSeconds may be left out, giving an
    // empty envelope and 0.0.
    auto g = BeatGrid::fromJson(R"({"bpm":120,"beatTimes":[1,2],"beatStrength":[0.5,1],"confidence":1})");
    EXPECT_EQ(g.bpm, 120.0);
    EXPECT_TRUE(g.onsetEnvelope.empty());
    EXPECT_EQ(g.hopSeconds, 0.0);
    // A null onsetEnvelope or hopSeconds reads as absent.
    EXPECT_TRUE(
        BeatGrid::fromJson(
            R"({"bpm":1,"beatTimes":[],"beatStrength":[],"confidence":0,"onsetEnvelope":null,"hopSeconds":null})")
            .onsetEnvelope.empty());

    // Rejected in turn: a missing or null bpm, a bpm given as a string, a non-number beat time, a
    // string hopSeconds, a top-level array and truncated text.
    const char* bad[] = {
        R"({"beatTimes":[],"beatStrength":[],"confidence":0})",
        R"({"bpm":null,"beatTimes":[],"beatStrength":[],"confidence":0})",
        R"({"bpm":"120","beatTimes":[],"beatStrength":[],"confidence":0})",
        R"({"bpm":120,"beatTimes":["x"],"beatStrength":[],"confidence":0})",
        R"({"bpm":120,"beatTimes":[],"beatStrength":[],"confidence":0,"hopSeconds":"a"})",
        R"([1,2])",
        R"({"bpm":120,)",
    };
    for (const char* text : bad)
        EXPECT_THROW(BeatGrid::fromJson(text), json::DecodeError) << text;
}

TEST(JsonWriter, DoublesAreShortestAndKeepAFraction) {
    // Each value is written in its shortest form that reads back exactly; integral values get
    // ".0", exponent forms stay as they are and negative zero keeps its sign.
    const std::pair<double, const char*> cases[] = {{120.0, "120.0"}, {0.0, "0.0"},    {-0.0, "-0.0"},
                                                    {0.1, "0.1"},     {1e21, "1e+21"}, {2.5e-7, "2.5e-07"},
                                                    {-3.0, "-3.0"}};
    for (auto [value, text] : cases) {
        std::string out;
        json::appendDouble(out, value);
        EXPECT_EQ(out, text);
        // std::stod of the text must give back the same double, so shortness never costs
        // precision.
        EXPECT_EQ(std::stod(out), value);
    }
    std::string out;
    // NaN has no JSON form, so it throws std::invalid_argument.
    EXPECT_THROW(json::appendDouble(out, std::nan("")), std::invalid_argument);
}
