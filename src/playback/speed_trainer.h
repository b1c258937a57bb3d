#pragma once

#include <QString>

namespace parvolane {

// Raises the practice tempo by a step every N repetitions (of a loop or of the whole track) up to a target,
// then stops there or keeps repeating at it. Pure logic: the caller reports each repetition.
class SpeedTrainer {
public:
    struct Plan {
        int fromPercent = 70;
        int stepPercent = 5;
        int everyTimes = 2;
        int toPercent = 100;
        bool keepLooping = true;
    };
    // Throws std::invalid_argument with a message for the user when the plan makes no sense.
    explicit SpeedTrainer(Plan plan);

    // One repetition finished. Returns false once the trainer is done (the target was played its N times
    // and keepLooping is off).
    bool repetitionDone();

    int percent() const;
    int step() const { return m_step + 1; } // 1-based
    int steps() const { return m_steps; }
    int timeAtStep() const { return m_times + 1; } // the repetition now playing, 1-based
    bool atTarget() const { return m_step + 1 == m_steps; }
    bool finished() const { return m_finished; }
    const Plan& plan() const { return m_plan; }
    // "Step 3 of 7: 80% (2 of 2 times)"
    QString text() const;

private:
    Plan m_plan;
    int m_steps = 1;
    int m_step = 0;
    int m_times = 0; // repetitions finished at this step
    bool m_finished = false;
};

} // namespace parvolane
