#pragma once

#include <cstdint>
#include <vector>

namespace parvolane::count_in {

// A count-in before the track: `clicks` clicks a heard beat apart, the first one higher and louder, and the
// track started so that its next beat falls where the click after the last one would be.
struct Plan {
    int clicks = 0;
    double period = 0.0;       // heard seconds between clicks
    double lead = 0.0;         // silence before the first click
    double trackStartAt = 0.0; // seconds into the count-in's sound at which the track starts, lead included
};

// `untilNextBeat`: heard seconds from the track's position to its next beat (0 on a beat). The sound opens
// with a short silence: a freshly started output stream loses its first milliseconds (the distinct first
// click was cut or missing in half of the recordings) and runs short of its period for a moment.
Plan plan(int clicks, double heardPeriod, double untilNextBeat);

// The count-in's sound: stereo 16-bit samples, interleaved, a click at the start of each period, and a short
// silence after the last period so that the sound does not end before the track starts.
std::vector<std::int16_t> render(const Plan& plan, int sampleRate);

// Which click of the count-in sounds `seconds` into it, from 1; 0 before the first.
int clickAt(const Plan& plan, double seconds);

} // namespace parvolane::count_in
