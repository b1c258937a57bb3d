#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Counts failed logins per account and per client address within a sliding window; past the limit a login is
// refused without checking the password until the oldest counted failure leaves the window.
namespace parvolane::server {

struct ThrottleRules {
    int failuresPerAccount = 5;
    int failuresPerAddress = 20;
    std::int64_t windowMs = 15 * 60 * 1000;
};

class LoginThrottle {
public:
    explicit LoginThrottle(ThrottleRules rules) : m_rules(rules) {}

    // Milliseconds to wait before the next attempt, or 0 when one may be made now.
    std::int64_t waitMs(const std::string& email, const std::string& address, std::int64_t now);
    void recordFailure(const std::string& email, const std::string& address, std::int64_t now);
    void recordSuccess(const std::string& email);

private:
    // Leaky bucket: `level` failures, draining at limit per window.
    struct Bucket {
        double level = 0;
        std::int64_t at = 0;
    };
    using Buckets = std::unordered_map<std::string, Bucket>;

    double drained(const Bucket& b, int limit, std::int64_t now) const;
    std::int64_t waitFor(const Buckets& buckets, const std::string& key, int limit, std::int64_t now) const;
    void add(Buckets& buckets, const std::string& key, int limit, std::int64_t now);
    void prune(Buckets& buckets, int limit, std::int64_t now);

    ThrottleRules m_rules;
    std::mutex m_mutex;
    Buckets m_accounts;
    Buckets m_addresses;
};

} // namespace parvolane::server
