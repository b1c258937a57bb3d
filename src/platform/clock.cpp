#include "platform/clock.h"

#include <coroutine>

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

struct SleepAwaiter {
    TimeSource& time;
    TimeSource::Duration delay;
    bool precise;
    std::unique_ptr<TimerHandle> timer;

    bool await_ready() const noexcept { return delay <= TimeSource::Duration::zero(); }
    void await_suspend(std::coroutine_handle<> handle) {
        timer = time.startTimer(
            delay, false, [handle]() { handle.resume(); }, precise);
    }
    void await_resume() noexcept {}
};

} // namespace

QCoro::Task<> TimeSource::sleep(Duration delay, bool precise) {
    // Named, not a temporary (docs/coroutines.md).
    SleepAwaiter awaiter{*this, delay, precise, nullptr};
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
