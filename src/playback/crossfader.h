#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>
#include <QObject>

#include "platform/audio_player.h"
#include "platform/clock.h"
#include "playback/lifetime.h"

namespace parvolane {

// The volume fade between two decks: equal power, a tick every 33 ms, held by a pause and resumed by play,
// then a quarter second of silence on the outgoing deck before it is let go; and the speed ramp back to 1.0
// afterwards. One fade at a time.
class Crossfader : public QObject {
public:
    explicit Crossfader(TimeSource& time);
    ~Crossfader() override;

    // Fades `outgoing` out and `incoming` in over `seconds` (at least 200 ms); `progress` gets each tick's
    // share, 0 to 1. Completes true once the fade and the silent tail are over, false when cancelled or when
    // a volume change failed. Starting a fade cancels a running one.
    QCoro::Task<bool> run(AudioPlayer* outgoing, AudioPlayer* incoming, double seconds,
                          std::function<void(double)> progress);
    // A pause holds the fade where it is; resume goes on from there.
    void hold();
    void resume();
    // Ends a running fade where it is: run completes false.
    void cancel() { finish(false); }

    // The two decks of the running fade, or none.
    std::optional<std::pair<AudioPlayer*, AudioPlayer*>> players() const;

    // Steps the speed of `player` back to `normal` (the practice tempo) over two seconds; stops when someone
    // else changes it, when another ramp begins, or when it is held. One ramp at a time.
    QCoro::Task<> rampToNormal(AudioPlayer* player, double normal = 1.0);
    // Stops a running ramp at the speed it reached: the next transition matches its incoming deck to that.
    void holdRamp() {
        m_ramps.renew();
        m_ramping = nullptr;
    }
    // The deck a ramp is stepping, or none.
    AudioPlayer* ramping() const { return m_ramping; }

private:
    void finish(bool reachedEnd);

    TimeSource& m_time;
    std::unique_ptr<TimerHandle> m_timer;
    std::function<void(bool)> m_done; // ends the running fade: true when it reached its end
    std::function<void()> m_tick;
    TimeSource::Duration m_elapsed{0};                  // fade time before the last hold
    std::optional<TimeSource::Duration> m_runningSince; // none while the fade is held by a pause
    std::pair<AudioPlayer*, AudioPlayer*> m_players{nullptr, nullptr};
    Lifetime m_ramps; // renewed by each ramp and each hold: only the latest ramp steps
    AudioPlayer* m_ramping = nullptr;
};

} // namespace parvolane
