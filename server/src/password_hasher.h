#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// argon2id password hashing on a fixed set of worker threads, so that the memory and CPU spent on hashes at
// any moment are bounded whatever the number of requests; jobs beyond the queue's length are refused.
namespace parvolane::server {

struct HashCost {
    std::uint64_t passes = 2;                   // argon2id opslimit
    std::size_t memoryBytes = 19 * 1024 * 1024; // argon2id memlimit
};

class PasswordHasher {
public:
    PasswordHasher(HashCost cost, int workers, std::size_t maxQueued);
    ~PasswordHasher();
    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;

    // Runs `job` on a worker; false (and the job not run) when the queue is full.
    bool submit(std::function<void()> job);

    // These run on the calling thread (a worker).
    std::string hash(const std::string& password) const;
    bool verify(const std::string& storedHash, const std::string& password) const;
    // Verifies against a hash of the same cost that matches no password: an unknown email costs as much
    // as a known one.
    void verifyNothing(const std::string& password) const;
    bool needsRehash(const std::string& storedHash) const;

    // Finishes the queued jobs, then stops the workers.
    void stop();

private:
    void run();

    HashCost m_cost;
    std::size_t m_maxQueued;
    std::string m_decoyHash;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

} // namespace parvolane::server
