#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playback/count_in.h"
#include "support/qt_print.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

// The silence before a count-in's first click.
const double kLead = count_in::plan(4, 0.5, 0.0).lead;

TEST(CountIn, ClicksFallOnTheirPeriodsAndTheFirstStandsOut) {
    const auto plan = count_in::plan(4, 0.6, 0.0);
    constexpr int kRate = 48000;
    const auto samples = count_in::render(plan, kRate);
    // The sound lasts past the track's start, so that its clock runs until then.
    ASSERT_GT(samples.size() / 2, static_cast<std::size_t>(plan.trackStartAt * kRate));
    // It opens with silence: a freshly started stream loses its first milliseconds, which must not be the
    // first click's.
    ASSERT_GE(plan.lead, 0.1);
    std::vector<int> peaks;
    for (int k = 0; k < 4; ++k) {
        const auto at = static_cast<std::size_t>(std::llround((plan.lead + k * 0.6) * kRate));
        EXPECT_NE(samples[at * 2], 0) << k;       // sounds from its own sample
        EXPECT_EQ(samples[(at - 1) * 2], 0) << k; // and not before
        int peak = 0;
        for (std::size_t i = at; i < at + 480; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(samples[i * 2])));
        peaks.push_back(peak);
    }
    EXPECT_GT(peaks[0], peaks[1] * 5 / 4);
    EXPECT_EQ(peaks[1], peaks[3]);
}

TEST(CountIn, TheTrackStartsSoThatItsNextBeatFallsOnTheClickAfterTheLast) {
    struct Case {
        int clicks;
        double period;
        double untilNextBeat;
        double startAt;
    };
    for (const Case& c : {Case{4, 0.5, 0.0, 2.0}, Case{8, 0.5, 0.2, 3.8}, Case{4, 0.5, 0.5, 1.5},
                          Case{4, 0.5, 0.9, 1.5}}) { // more than a period away counts as one period
        SCOPED_TRACE(c.untilNextBeat);
        const auto plan = count_in::plan(c.clicks, c.period, c.untilNextBeat);
        EXPECT_NEAR(plan.trackStartAt - plan.lead, c.startAt, 1e-12);
    }
    const auto plan = count_in::plan(4, 0.5, 0.0);
    EXPECT_EQ(count_in::clickAt(plan, plan.lead - 0.01), 0);
    EXPECT_EQ(count_in::clickAt(plan, plan.lead), 1);
    EXPECT_EQ(count_in::clickAt(plan, plan.lead + 1.49), 3);
    EXPECT_EQ(count_in::clickAt(plan, plan.lead + 5.0), 4);
}

class CountInEngineTest : public EngineTest {
protected:
    CountInEngineTest() { engine->countInFolder = m_dir.path(); }
    // The count-in's player: made after the two decks.
    TestPlayer& clicker() { return *m_players.at(2); }
    // Click files that take 3 s to make: longer than a count-in of four at 120 BPM.
    void useSlowClickFinder() {
        engine->clickFinder = [this](Track track) -> QCoro::Task<std::optional<QString>> {
            co_await time.sleep(3s);
            co_return QStringLiteral("/clicks/") + track.id + QStringLiteral(".wav");
        };
    }

    static std::ptrdiff_t loadsOf(const TestPlayer& player) {
        return std::count_if(player.calls.begin(), player.calls.end(),
                             [](const auto& c) { return c.what == "load"; });
    }
    // Where the count-in's player and the track were when the track started, and the track's loads so far.
    struct AtStart {
        double clicker = -1.0;
        double track = -1.0;
        std::ptrdiff_t loads = -1;
    };
    AtStart playThroughCountIn() {
        AtStart at;
        TestPlayer& deck = active();
        deck.onPlay = [&]() {
            at.clicker = seconds(clicker().position());
            at.track = seconds(deck.position());
            at.loads = loadsOf(deck);
        };
        run(engine->play());
        deck.onPlay = nullptr;
        return at;
    }

    QTemporaryDir m_dir;
};

