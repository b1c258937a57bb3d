#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "leaky_buckets.h"

// Bounds password guessing. Every attempt is counted as a failure when it is admitted, before its hash is
// computed, so parallel attempts cannot pass the limits; a success gives its count back. Three limits within
// a sliding window: per (account, address) pair and per address they refuse until the window drains; per
// account, across addresses the owner has not logged in from, they only slow attempts down to one per
// window ÷ limit, so a spread-out attack cannot lock the owner out, and the owner's known addresses pass.
namespace parvolane::server {

struct ThrottleRules {
    int failuresPerAccount = 5; // per (account, address) pair
    int failuresPerAddress = 20;
    std::int64_t windowMs = 15 * 60 * 1000;
    // Across all of an account's unknown addresses.
    int failuresPerAccountOverall = 20;
};

class LoginThrottle {
public:
    explicit LoginThrottle(ThrottleRules rules);

    // 0 when the attempt may go on (and it is counted now), else the milliseconds to wait.
    std::int64_t admit(const std::string& email, const std::string& address, std::int64_t now);
    // The attempt admitted for this pair succeeded: its count is given back and the address becomes known.
    void succeeded(const std::string& email, const std::string& address, std::int64_t now);

private:
    bool known(const std::string& email, const std::string& address) const;

    std::mutex m_mutex;
    LeakyBuckets m_pairs;
    LeakyBuckets m_addresses;
    LeakyBuckets m_accounts;
    // Addresses each account logged in from lately, newest last.
    std::unordered_map<std::string, std::deque<std::string>> m_known;
};

} // namespace parvolane::server
