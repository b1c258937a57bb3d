#include "services/audio_engine.h"

namespace parvolane {

EngineSnapshot EngineSnapshot::copyWith(const Changes& c) const {
    EngineSnapshot s = *this;
    if (c.playlist) s.playlist = *c.playlist;
    if (c.currentIndex) s.currentIndex = *c.currentIndex;
    if (c.isPlaying) s.isPlaying = *c.isPlaying;
    if (c.position) s.position = *c.position;
    if (c.duration) s.duration = *c.duration;
    if (c.isTransitioning) s.isTransitioning = *c.isTransitioning;
    if (c.crossfadeProgress) s.crossfadeProgress = c.crossfadeProgress;
    if (c.order) s.order = *c.order;
    if (c.repeatMode) s.repeatMode = *c.repeatMode;
    if (c.clearCrossfadeProgress) s.crossfadeProgress.reset();
    return s;
}

std::optional<Track> EngineSnapshot::currentTrack() const {
    if (currentIndex < 0 || currentIndex >= playlist.size()) return std::nullopt;
    return playlist[currentIndex];
}

const EngineSnapshot& EngineSnapshot::initial() {
    static const EngineSnapshot instance;
    return instance;
}

AudioEngine::AudioEngine() : AudioEngine(mpvPlayerFactory(), TimeSource::system()) {}

AudioEngine::AudioEngine(PlayerFactory makePlayer, TimeSource& time)
    : m_time(time), m_deckA{makePlayer(), {}, 0}, m_deckB{makePlayer(), {}, 0}, m_activeDeck(&m_deckA),
      m_standbyDeck(&m_deckB), m_random(std::random_device{}()), m_snapshot(EngineSnapshot::initial()) {}

AudioEngine::~AudioEngine() = default;

QCoro::Task<> AudioEngine::play() {
    co_return;
}
QCoro::Task<> AudioEngine::pause() {
    co_return;
}
QCoro::Task<> AudioEngine::seek(Duration) {
    co_return;
}
QCoro::Task<> AudioEngine::loadPlaylist(QList<Track>) {
    co_return;
}
void AudioEngine::updatePlaylist(QList<Track>) {}
QCoro::Task<> AudioEngine::playAtIndex(int) {
    co_return;
}
void AudioEngine::setOrder(PlaybackOrder) {}
void AudioEngine::setRepeatMode(RepeatMode) {}
QCoro::Task<> AudioEngine::skipNext() {
    co_return;
}
QCoro::Task<> AudioEngine::skipPrevious() {
    co_return;
}

} // namespace parvolane
