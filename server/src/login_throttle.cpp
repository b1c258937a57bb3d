#include "login_throttle.h"

#include <cmath>

namespace parvolane::server {

namespace {
// Entries kept before emptied buckets are swept, so a flood of made-up emails cannot grow memory for ever.
constexpr std::size_t kPruneAbove = 100000;
} // namespace

double LoginThrottle::drained(const Bucket& b, int limit, std::int64_t now) const {
    const double perMs = static_cast<double>(limit) / static_cast<double>(m_rules.windowMs);
    return std::max(0.0, b.level - static_cast<double>(now - b.at) * perMs);
}

std::int64_t LoginThrottle::waitFor(const Buckets& buckets, const std::string& key, int limit,
                                    std::int64_t now) const {
    const auto it = buckets.find(key);
    if (limit <= 0 || it == buckets.end()) return 0;
    const double level = drained(it->second, limit, now);
    if (level <= static_cast<double>(limit) - 1.0) return 0;
    // Time until one more failure fits under the limit.
    const double perMs = static_cast<double>(limit) / static_cast<double>(m_rules.windowMs);
    return static_cast<std::int64_t>(std::ceil((level - (static_cast<double>(limit) - 1.0)) / perMs));
}

void LoginThrottle::add(Buckets& buckets, const std::string& key, int limit, std::int64_t now) {
    if (limit <= 0) return;
    if (buckets.size() > kPruneAbove) prune(buckets, limit, now);
    Bucket& b = buckets[key];
    b.level = drained(b, limit, now) + 1.0;
    b.at = now;
}

void LoginThrottle::prune(Buckets& buckets, int limit, std::int64_t now) {
    std::erase_if(buckets, [&](const auto& entry) { return drained(entry.second, limit, now) <= 0.0; });
}

std::int64_t LoginThrottle::waitMs(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    return std::max(waitFor(m_accounts, email, m_rules.failuresPerAccount, now),
                    waitFor(m_addresses, address, m_rules.failuresPerAddress, now));
}

void LoginThrottle::recordFailure(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    add(m_accounts, email, m_rules.failuresPerAccount, now);
    add(m_addresses, address, m_rules.failuresPerAddress, now);
}

void LoginThrottle::recordSuccess(const std::string& email) {
    std::lock_guard lock(m_mutex);
    m_accounts.erase(email);
}

} // namespace parvolane::server
