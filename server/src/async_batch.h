#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

// Lookups answered on threads of their own, many in one statement: a caller leaves its key with a function to
// call with the value, and returns at once (an HTTP worker goes on serving its other connections). Each of
// `workers` threads takes everything waiting (up to `maxBatch`) into one fetch, so while one statement runs
// the next gathers. Every fetch starts after each of its callers asked, so none of them sees an older state
// than a statement of its own would.
namespace parvolane::server {

template <typename Key, typename Value> class AsyncBatch {
public:
    // Given the keys, the value of each in the same order; an exception fails every caller of the batch.
    using Fetch = std::function<std::vector<Value>(const std::vector<Key>&)>;
    // Called once, on a worker thread, with the value or the failure (then the value is default-made).
    using Done = std::function<void(Value value, std::exception_ptr error)>;

    AsyncBatch(Fetch fetch, int workers, std::size_t maxBatch)
        : m_fetch(std::move(fetch)), m_maxBatch(maxBatch) {
        for (int i = 0; i < std::max(1, workers); ++i)
            m_workers.emplace_back([this] { work(); });
    }
    ~AsyncBatch() { stop(); }
    // Answers what was asked before it, then stops the workers; for an owner that must outlive the fetches.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (auto& t : m_workers)
            if (t.joinable()) t.join();
    }
    AsyncBatch(const AsyncBatch&) = delete;
    AsyncBatch& operator=(const AsyncBatch&) = delete;

    void submit(Key key, Done done) {
        {
            std::lock_guard lock(m_mutex);
            m_waiting.push_back({std::move(key), std::move(done)});
        }
        m_changed.notify_one();
    }

    // The same, waited for; never to be called from `done` (a worker would wait on itself).
    Value find(Key key) {
        std::promise<Value> promise;
        auto future = promise.get_future();
        submit(std::move(key), [&promise](Value value, std::exception_ptr error) {
            if (error)
                promise.set_exception(error);
            else
                promise.set_value(std::move(value));
        });
        return future.get();
    }

    // Lookups not taken by a worker yet.
    std::size_t waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting.size();
    }

private:
    struct Ticket {
        Key key;
        Done done;
    };

    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || !m_waiting.empty(); });
            if (m_waiting.empty()) return; // stopping, and every caller answered
            const std::size_t n = std::min(m_waiting.size(), m_maxBatch);
            std::vector<Ticket> batch(
                std::make_move_iterator(m_waiting.begin()),
                std::make_move_iterator(m_waiting.begin() + static_cast<std::ptrdiff_t>(n)));
            m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<std::ptrdiff_t>(n));
            lock.unlock();
            std::vector<Key> keys;
            keys.reserve(batch.size());
            for (const Ticket& t : batch)
                keys.push_back(t.key);
            std::vector<Value> values;
            std::exception_ptr error;
            try {
                values = m_fetch(keys);
                if (values.size() != keys.size()) throw std::logic_error("a batch lookup lost values");
            } catch (...) {
                error = std::current_exception();
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                try {
                    batch[i].done(error ? Value() : std::move(values[i]), error);
                } catch (...) {
                    // A caller's failure is its own; the others still get their answers.
                }
            }
            lock.lock();
        }
    }

    Fetch m_fetch;
    std::size_t m_maxBatch;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Ticket> m_waiting;
    bool m_stopping = false;
    std::vector<std::thread> m_workers; // last: started once the rest is made
};

} // namespace parvolane::server
