#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <QString>

#include "models/beat_grid.h"

namespace parvolane {

// One playlist entry. Immutable: a change makes a new Track.
struct Track {
    QString id;       // UUID v4, lower case
    QString filePath; // as given to the import
    QString title;
    QString artist;
    std::int64_t durationMs = 0; // 0 when unknown
    QString fileHash;            // SHA-256 of the file's bytes, 64 lower-case hex digits
    BeatGridPtr beatGrid;        // not part of the JSON form; null when none is attached

    std::chrono::microseconds duration() const { return std::chrono::milliseconds(durationMs); }
    bool hasReliableGrid() const { return beatGrid && beatGrid->isReliable(); }

    Track copyWith(BeatGridPtr grid) const {
        Track t = *this;
        t.beatGrid = std::move(grid);
        return t;
    }

    std::string toJson() const;
    // Throws json::DecodeError unless all six keys are present with their JSON types.
    static Track fromJson(std::string_view text);

    // Equal stored fields and the same grid (by content).
    bool operator==(const Track& other) const;
};

} // namespace parvolane