TEST_F(CountInEngineTest, TheTrackStartsOnTheBeatAfterTheLastClickAtAnyPracticeTempo) {
    struct Case {
        double tempo;
        double from; // paused here; beats every 0.5 s
        int clicks;
    };
    for (const Case& c : {Case{1.0, 10.0, 4}, Case{0.7, 10.2, 4}, Case{0.85, 20.37, 8}}) {
        SCOPED_TRACE(c.tempo);
        engine->countInClicks = 0;
        startPlaying({makeTrack("a", regularGrid(120, 300)), makeTrack("b", regularGrid(120, 300))}, c.from);
        run(engine->pause());
        run(engine->seek(std::chrono::microseconds(std::llround(c.from * 1e6))));
        engine->setPracticeTempo(c.tempo);
        engine->countInClicks = c.clicks;
        std::vector<int> remaining;
        const auto connection = QObject::connect(engine.get(), &AudioEngine::countInChanged,
                                                 [&](int r) { remaining.push_back(r); });
        const AtStart at = playThroughCountIn();
        const double clickerAtStart = at.clicker;
        const double trackAtStart = at.track;
        QObject::disconnect(connection);
        ASSERT_GE(clickerAtStart, 0.0);
        const double heardPeriod = 0.5 / c.tempo;
        const double nextBeat = std::ceil(trackAtStart / 0.5 - 1e-9) * 0.5;
        // The track's next beat is heard where the click after the last one would be.
        EXPECT_NEAR(clickerAtStart + (nextBeat - trackAtStart) / c.tempo, kLead + c.clicks * heardPeriod,
                    0.0005);
        EXPECT_NEAR(trackAtStart, c.from, 1e-6);
        std::vector<int> expected;
        for (int k = c.clicks; k >= 0; --k)
            expected.push_back(k);
        EXPECT_EQ(remaining, expected);
        EXPECT_TRUE(engine->snapshot().isPlaying);
        advance(1s);
        EXPECT_NEAR(seconds(active().position()), c.from + c.tempo, 1e-6);
    }
}

TEST_F(CountInEngineTest, BeforeTheFirstBeatTheCountLeadsIntoItsDrum) {
    // The music's first beat at 3 s: the count leads into it, with no more than a beat of the silence before,
    // measured to the drum when it is found after the listed beat.
    for (const double drumAfterBeat : {0.0, 0.026}) {
        SCOPED_TRACE(drumAfterBeat);
        engine->countInClicks = 0;
        engine->onsetFinder = [drumAfterBeat](QString, double beat) -> QCoro::Task<std::optional<double>> {
            co_return beat + drumAfterBeat;
        };
        startPlaying({makeTrack("a", regularGrid(120, 300, 3.0))}, 0.2);
        run(engine->pause());
        run(engine->seek(200ms));
        engine->countInClicks = 4;
        const AtStart at = playThroughCountIn();
        const double clickerAtStart = at.clicker;
        const double trackAtStart = at.track;
        const double drum = 3.0 + drumAfterBeat;
        EXPECT_NEAR(trackAtStart, drum - 0.5, 1e-3);
        EXPECT_NEAR(clickerAtStart + (drum - trackAtStart), kLead + 2.0, 0.0005);
    }
}

TEST_F(CountInEngineTest, ALoopIsCountedIntoFromItsStart) {
    startPlaying({makeTrack("a", regularGrid(120, 300))}, 12.3);
    run(engine->pause());
    engine->setLoop(AudioEngine::LoopSpan{10.0, 14.0});
    engine->countInClicks = 4;
    EXPECT_NEAR(playThroughCountIn().clicker, kLead + 2.0, 0.0005);
    EXPECT_NEAR(seconds(active().position()), 10.0, 0.001);
}

TEST_F(CountInEngineTest, SoundsAtTheClickVolumeUnderTheMasterVolume) {
    startPlaying({makeTrack("a", regularGrid(120, 300))}, 10.0);
    run(engine->pause());
    engine->setMasterVolume(0.5);
    engine->setClick({.enabled = false, .every = 1, .volume = 0.4}); // the click off: its volume still counts
    engine->countInClicks = 8;
    auto playing = engine->play();
    advance(600ms);
    EXPECT_NEAR(clicker().volume(), 0.2, 1e-9);
    // A change while it counts applies at once.
    engine->setClick({.enabled = false, .every = 1, .volume = 0.8});
    EXPECT_NEAR(clicker().volume(), 0.4, 1e-9);
    run(std::move(playing));
    EXPECT_NEAR(active().volume(), 0.5, 1e-9); // the track keeps its own
}

