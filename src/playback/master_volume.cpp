/*
 * Wraps players so that each one's heard volume is its own gain times one master volume. Each
 * wrapper adds itself to the master's list when built and leaves it when destroyed, so a master
 * change reaches every live wrapper. Every other call and the state signal pass straight to the
 * inner player. volume() returns the deck's own gain, not the scaled one.
 */
#include "playback/master_volume.h"

#include <algorithm>
#include <cmath>

namespace parvolane {

class MasterVolume::ScaledPlayer final : public AudioPlayer {
public:
    ScaledPlayer(MasterVolume& master, std::unique_ptr<AudioPlayer> inner)
        : m_master(master), m_inner(std::move(inner)) {
        // Lets listeners connected to the wrapper hear the inner player's state changes.
        connect(m_inner.get(), &AudioPlayer::processingStateChanged, this,
                &AudioPlayer::processingStateChanged);
        m_master.m_players.push_back(this);
    }
    // Leaves the master's list so a later master change never reaches a destroyed wrapper.
    ~ScaledPlayer() override { std::erase(m_master.m_players, this); }

    QCoro::Task<> load(QString path) override { return m_inner->load(std::move(path)); }
    QCoro::Task<> play() override { return m_inner->play(); }
    QCoro::Task<> pause() override { return m_inner->pause(); }
    void stop() override { m_inner->stop(); }
    QCoro::Task<> seek(Duration position) override { return m_inner->seek(position); }
    void setVolume(double gain) override {
        m_gain = gain;
        apply();
    }
    void setSpeed(double speed) override { m_inner->setSpeed(speed); }
    void setPitchKept(bool kept) override { m_inner->setPitchKept(kept); }
    void setClickTrack(QString path) override { m_inner->setClickTrack(std::move(path)); }
    void setClickMix(double gain, bool everyOther) override { m_inner->setClickMix(gain, everyOther); }

    Duration position() const override { return m_inner->position(); }
    std::optional<Duration> duration() const override { return m_inner->duration(); }
    double speed() const override { return m_inner->speed(); }
    double volume() const override { return m_gain; }
    ProcessingState processingState() const override { return m_inner->processingState(); }

    // Example: gain 0.5 under master 0.8 sends 0.4 to the inner player.
    void apply() { m_inner->setVolume(m_gain * m_master.m_volume); }

private:
    MasterVolume& m_master;
    std::unique_ptr<AudioPlayer> m_inner;
    double m_gain = 1.0;
};

MasterVolume::~MasterVolume() = default;

std::unique_ptr<AudioPlayer> MasterVolume::scaled(std::unique_ptr<AudioPlayer> player) {
    auto scaledPlayer = std::make_unique<ScaledPlayer>(*this, std::move(player));
    // A new player starts at full volume.
    if (m_volume != 1.0) scaledPlayer->apply();
    return scaledPlayer;
}

void MasterVolume::setVolume(double volume) {
    // NaN falls back to full volume; other values are clamped, so 1.5 becomes 1.0 and -0.2 becomes
    // 0.
    m_volume = std::isnan(volume) ? 1.0 : std::clamp(volume, 0.0, 1.0);
    // Each player keeps its stored gain, so a fade's balance between decks stays the same.
    for (ScaledPlayer* player : m_players)
        player->apply();
}

} // namespace parvolane
