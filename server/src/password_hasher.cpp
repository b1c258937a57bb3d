/*
 * Hashes and verifies passwords with libsodium's argon2id and runs hashing jobs on a fixed pool of
 * threads that share one mutex-guarded queue. The constructor checks the cost against libsodium's
 * minimums, builds the decoy hash and only then starts the workers. submit appends a job and wakes
 * one worker. stop raises the flag, wakes every worker and joins them once they have drained the
 * queue.
 */
#include "password_hasher.h"

#include <stdexcept>

#include <sodium.h>

#include "secrets.h"

namespace parvolane::server {

PasswordHasher::PasswordHasher(HashCost cost, int workers, std::size_t maxQueued)
    : m_cost(cost), m_maxQueued(maxQueued) {
    if (cost.passes < crypto_pwhash_argon2id_OPSLIMIT_MIN ||
        cost.memoryBytes < crypto_pwhash_argon2id_MEMLIMIT_MIN)
        throw std::invalid_argument("The argon2id cost is below what libsodium allows");
    // The decoy is built before any worker exists, so a job calling verifyNothing never finds it
    // empty. It is hashed from a fresh token rather than from any fixed text.
    m_decoyHash = hash(newToken());
    // std::max(1, workers) turns a count of zero or less into one worker, so accepted jobs still
    // run.
    for (int i = 0; i < std::max(1, workers); ++i)
        m_workers.emplace_back([this] { run(); });
}

PasswordHasher::~PasswordHasher() {
    stop();
}

bool PasswordHasher::submit(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        // Jobs are refused after stop, because a job queued then might find no worker left to run
        // it.
        if (m_stopping || m_jobs.size() >= m_maxQueued) return false;
        m_jobs.push_back(std::move(job));
    }
    // The notify comes after the lock is released, so the woken worker does not block on it at
    // once.
    m_wake.notify_one();
    return true;
}

void PasswordHasher::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            // The queue is empty here only when stopping. Workers keep taking jobs after stop
            // until the queue drains, which is how stop finishes the queued jobs.
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // The job runs without the lock, so the other workers and submit carry on meanwhile.
        job();
    }
}

void PasswordHasher::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_workers)
        if (t.joinable()) t.join();
    m_workers.clear();
}

std::string PasswordHasher::hash(const std::string& password) const {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_argon2id_str(out, password.data(), password.size(), m_cost.passes,
                                   m_cost.memoryBytes) != 0)
        throw std::runtime_error("Out of memory while hashing a password");
    // libsodium writes a NUL-terminated string, so this copies up to the terminator.
    return out;
}

bool PasswordHasher::verify(const std::string& storedHash, const std::string& password) const {
    return crypto_pwhash_argon2id_str_verify(storedHash.c_str(), password.data(), password.size()) == 0;
}

void PasswordHasher::verifyNothing(const std::string& password) const {
    (void)verify(m_decoyHash, password);
}

bool PasswordHasher::needsRehash(const std::string& storedHash) const {
    // Nonzero when the stored string was made with parameters other than m_cost, or when libsodium
    // cannot read it.
    return crypto_pwhash_argon2id_str_needs_rehash(storedHash.c_str(), m_cost.passes, m_cost.memoryBytes) !=
           0;
}

} // namespace parvolane::server
