#include "platform/clock.h"

#include <coroutine>
#include <memory>
#include <stdexcept>
#include <utility>

#include <QTimer>

namespace parvolane {

namespace {

class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(std::chrono::microseconds interval, bool repeat, std::function<void()> callback,
                  bool precise)
        : m_timer(new QTimer) {
        m_timer->setSingleShot(!repeat);
        m_timer->setTimerType(precise ? Qt::PreciseTimer : Qt::CoarseTimer);
        // QTimer counts whole milliseconds; round up so that a timer never fires early.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(interval);
        m_timer->setInterval(ms);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(callback));
        m_timer->start();
    }
    // The callback may destroy this handle from inside the timer's own signal: delete later.
    ~QtTimerHandle() override {
        m_timer->stop();
        m_timer->deleteLater();
    }

private:
    QTimer* m_timer;
};

// The time source dropped a sleep's timer unfired: it is going away.
struct ClockStopped : std::runtime_error {
    ClockStopped() : std::runtime_error("The clock was stopped") {}
};

// Shared by a sleep and its timer's callback.
struct SleepState {
    std::coroutine_handle<> waiter; // set while the sleep waits
    bool dropped = false;
};

// Lives as long as every copy of the timer's callback. A time source that drops the callback unfired (it is
// going away) wakes the sleeper with a failure, so that the chain of work waiting on it ends and is freed.
struct Wake {
    std::shared_ptr<SleepState> state;
    explicit Wake(std::shared_ptr<SleepState> s) : state(std::move(s)) {}
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() {
        if (auto waiter = std::exchange(state->waiter, {})) {
            state->dropped = true;
            waiter.resume();
        }
    }
    void fire() const {
        if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
    }
};

struct SleepAwaiter {
    TimeSource& time;
    TimeSource::Duration delay;
    bool precise;
    std::shared_ptr<SleepState> state = std::make_shared<SleepState>();
    std::unique_ptr<TimerHandle> timer;

    SleepAwaiter(TimeSource& t, TimeSource::Duration d, bool p) : time(t), delay(d), precise(p) {}
    SleepAwaiter(SleepAwaiter&&) = default;
    // A frame destroyed while it sleeps is not woken.
    ~SleepAwaiter() {
        if (state) state->waiter = {};
    }

    bool await_ready() const noexcept { return delay <= TimeSource::Duration::zero(); }
    void await_suspend(std::coroutine_handle<> handle) {
        auto wake = std::make_shared<Wake>(state);
        timer = time.startTimer(
            delay, false, [wake]() { wake->fire(); }, precise);
        state->waiter = handle;
    }
    void await_resume() const {
        if (state->dropped) throw ClockStopped();
    }
};

} // namespace

QCoro::Task<> TimeSource::sleep(Duration delay, bool precise) {
    // Named, not a temporary (docs/coroutines.md).
    SleepAwaiter awaiter{*this, delay, precise};
    co_await std::move(awaiter);
}

TimeSource& TimeSource::system() {
    static SystemTimeSource instance;
    return instance;
}

TimeSource::Duration SystemTimeSource::now() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

std::unique_ptr<TimerHandle> SystemTimeSource::startTimer(Duration interval, bool repeat,
                                                          std::function<void()> callback, bool precise) {
    return std::make_unique<QtTimerHandle>(interval, repeat, std::move(callback), precise);
}

bool SystemTimeSource::spinUntil(const std::function<bool()>& done, Duration limit) {
    const auto end = now() + limit;
    while (!done()) {
        if (now() >= end) return done();
    }
    return true;
}

} // namespace parvolane
