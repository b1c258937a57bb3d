#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

// Lookups that arrive together share one statement: a caller joins the lookups waiting to be sent, and a
// caller finding fewer than `maxInFlight` statements running sends all of them. Every statement starts after
// each of its callers asked, so none of them sees an older state than a statement of its own would.
namespace parvolane::server {

template <typename Key, typename Value> class LookupBatch {
public:
    // Given the keys, the value of each in the same order; an exception fails every caller of the batch.
    using Fetch = std::function<std::vector<Value>(const std::vector<Key>&)>;

    LookupBatch(Fetch fetch, std::size_t maxInFlight, std::size_t maxBatch)
        : m_fetch(std::move(fetch)), m_maxInFlight(maxInFlight), m_maxBatch(maxBatch) {}

    // Lookups waiting to be sent.
    std::size_t waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting.size();
    }

    Value find(const Key& key) {
        Ticket ticket{key};
        std::unique_lock lock(m_mutex);
        m_waiting.push_back(&ticket);
        while (!ticket.done) {
            if (m_inFlight >= m_maxInFlight || m_waiting.empty()) {
                m_changed.wait(lock);
                continue;
            }
            // This caller sends what waits: its own lookup, unless another took it first.
            std::vector<Ticket*> batch;
            const std::size_t n = std::min(m_waiting.size(), m_maxBatch);
            batch.assign(m_waiting.begin(), m_waiting.begin() + static_cast<std::ptrdiff_t>(n));
            m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<std::ptrdiff_t>(n));
            ++m_inFlight;
            lock.unlock();
            std::vector<Key> keys;
            keys.reserve(batch.size());
            for (Ticket* t : batch)
                keys.push_back(t->key);
            std::vector<Value> values;
            std::exception_ptr error;
            try {
                values = m_fetch(keys);
                if (values.size() != keys.size()) throw std::logic_error("a batch lookup lost values");
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (error)
                    batch[i]->error = error;
                else
                    batch[i]->value = std::move(values[i]);
                batch[i]->done = true;
            }
            --m_inFlight;
            m_changed.notify_all();
        }
        if (ticket.error) std::rethrow_exception(ticket.error);
        return std::move(*ticket.value);
    }

private:
    struct Ticket {
        Key key;
        std::optional<Value> value;
        std::exception_ptr error;
        bool done = false;
    };

    Fetch m_fetch;
    std::size_t m_maxInFlight;
    std::size_t m_maxBatch;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Ticket*> m_waiting;
    std::size_t m_inFlight = 0;
};

} // namespace parvolane::server
