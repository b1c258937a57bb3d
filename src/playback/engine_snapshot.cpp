/*
 * Makes changed copies of the engine snapshot, picks its current track, and keeps one shared
 * default snapshot.
 */
#include "playback/engine_snapshot.h"

namespace parvolane {

EngineSnapshot EngineSnapshot::copyWith(const Changes& c) const {
    EngineSnapshot s = *this;
    if (c.playlist) s.playlist = *c.playlist;
    if (c.currentIndex) s.currentIndex = *c.currentIndex;
    if (c.isPlaying) s.isPlaying = *c.isPlaying;
    if (c.position) s.position = *c.position;
    if (c.duration) s.duration = *c.duration;
    if (c.isTransitioning) s.isTransitioning = *c.isTransitioning;
    // Copied as an optional, so a given progress replaces the old one.
    if (c.crossfadeProgress) s.crossfadeProgress = c.crossfadeProgress;
    if (c.order) s.order = *c.order;
    if (c.repeatMode) s.repeatMode = *c.repeatMode;
    // Comes last, so clearing wins over a progress given in the same changes.
    if (c.clearCrossfadeProgress) s.crossfadeProgress.reset();
    return s;
}

std::optional<Track> EngineSnapshot::currentTrack() const {
    // The default -1 and any index past the end give none.
    if (currentIndex < 0 || currentIndex >= playlist.size()) return std::nullopt;
    return playlist[currentIndex];
}

const EngineSnapshot& EngineSnapshot::initial() {
    // A function-local static, built once on the first call.
    static const EngineSnapshot instance;
    return instance;
}

} // namespace parvolane
