// The track record holds Qt strings, so its tests are apart from the Qt-free beat grid's.
#include <gtest/gtest.h>

#include "models/beat_grid.h"
#include "models/json.h"
#include "models/track.h"

using namespace parvolane;

namespace {
BeatGrid gridWithBeats(std::vector<double> beats) {
    BeatGrid g;
    g.bpm = 120.0;
    // The strengths are sized from `beats` before it is moved from, one strength of 1.0 per beat.
    g.beatStrength.assign(beats.size(), 1.0);
    g.beatTimes = std::move(beats);
    g.confidence = 0.9;
    return g;
}
} // namespace

TEST(TrackJson, ExactTextAndReadingRules) {
    Track t{"9b2c1f7e-0000-4000-8000-000000000001",
            "/music/a \"b\".mp3",
            "a \"b\"",
            "Imported track",
            1234,
            QString(64, 'a'),
            nullptr};
    // Keys come out in a fixed order, quotes inside values are escaped, and a null grid adds no
    // key.
    const std::string text = t.toJson();
    EXPECT_EQ(
        text,
        R"({"id":"9b2c1f7e-0000-4000-8000-000000000001","filePath":"/music/a \"b\".mp3","title":"a \"b\"",)"
        R"("artist":"Imported track","durationMs":1234,"fileHash":")" +
            std::string(64, 'a') + "\"}");
    EXPECT_EQ(Track::fromJson(text), t);
    // An unknown key such as "extra" is ignored when reading.
    EXPECT_EQ(
        Track::fromJson(
            R"({"id":"x","filePath":"p","title":"t","artist":"a","durationMs":5,"fileHash":"h","extra":1})")
            .durationMs,
        5);
    // A whole number written as 1234.0 is refused for durationMs.
    EXPECT_THROW(
        Track::fromJson(
            R"({"id":"x","filePath":"p","title":"t","artist":"a","durationMs":1234.0,"fileHash":"h"})"),
        json::DecodeError);
    // A missing fileHash is refused.
    EXPECT_THROW(Track::fromJson(R"({"id":"x","filePath":"p","title":"t","artist":"a","durationMs":5})"),
                 json::DecodeError);
    // An id given as a number instead of a string is refused.
    EXPECT_THROW(
        Track::fromJson(R"({"id":7,"filePath":"p","title":"t","artist":"a","durationMs":5,"fileHash":"h"})"),
        json::DecodeError);
}

TEST(TrackRecord, CopyWithAttachesExactlyTheGrid) {
    Track t{"id", "p", "t", "a", 60000, "h", nullptr};
    auto grid = std::make_shared<const BeatGrid>(gridWithBeats({1, 2, 3, 4}));
    const Track withGrid = t.copyWith(grid);
    // The copy holds the very same grid object, not a copy of it.
    EXPECT_EQ(withGrid.beatGrid.get(), grid.get());
    EXPECT_TRUE(withGrid.hasReliableGrid());
    EXPECT_FALSE(t.hasReliableGrid());
    // 60000 ms read as microseconds is 60,000,000.
    EXPECT_EQ(withGrid.duration(), std::chrono::microseconds(60'000'000));
}
