#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parvolane {

// A loop over a track, its ends on beats, in the track's own time.
struct PracticeLoop {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const PracticeLoop&) const = default;
};

// The practice choices of one track, kept in the settings store under its file hash and nowhere else.
struct PracticeState {
    static constexpr int kMinTempo = 50;
    static constexpr int kMaxTempo = 120;

    int tempoPercent = 100;
    std::optional<PracticeLoop> loop;
    int countIn = 0; // clicks before playback or a loop begins: 0, 4 or 8
    bool clickEnabled = false;
    int clickEvery = 1; // every beat, or every other
    double clickVolume = 0.5;

    bool isDefault() const { return *this == PracticeState{}; }
    double tempoFactor() const { return tempoPercent / 100.0; }

    std::string toJson() const;
    // Never throws: an unreadable entry reads as the defaults, an unreadable or out-of-range field as its
    // default, so a damaged entry costs the user only their choices for that track.
    static PracticeState fromJson(std::string_view text);

    bool operator==(const PracticeState&) const = default;
};

} // namespace parvolane