TEST_F(CountInEngineTest, PlayPressedWhileTheClickIsAddedCountsOnceTheDeckIsBackWithItsClick) {
    // The click switched on just before play: its file takes longer to make than the count lasts, or the
    // deck is being loaded again with it (and has no file meanwhile).
    for (const auto pressAfter : {0ms, 3100ms}) {
        SCOPED_TRACE(pressAfter.count());
        engine->countInClicks = 0;
        engine->setClick({.enabled = false, .every = 1, .volume = 0.5});
        useSlowClickFinder();
        startPlaying({makeTrack("a", regularGrid(120, 300))}, 10.2);
        run(engine->pause());
        run(engine->seek(10200ms));
        active().loadDelay = 200ms;
        engine->setClick({.enabled = true, .every = 1, .volume = 0.5});
        advance(pressAfter);
        engine->countInClicks = 4;
        const AtStart at = playThroughCountIn();
        EXPECT_EQ(active().clickTrack(), QStringLiteral("/clicks/a.wav"));
        EXPECT_NEAR(at.track, 10.2, 1e-3);
        EXPECT_NEAR(at.clicker + (10.5 - at.track), kLead + 2.0, 0.0005);
        EXPECT_TRUE(engine->snapshot().isPlaying);
        // Once playing, the track is not stopped and loaded again for its click.
        advance(5s);
        EXPECT_EQ(loadsOf(active()), at.loads);
        active().loadDelay = 20ms;
    }
}

TEST_F(CountInEngineTest, PlayPressedAgainWhileTheCountInLoadsTheClickCountsOnceTheLoadEnds) {
    // The first count-in is paused while its own load with the click is under way; the second waits for that
    // load and counts in from where the track was.
    useSlowClickFinder();
    startPlaying({makeTrack("a", regularGrid(120, 300))}, 10.2);
    run(engine->pause());
    run(engine->seek(10200ms));
    engine->countInClicks = 4;
    engine->setClick({.enabled = true, .every = 1, .volume = 0.5});
    auto first = engine->play();
    advance(1s);
    run(engine->pause());
    advance(500ms);
    const AtStart at = playThroughCountIn();
    run(std::move(first));
    EXPECT_EQ(active().clickTrack(), QStringLiteral("/clicks/a.wav"));
    EXPECT_NEAR(at.track, 10.2, 1e-3);
    EXPECT_NEAR(at.clicker + (10.5 - at.track), kLead + 2.0, 0.0005);
    EXPECT_TRUE(engine->snapshot().isPlaying);
}

// Pause, a skip and a seek each stop a count-in of 8 at its third click.
class CountInStopTest : public CountInEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(CountInStopTest, StopsTheCountIn) {
    const int way = GetParam();
    startPlaying({makeTrack("a", regularGrid(120, 300)), makeTrack("b", regularGrid(120, 300))}, 10.0);
    run(engine->pause());
    engine->countInClicks = 8;
    int last = -1;
    QObject::connect(engine.get(), &AudioEngine::countInChanged, [&](int r) { last = r; });
    auto playing = engine->play();
    advance(1400ms);
    EXPECT_EQ(last, 6); // the third click sounds
    if (way == 0) run(engine->pause());
    if (way == 1) run(engine->skipNext());
    if (way == 2) run(engine->seek(5s));
    EXPECT_EQ(last, 0);
    advance(5s);
    EXPECT_EQ(clicker().processingState(), ProcessingState::idle);
    if (way == 1) return; // the skip goes on as skips do
    EXPECT_FALSE(engine->snapshot().isPlaying);
    // The count-in did not start the track.
    EXPECT_NEAR(seconds(active().position()), way == 2 ? 5.0 : 10.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(PauseSkipSeek, CountInStopTest, ::testing::Values(0, 1, 2));

} // namespace
} // namespace parvolane::test
