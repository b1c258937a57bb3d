#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/clock.h"

namespace parvolane::test {

// Time that moves only when the test says so. Timers fire in order of their due time; the event loop's
// queued calls run between two timers, so coroutines resumed from the loop go on as they would.
class VirtualTime final : public TimeSource {
public:
    VirtualTime();
    ~VirtualTime() override;

    Duration now() const override { return m_now; }
    std::unique_ptr<TimerHandle> startTimer(Duration interval, bool repeat, std::function<void()> callback,
                                            bool precise = false) override;
    // Moves time on in small steps while reading, as a busy loop on a real clock would.
    bool spinUntil(const std::function<bool()>& done, Duration limit) override;

    // Runs every timer due within `span`, in order, and leaves the clock at now + span.
    void advance(Duration span);
    // Advances until `done()` or `limit` has passed; returns done().
    bool advanceUntil(const std::function<bool()>& done, Duration limit,
                      Duration step = std::chrono::milliseconds(1));
    // Drops every timer unfired: the sleeps still waiting fail (as they do when this clock is destroyed).
    // For a teardown that must end the waiting work while what it reports to still stands.
    void stop();
    // Delivers the queued calls of the event loop.
    static void drainEvents();

    struct Entry {
        std::uint64_t id;
        Duration due;
        Duration interval;
        bool repeat;
        bool cancelled = false;
        std::function<void()> callback;
    };

private:
    Duration m_now{0};
    std::uint64_t m_nextId = 1;
    std::vector<std::shared_ptr<Entry>> m_entries;
};

// Runs a task to its end on virtual time and returns its failure, if any.
std::exception_ptr runOn(VirtualTime& time, QCoro::Task<> task,
                         std::chrono::microseconds limit = std::chrono::seconds(30));

} // namespace parvolane::test
