#pragma once

#include <coroutine>
#include <memory>
#include <vector>

#include <QCoroTask>

namespace parvolane {

// Coroutines waiting for something to change. notify() wakes those waiting at that moment, later on the event
// loop (never inside the code that notified); one that waits again meanwhile waits for the next notify(). The
// owner going wakes them too, so whoever waits must check that what it waits on still stands.
class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup() { notify(); }

    // Completes at the next notify() from now.
    QCoro::Task<> next();
    void notify();

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        bool woken = false;
    };
    // Trivially destructible (docs/coroutines.md): the waiting frame keeps its waiter in a named local.
    struct Awaitable {
        Waiter* waiter;
        bool await_ready() const noexcept { return waiter->woken; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { waiter->handle = handle; }
        void await_resume() const noexcept {}
    };

    std::vector<std::weak_ptr<Waiter>> m_waiting;
};

} // namespace parvolane
