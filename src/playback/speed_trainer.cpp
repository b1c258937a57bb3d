/*
 * Checks a plan once at construction, then steps through it as repetitionDone() moves the step and
 * repetition counters forward; percent() and text() only read those counters.
 */
#include "playback/speed_trainer.h"

#include <algorithm>
#include <stdexcept>

#include "models/practice_state.h"

namespace parvolane {

SpeedTrainer::SpeedTrainer(Plan plan) : m_plan(plan) {
    const auto inRange = [](int p) { return p >= PracticeState::kMinTempo && p <= PracticeState::kMaxTempo; };
    if (!inRange(plan.fromPercent) || !inRange(plan.toPercent))
        throw std::invalid_argument("The trainer's tempos go from 50% to 120%");
    if (plan.fromPercent > plan.toPercent)
        throw std::invalid_argument("The trainer's target must not be below its start");
    if (plan.stepPercent < 1) throw std::invalid_argument("The trainer's step must be at least 1%");
    if (plan.everyTimes < 1) throw std::invalid_argument("The trainer must play each step at least once");
    // The last step lands on the target even when the step does not divide the distance.
    m_steps = 1 + (plan.toPercent - plan.fromPercent + plan.stepPercent - 1) / plan.stepPercent;
}

int SpeedTrainer::percent() const {
    // The min turns a last step that overshoots into the target: step 5 of the example gives 105,
    // played as 100.
    return std::min(m_plan.fromPercent + m_step * m_plan.stepPercent, m_plan.toPercent);
}

bool SpeedTrainer::repetitionDone() {
    if (m_finished) return false;
    if (atTarget() && m_plan.keepLooping) {
        // While holding, the count stops at everyTimes - 1, so timeAtStep() never shows more than
        // everyTimes.
        m_times = std::min(m_times + 1, m_plan.everyTimes - 1);
        return true;
    }
    if (++m_times < m_plan.everyTimes) return true;
    // The target has had its everyTimes repetitions without keepLooping: every later call returns
    // false.
    if (atTarget()) {
        m_finished = true;
        return false;
    }
    ++m_step;
    m_times = 0;
    return true;
}

QString SpeedTrainer::text() const {
    if (atTarget() && m_plan.keepLooping)
        return QStringLiteral("Step %1 of %2: %3% (holding)").arg(step()).arg(m_steps).arg(percent());
    return QStringLiteral("Step %1 of %2: %3% (%4 of %5 times)")
        .arg(step())
        .arg(m_steps)
        .arg(percent())
        .arg(timeAtStep())
        .arg(m_plan.everyTimes);
}

} // namespace parvolane
