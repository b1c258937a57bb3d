#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

// Counters by key that drain over a sliding window: each key's level falls by `limit` per window, and one
// more fits while the level is at most limit - 1. Not locked: the owner serialises calls.
namespace parvolane::server {

class LeakyBuckets {
public:
    LeakyBuckets(int limit, std::int64_t windowMs) : m_limit(limit), m_windowMs(windowMs) {}

    // 0 when one more fits now, else the milliseconds until it does; always 0 when the limit is 0 (off).
    std::int64_t wait(const std::string& key, std::int64_t now) const;
    // Adds `amount` (negative to give back) to the key's drained level.
    void add(const std::string& key, std::int64_t now, double amount);

private:
    struct Bucket {
        double level = 0;
        std::int64_t at = 0;
    };
    double drained(const Bucket& b, std::int64_t now) const;

    int m_limit;
    std::int64_t m_windowMs;
    std::unordered_map<std::string, Bucket> m_buckets;
};

} // namespace parvolane::server
