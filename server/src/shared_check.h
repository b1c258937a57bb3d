#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// A check that callers at the same time share: one arriving while it runs takes that run's answer, so a burst
// of health requests costs one database round trip at a time, and each answer is still no older than the
// request that asked.
namespace parvolane::server {

class SharedCheck {
public:
    explicit SharedCheck(std::function<bool()> check) : m_check(std::move(check)) {}

    bool run() {
        std::unique_lock lock(m_mutex);
        if (m_running) {
            const std::uint64_t round = m_round;
            m_done.wait(lock, [&] { return m_round != round; });
            return m_result;
        }
        m_running = true;
        lock.unlock();
        bool result = false;
        try {
            result = m_check();
        } catch (...) {
        }
        lock.lock();
        m_running = false;
        m_result = result;
        ++m_round;
        m_done.notify_all();
        return result;
    }

private:
    std::function<bool()> m_check;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_running = false;
    bool m_result = false;
    std::uint64_t m_round = 0;
};

} // namespace parvolane::server
