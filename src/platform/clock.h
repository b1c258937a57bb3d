#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QCoroTask>

namespace parvolane {

// A started timer. Destroying the handle cancels it; a cancelled timer never calls back again.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

// The engine's view of time: a steady clock and timers on the event loop. The program uses the
// system clock with QTimer; tests use a virtual clock so that they run without sleeping.
class TimeSource {
public:
    using Duration = std::chrono::microseconds;

    virtual ~TimeSource() = default;

    // Steady, monotonic time since an arbitrary origin.
    virtual Duration now() const = 0;
    // Calls `callback` on the event loop after `interval` (every `interval` when `repeat`).
    // `precise` asks for the best accuracy the platform has (a few ms matter to the caller).
    virtual std::unique_ptr<TimerHandle> startTimer(Duration interval, bool repeat,
                                                    std::function<void()> callback, bool precise = false) = 0;
    // Blocks the loop until `done()` is true or `limit` has passed; returns the last `done()`.
    // Only for waits of a few milliseconds where a timer is not accurate enough.
    virtual bool spinUntil(const std::function<bool()>& done, Duration limit) = 0;

    // Completes after `delay`, resumed from the event loop; fails if the time source drops the timer unfired.
    QCoro::Task<> sleep(Duration delay, bool precise = false);

    // The steady clock with QTimer, shared by the whole program.
    static TimeSource& system();
};

class SystemTimeSource final : public TimeSource {
public:
    Duration now() const override;
    std::unique_ptr<TimerHandle> startTimer(Duration interval, bool repeat, std::function<void()> callback,
                                            bool precise = false) override;
    bool spinUntil(const std::function<bool()>& done, Duration limit) override;
};

} // namespace parvolane
