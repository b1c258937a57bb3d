// The planner on grids alone: the automatic transition's beat and its preparation, and a skip's beat.
#include <cmath>

#include "engine_fixture.h"

namespace parvolane::test {
namespace {

namespace planner = transition_planner;

// 120 bpm from 0.0, hits in the envelope on every beat up to 179.5, changed by `edit`.
BeatGridPtr cadence(const std::function<void(BeatGrid&)>& edit = {}) {
    auto grid = std::make_shared<BeatGrid>(*regularGrid(120, 360));
    if (edit) edit(*grid);
    return grid;
}

void keepBeats(BeatGrid& grid, const std::function<bool(double)>& keep) {
    std::vector<double> kept;
    for (double t : grid.beatTimes)
        if (keep(t)) kept.push_back(t);
    grid.beatTimes = kept;
    grid.beatStrength.assign(kept.size(), 1.0);
}

TEST(TransitionPlannerTest, TheAutomaticBeatIsTheLastFromWhichTheFadeEndsWithTheSound) {
    struct Case {
        const char* what;
        BeatGridPtr grid;
        double position;
        bool loaded;
        std::optional<double> beat; // none: a plain time, not a beat
        double at;
        double prepareAt;
    };
    const Case cases[] = {
        {"fade ends on the last hit", cadence(), 100.0, true, 177.5, 177.5, 177.0},
        {"the next track still to load", cadence(), 100.0, false, 177.5, 177.5, 176.5},
        {"a ring-out after the last hit at 175", cadence([](BeatGrid& g) {
             for (std::size_t f = std::lround(175.2 / g.hopSeconds); f < g.onsetEnvelope.size(); ++f)
                 g.onsetEnvelope[f] = 0.2;
         }),
         100.0, true, 173.0, 173.0, 172.5},
        {"a gap in the grid near the end",
         cadence([](BeatGrid& g) { keepBeats(g, [](double t) { return t < 171.0 || t > 179.0; }); }), 100.0,
         true, 177.5, 177.5, 177.0},
        {"a grid that stops at 172 s",
         cadence([](BeatGrid& g) { keepBeats(g, [](double t) { return t < 172.0; }); }), 100.0, true, 177.5,
         177.5, 177.0},
        {"a grid listed at half tempo", cadence([](BeatGrid& g) {
             keepBeats(g, [](double t) { return std::fmod(t, 1.0) < 0.25; });
             g.bpm = 60;
         }),
         100.0, true, 175.0, 175.0, 174.5},
        {"no envelope: the file's length", regularGrid(120, 360, 0.0, 0.9, false), 100.0, true, 178.0, 178.0,
         177.5},
        {"no reliable grid", regularGrid(120, 360, 0.0, 0.2), 100.0, true, std::nullopt, 177.0, 176.5},
        {"its beat can no longer be made", cadence(), 177.45, true, 178.0, 178.0, 177.5},
        {"no grid and late", nullptr, 178.0, true, std::nullopt, 178.0, 177.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double fade = planner::fadeSeconds(c.grid, 4.0);
        const auto planned = planner::automatic(c.grid, 180.0, fade, c.position, c.loaded);
        ASSERT_TRUE(planned);
        EXPECT_EQ(planned->aim.onBeat, c.beat.has_value());
        EXPECT_NEAR(planned->aim.at, c.at, 1e-6);
        EXPECT_NEAR(planned->prepareAt, c.prepareAt, 1e-6);
    }
    // Preparing took 0.8 s lately: it begins 1.2 s ahead, and the beat stays the one an idle machine takes.
    for (const double position : {100.0, 176.8}) {
        const auto slow = planner::automatic(cadence(), 180.0, 2.0, position, true, 0.8);
        ASSERT_TRUE(slow);
        EXPECT_NEAR(slow->aim.at, 177.5, 1e-6);
        EXPECT_NEAR(slow->prepareAt, 176.3, 1e-6);
    }
    EXPECT_FALSE(planner::automatic(cadence(), 180.0, 2.0, 179.96, true)); // the end takes over
    EXPECT_FALSE(planner::automatic(cadence(), 0.0, 2.0, 10.0, true));     // no length yet
}

TEST(TransitionPlannerTest, ASkipTakesTheNextBeatInReachUpToTheEndOfTheSound) {
    const auto grid =
        cadence([](BeatGrid& g) { keepBeats(g, [](double t) { return t < 20.0 || t > 23.0; }); });
    EXPECT_EQ(planner::nextBeat(grid, 10.12, 180.0), 10.5);
    EXPECT_EQ(planner::nextBeat(grid, 10.5, 180.0), 10.5);
    EXPECT_NEAR(*planner::nextBeat(grid, 21.2, 180.0), 21.5, 1e-9); // inside the gap
    EXPECT_FALSE(planner::nextBeat(grid, 179.6, 179.5));            // past the last hit
    EXPECT_FALSE(planner::nextBeat(regularGrid(120, 360, 0.0, 0.2), 10.0, 180.0));
    EXPECT_FALSE(planner::nextBeat(nullptr, 10.0, 180.0));
}

// Music with a felt beat every `felt` seconds from 0.3: a bar of four beats (a strong first beat, a
// backbeat), eighths and sixteenths between them, analysed with a hop of 512 samples at `rate`. Listed by the
// analysis every `level` felt beats where `listed` says: a real grid read at 2/3 of the tempo lists off-beats
// too, with gaps.
BeatGridPtr music(double felt, double rate, double level, const std::function<bool(int)>& listed,
                  double listedLate = 0.0) {
    auto grid = std::make_shared<BeatGrid>();
    grid->bpm = 60.0 / (felt * level);
    grid->confidence = 0.9;
    grid->hopSeconds = 512.0 / rate;
    const double length = 120.0;
    grid->onsetEnvelope.assign(static_cast<std::size_t>(length / grid->hopSeconds), 0.02);
    const double strengths[] = {1.0, 0.45, 0.7, 0.45};
    for (int sixteenth = 0; 0.3 + sixteenth * felt / 4.0 < length - 1.0; ++sixteenth) {
        const double strength =
            sixteenth % 4 != 0 ? (sixteenth % 2 != 0 ? 0.1 : 0.25) : strengths[sixteenth / 4 % 4];
        const double t = 0.3 + sixteenth * felt / 4.0;
        grid->onsetEnvelope[static_cast<std::size_t>(std::lround(t / grid->hopSeconds))] = strength;
    }
    for (int i = 0; 0.3 + i * felt * level < length - 1.0; ++i) {
        if (!listed(i)) continue;
        grid->beatTimes.push_back(0.3 + i * felt * level + listedLate);
        grid->beatStrength.push_back(1.0);
    }
    return grid;
}

TEST(TransitionPlannerTest, TheEntryIsTheOutgoingBeatsPlaceInTheBarAtEveryGridLevel) {
    const auto every = [](int) { return true; };
    const auto gaps = [](int i) { return i % 7 != 3 && i % 11 != 5; };
    struct Case {
        const char* what;
        double outgoingLevel;
        double incomingFelt; // the outgoing felt beat is 0.48 s (125 BPM)
        double incomingLevel;
        double incomingListedLate = 0.0; // the analysis's beats stand off the drums
    };
    const Case cases[] = {
        {"both at the felt tempo", 1.0, 0.48, 1.0},
        {"both at 2/3", 1.5, 0.48, 1.5},
        {"outgoing at 2/3", 1.5, 0.48, 1.0},
        {"incoming at 2/3", 1.0, 0.48, 1.5},
        {"both at 3/4", 4.0 / 3.0, 0.48, 4.0 / 3.0},
        {"outgoing at 3/4", 4.0 / 3.0, 0.48, 1.0},
        {"both at 2/3, incoming 4 % slower", 1.5, 0.48 / 0.96, 1.5},
        {"outgoing at 2/3, incoming 3 % faster", 1.5, 0.48 / 1.03, 1.0},
        {"outgoing at half, incoming 4 % slower at 2/3", 2.0, 0.48 / 0.96, 1.5},
        {"incoming beats listed 25 ms late", 1.0, 0.48, 1.0, 0.025},
        {"both at 2/3, incoming listed 20 ms early", 1.5, 0.48, 1.5, -0.02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The two files at different rates: their envelopes have different hops.
        const auto outgoing = music(0.48, 48000.0, c.outgoingLevel, gaps);
        const auto incoming = music(c.incomingFelt, 44100.0, c.incomingLevel, every, c.incomingListedLate);
        for (double press : {20.0, 20.3, 20.7, 21.1, 33.9}) {
            const auto beat = planner::nextBeat(outgoing, press, 120.0);
            ASSERT_TRUE(beat);
            const double entry = planner::incomingStart(incoming, outgoing, false, *beat);
            // The same sixteenth of the bar on both tracks.
            const double outgoingPlace = std::fmod((*beat - 0.3) / 0.48, 4.0);
            const double incomingPlace = std::fmod((entry - 0.3) / c.incomingFelt, 4.0);
            EXPECT_NEAR(std::remainder(incomingPlace - outgoingPlace, 4.0), 0.0, 0.012)
                << "beat " << *beat << " entry " << entry;
        }
    }
}

// A triplet feel (every felt beat in three, a strong first beat, a backbeat) whose grid lists its beats a
// third of a beat late from `shiftedFrom` to `shiftedTo`, as a tracker does that follows the triplets for a
// while.
BeatGridPtr triplets(double felt, double rate, double shiftedFrom, double shiftedTo) {
    auto grid = std::make_shared<BeatGrid>();
    grid->bpm = 60.0 / felt;
    grid->confidence = 0.9;
    grid->hopSeconds = 512.0 / rate;
    const double length = 120.0;
    grid->onsetEnvelope.assign(static_cast<std::size_t>(length / grid->hopSeconds), 0.02);
    const double strengths[] = {1.0, 0.5, 0.75, 0.5};
    for (int third = 0; 0.3 + third * felt / 3.0 < length - 1.0; ++third) {
        const double t = 0.3 + third * felt / 3.0;
        grid->onsetEnvelope[static_cast<std::size_t>(std::lround(t / grid->hopSeconds))] =
            third % 3 != 0 ? 0.35 : strengths[third / 3 % 4];
    }
    for (int i = 0; 0.3 + i * felt < length - 1.0; ++i) {
        const double beat = 0.3 + i * felt;
        grid->beatTimes.push_back(beat >= shiftedFrom && beat < shiftedTo ? beat + felt / 3.0 : beat);
        grid->beatStrength.push_back(1.0);
    }
    return grid;
}

TEST(TransitionPlannerTest, TheEntryFollowsTheOutgoingBeatOntoATripletTheGridTookForABeat) {
    struct Case {
        const char* what;
        double outgoingShiftedFrom, outgoingShiftedTo;
        double incomingShiftedFrom, incomingShiftedTo;
    };
    const Case cases[] = {
        {"outgoing listed a third late where it leaves", 15.0, 60.0, 0.0, 0.0},
        {"incoming listed a third late where it may enter", 0.0, 0.0, 0.0, 120.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outgoing = triplets(0.6, 48000.0, c.outgoingShiftedFrom, c.outgoingShiftedTo);
        const auto incoming = triplets(0.6, 44100.0, c.incomingShiftedFrom, c.incomingShiftedTo);
        for (double press : {30.0, 31.1, 44.5}) {
            const auto beat = planner::nextBeat(outgoing, press, 120.0);
            ASSERT_TRUE(beat);
            const double entry = planner::incomingStart(incoming, outgoing, false, *beat);
            // The same third of the same beat of the bar on both tracks.
            const double outgoingPlace = std::fmod((*beat - 0.3) / 0.6, 4.0);
            const double incomingPlace = std::fmod((entry - 0.3) / 0.6, 4.0);
            EXPECT_NEAR(std::remainder(incomingPlace - outgoingPlace, 4.0), 0.0, 0.012)
                << "beat " << *beat << " entry " << entry;
        }
    }
}

} // namespace
} // namespace parvolane::test
