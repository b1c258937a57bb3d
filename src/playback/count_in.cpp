/*
 * Plans a count-in, renders its clicks as stereo samples, and tells which click sounds at a given
 * time. All three use the plan's lead and period the same way: the first click at the lead, the
 * rest one period apart. So the rendered sound, the track's start and the click counter stay in
 * line with each other.
 */
#include "playback/count_in.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parvolane::count_in {
namespace {

constexpr double kLeadSeconds = 0.25;
constexpr double kTailSeconds = 0.5;
constexpr double kClickSeconds = 0.015;

} // namespace

Plan plan(int clicks, double heardPeriod, double untilNextBeat) {
    Plan p;
    p.clicks = std::max(0, clicks);
    p.period = heardPeriod;
    p.lead = kLeadSeconds;
    // Example: 4 clicks, period 0.5, next beat 0.2 away gives 0.25 + (2.0 - 0.2) = 2.05, and the
    // beat lands at 2.25, where a fifth click would sound. The clamp keeps the beat distance
    // within one period.
    p.trackStartAt =
        p.lead + std::max(0.0, p.clicks * heardPeriod - std::clamp(untilNextBeat, 0.0, heardPeriod));
    return p;
}

std::vector<std::int16_t> render(const Plan& plan, int sampleRate) {
    // Covers the lead, every period and the tail, in frames; the vector holds two samples per
    // frame.
    const auto frames = static_cast<std::size_t>(
        std::ceil((plan.lead + plan.clicks * plan.period + kTailSeconds) * sampleRate));
    std::vector<std::int16_t> samples(frames * 2, 0);
    const auto length = static_cast<std::size_t>(kClickSeconds * sampleRate);
    for (int k = 0; k < plan.clicks; ++k) {
        // The first click an octave higher and louder: the one the line counts "one" on.
        const double hz = k == 0 ? 3000.0 : 1500.0;
        const double level = k == 0 ? 30000.0 : 20000.0;
        const auto start = static_cast<std::size_t>(std::llround((plan.lead + k * plan.period) * sampleRate));
        // Stops at the buffer's end even if a click would run past it.
        for (std::size_t i = 0; i < length && start + i < frames; ++i) {
            const double t = static_cast<double>(i) / sampleRate;
            // A cosine whose decay constant is a quarter of the click length, so it falls to about
            // e^-4 of its level by the click's end.
            const double v = std::cos(2.0 * std::numbers::pi * hz * t) * std::exp(-t / (kClickSeconds / 4));
            const auto s = static_cast<std::int16_t>(std::lround(v * level));
            samples[(start + i) * 2] = s;
            samples[(start + i) * 2 + 1] = s;
        }
    }
    return samples;
}

int clickAt(const Plan& plan, double seconds) {
    const double intoClicks = seconds - plan.lead;
    if (plan.period <= 0.0 || intoClicks < 0.0) return 0;
    // With lead 0.25 and period 0.5, 0.74 s gives 1 and 0.75 s gives 2. The 1e-9 keeps an exact
    // boundary from rounding down. The cap keeps the tail on the last click.
    return std::min(plan.clicks, static_cast<int>(std::floor(intoClicks / plan.period + 1e-9)) + 1);
}

} // namespace parvolane::count_in
