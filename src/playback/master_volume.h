#pragma once

#include <memory>
#include <vector>

#include "platform/audio_player.h"

namespace parvolane {

// The user's volume over the decks' own gains. A deck's player plays at gain × volume, so the crossfade's
// equal-power curve keeps its shape at every volume: cos² + sin² of the gains stays the volume squared.
class MasterVolume {
public:
    MasterVolume() = default;
    MasterVolume(const MasterVolume&) = delete;
    MasterVolume& operator=(const MasterVolume&) = delete;
    ~MasterVolume();

    // A player whose volume is the deck's gain; what it plays is that gain times this volume. The player
    // must not outlive this object.
    std::unique_ptr<AudioPlayer> scaled(std::unique_ptr<AudioPlayer> player);

    double volume() const { return m_volume; }
    // Limited to 0..1; applied at once to every scaled player.
    void setVolume(double volume);

private:
    class ScaledPlayer;

    double m_volume = 1.0;
    std::vector<ScaledPlayer*> m_players;
};

} // namespace parvolane
