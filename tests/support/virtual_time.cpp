/*
 * A manual clock. Timers are shared Entry records, and the handles it gives out hold them weakly,
 * so dropping a handle only marks its entry cancelled. advance repeatedly drains posted events,
 * discards cancelled entries and fires the earliest due one. advanceUntil and runOn build on
 * advance to drive coroutines to their end.
 */
#include "support/virtual_time.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <QCoreApplication>

namespace parvolane::test {

namespace {

class VirtualTimerHandle final : public TimerHandle {
public:
    // Held weakly, so a handle that outlives its entry or the clock does nothing when destroyed.
    explicit VirtualTimerHandle(std::weak_ptr<VirtualTime::Entry> entry) : m_entry(std::move(entry)) {}
    ~VirtualTimerHandle() override {
        if (auto entry = m_entry.lock()) entry->cancelled = true;
    }

private:
    std::weak_ptr<VirtualTime::Entry> m_entry;
};

} // namespace

VirtualTime::VirtualTime() = default;

VirtualTime::~VirtualTime() {
    stop();
}

void VirtualTime::stop() {
    // Dropping the callbacks wakes the sleeps still waiting with a failure, so the work waiting on them ends
    // and is freed; timers started by that work meanwhile are dropped in the next round.
    for (int round = 0; round < 100 && !m_entries.empty(); ++round) {
        const auto entries = std::exchange(m_entries, {});
        for (const auto& entry : entries) {
            entry->cancelled = true;
            entry->callback = nullptr;
        }
    }
}

std::unique_ptr<TimerHandle> VirtualTime::startTimer(Duration interval, bool repeat,
                                                     std::function<void()> callback, bool) {
    auto entry = std::make_shared<Entry>(
        Entry{m_nextId++, m_now + interval, interval, repeat, false, std::move(callback)});
    m_entries.push_back(entry);
    return std::make_unique<VirtualTimerHandle>(entry);
}

bool VirtualTime::spinUntil(const std::function<bool()>& done, Duration limit) {
    const Duration end = m_now + limit;
    while (!done()) {
        if (m_now >= end) return false;
        // Only the clock moves here. No timer fires and no event is delivered while spinning.
        m_now += Duration(20);
    }
    return true;
}

void VirtualTime::drainEvents() {
    for (int i = 0; i < 20; ++i)
        QCoreApplication::sendPostedEvents();
}

void VirtualTime::advance(Duration span) {
    const Duration target = m_now + span;
    for (;;) {
        drainEvents();
        std::erase_if(m_entries, [](const auto& e) { return e->cancelled; });
        auto next = std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
            return a->due != b->due ? a->due < b->due : a->id < b->id;
        });
        if (next == m_entries.end() || (*next)->due > target) break;
        const std::shared_ptr<Entry> entry = *next;
        m_now = std::max(m_now, entry->due);
        // The next due time, or the cancelled mark, is set before the callback runs, so whatever
        // the callback does to its own entry is what stands.
        if (entry->repeat) {
            entry->due += entry->interval;
        } else {
            entry->cancelled = true;
        }
        const auto callback = entry->callback; // the callback may cancel its own timer
        callback();
    }
    m_now = std::max(m_now, target);
    drainEvents();
}

bool VirtualTime::advanceUntil(const std::function<bool()>& done, Duration limit, Duration step) {
    const Duration end = m_now + limit;
    drainEvents();
    while (!done()) {
        if (m_now >= end) return false;
        advance(step);
    }
    return true;
}

std::exception_ptr runOn(VirtualTime& time, QCoro::Task<> task, std::chrono::microseconds limit) {
    auto state = std::make_shared<std::pair<bool, std::exception_ptr>>(false, nullptr);
    // The wrapper records the failure and sets the flag. State is shared so the wrapper still
    // writes to live memory if this call has thrown.
    [](QCoro::Task<> t, std::shared_ptr<std::pair<bool, std::exception_ptr>> s) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            s->second = std::current_exception();
        }
        s->first = true;
    }(std::move(task), state);
    // Throws when the limit passes first. Otherwise returns the task's failure, or null on
    // success.
    if (!time.advanceUntil([&]() { return state->first; }, limit))
        throw std::runtime_error("task did not finish on virtual time");
    return state->second;
}

} // namespace parvolane::test
