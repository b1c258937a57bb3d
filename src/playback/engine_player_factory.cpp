#include "platform/mpv_audio_player.h"
#include "playback/audio_engine.h"

namespace parvolane {

// Kept apart so that the engine itself depends only on the player interface.
AudioEngine::PlayerFactory AudioEngine::mpvPlayerFactory(const QString& audioOutput) {
    return [audioOutput]() -> std::unique_ptr<AudioPlayer> {
        return std::make_unique<MpvAudioPlayer>(audioOutput);
    };
}

} // namespace parvolane
