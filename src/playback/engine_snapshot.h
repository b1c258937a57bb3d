#pragma once

#include <chrono>
#include <optional>

#include <QList>

#include "models/playback_mode.h"
#include "models/track.h"

namespace parvolane {

// Replacements for EngineSnapshot::copyWith; an omitted field keeps its value. Use designated initializers:
// snapshot.copyWith({.isPlaying = true}).
struct EngineSnapshotChanges {
    using Duration = std::chrono::microseconds;

    std::optional<QList<Track>> playlist;
    std::optional<int> currentIndex;
    std::optional<bool> isPlaying;
    std::optional<Duration> position;
    std::optional<Duration> duration;
    std::optional<bool> isTransitioning;
    std::optional<double> crossfadeProgress;
    std::optional<PlaybackOrder> order;
    std::optional<RepeatMode> repeatMode;
    // Clears crossfadeProgress, even when a progress is given beside it.
    bool clearCrossfadeProgress = false;
};

// The engine's whole observable state. Immutable: every change makes a new snapshot.
struct EngineSnapshot {
    using Duration = std::chrono::microseconds;

    QList<Track> playlist;
    int currentIndex = -1; // outside the playlist means no current track
    bool isPlaying = false;
    Duration position{0};
    Duration duration{0};
    bool isTransitioning = false;
    std::optional<double> crossfadeProgress;
    PlaybackOrder order = PlaybackOrder::sequential;
    RepeatMode repeatMode = RepeatMode::off;

    using Changes = EngineSnapshotChanges;

    EngineSnapshot copyWith(const Changes& changes = {}) const;

    // The track at currentIndex, or none when the index lies outside the playlist.
    std::optional<Track> currentTrack() const;

    bool operator==(const EngineSnapshot&) const = default;

    // The one initial snapshot.
    static const EngineSnapshot& initial();
};

} // namespace parvolane
