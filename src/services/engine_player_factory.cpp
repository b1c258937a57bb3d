#include <stdexcept>

#include "services/audio_engine.h"

namespace parvolane {

// Kept apart so that the engine builds without the mpv player.
AudioEngine::PlayerFactory AudioEngine::mpvPlayerFactory(const QString& audioOutput) {
    return [audioOutput]() -> std::unique_ptr<AudioPlayer> {
        throw std::runtime_error("The mpv audio player is not available in this build");
    };
}

} // namespace parvolane
