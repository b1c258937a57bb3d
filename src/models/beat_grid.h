#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvolane {

// The drum-beat analysis of one audio file. Immutable once built; shared through BeatGridPtr.
struct BeatGrid {
    double bpm = 0.0;
    std::vector<double> beatTimes;    // seconds, strictly ascending
    std::vector<double> beatStrength; // 0..1, one per beat
    double confidence = 0.0;
    std::vector<double> onsetEnvelope; // 0..1, one value per 512 samples
    double hopSeconds = 0.0;

    // The one shared grid for "nothing was found".
    static const std::shared_ptr<const BeatGrid>& empty();

    bool isReliable() const { return confidence >= 0.35 && beatTimes.size() >= 4; }
    // How much audio the analysis decoded (its envelope covers every sample); 0 without an envelope.
    double analysedSeconds() const { return static_cast<double>(onsetEnvelope.size()) * hopSeconds; }

    // Index of the last beat at or before t, or -1.
    int beatIndexAtOrBefore(double t) const;
    // Time of the first beat at or after t, or none.
    std::optional<double> nextBeatAtOrAfter(double t) const;

    std::string toJson() const;
    void appendJson(std::string& out) const;
    // Throws json::DecodeError on a missing or mistyped required key.
    static BeatGrid fromJson(std::string_view text);

    bool operator==(const BeatGrid&) const = default;
};

using BeatGridPtr = std::shared_ptr<const BeatGrid>;

// Rounds halves away from zero, as every rounding of the analysis and the look-ups does.
long long roundHalfAway(double x);

} // namespace parvolane
