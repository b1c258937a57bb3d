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
    // else changes it.
    static QCoro::Task<> rampToNormal(TimeSource& time, AudioPlayer* player, double normal = 1.0);

private:
    void finish(bool reachedEnd);

    TimeSource& m_time;
    std::unique_ptr<TimerHandle> m_timer;
    std::function<void(bool)> m_done; // ends the running fade: true when it reached its end
    std::function<void()> m_tick;
    TimeSource::Duration m_elapsed{0};                  // fade time before the last hold
    std::optional<TimeSource::Duration> m_runningSince; // none while the fade is held by a pause
    std::pair<AudioPlayer*, AudioPlayer*> m_players{nullptr, nullptr};
};

} // namespace parvolane
