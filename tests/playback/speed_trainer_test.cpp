/*
 * Tests how SpeedTrainer turns a plan (start percent, step, repetitions per step, target, keep
 * looping) into the tempo of each repetition and the status text. They also check that it throws
 * std::invalid_argument on plans that cannot run.
 */
#include <gtest/gtest.h>

#include "playback/speed_trainer.h"

namespace parvolane {
namespace {

// The tempos played, one per repetition, until the trainer is done or `limit` repetitions passed.
std::vector<int> played(SpeedTrainer trainer, int limit = 40) {
    std::vector<int> out;
    // Each tempo is recorded before the repetition is reported done, so the last tempo is kept
    // even when repetitionDone() returns false.
    for (int i = 0; i < limit; ++i) {
        out.push_back(trainer.percent());
        if (!trainer.repetitionDone()) break;
    }
    return out;
}

TEST(SpeedTrainerTest, StepsEveryNRepetitionsUpToTheTarget) {
    struct Case {
        SpeedTrainer::Plan plan;
        std::vector<int> tempos;
    };
    const Case cases[] = {
        {{70, 10, 2, 90, false}, {70, 70, 80, 80, 90, 90}},
        // A step that does not divide the distance ends on the target itself.
        {{70, 15, 1, 100, false}, {70, 85, 100}},
        {{100, 5, 3, 100, false}, {100, 100, 100}},
        // Kept looping at the target.
        {{95, 5, 1, 100, true}, {95, 100, 100, 100, 100, 100}},
    };
    for (const Case& c : cases) {
        // A looping plan keeps returning true, so its run is capped at the expected length.
        const int limit = c.plan.keepLooping ? static_cast<int>(c.tempos.size()) : 40;
        EXPECT_EQ(played(SpeedTrainer(c.plan), limit), c.tempos)
            << c.plan.fromPercent << "->" << c.plan.toPercent;
    }
}

TEST(SpeedTrainerTest, TellsTheStepAndTheRepetition) {
    SpeedTrainer trainer({70, 5, 2, 100, true});
    // 70 to 100 in steps of 5 gives seven steps: 70, 75, …, 100.
    EXPECT_EQ(trainer.text(), "Step 1 of 7: 70% (1 of 2 times)");
    trainer.repetitionDone();
    EXPECT_EQ(trainer.text(), "Step 1 of 7: 70% (2 of 2 times)");
    for (int i = 0; i < 4; ++i)
        trainer.repetitionDone();
    // Five repetitions done at two per step: the third step, on its second repetition.
    EXPECT_EQ(trainer.text(), "Step 3 of 7: 80% (2 of 2 times)");
    for (int i = 0; i < 20; ++i)
        trainer.repetitionDone();
    EXPECT_EQ(trainer.text(), "Step 7 of 7: 100% (holding)");
}

TEST(SpeedTrainerTest, RejectsPlansThatMakeNoSense) {
    const SpeedTrainer::Plan bad[] = {
        {40, 5, 2, 100, true}, {70, 5, 2, 130, true}, {90, 5, 2, 80, true},
        {70, 0, 2, 100, true}, {70, 5, 0, 100, true},
    };
    for (const auto& plan : bad)
        EXPECT_THROW(SpeedTrainer{plan}, std::invalid_argument);
}

} // namespace
} // namespace parvolane
