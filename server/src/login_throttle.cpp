#include "login_throttle.h"

#include <algorithm>
#include <cmath>

namespace parvolane::server {

namespace {
// Entries kept before emptied buckets are swept, so a flood of made-up emails cannot grow memory for ever.
constexpr std::size_t kPruneAbove = 100000;
constexpr std::size_t kKnownPerAccount = 8;

std::string pairKey(const std::string& email, const std::string& address) {
    return email + '\n' + address;
}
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
    // Time until one more attempt fits under the limit.
    const double perMs = static_cast<double>(limit) / static_cast<double>(m_rules.windowMs);
    return std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil((level - (static_cast<double>(limit) - 1.0)) / perMs)));
}

void LoginThrottle::add(Buckets& buckets, const std::string& key, int limit, std::int64_t now,
                        double amount) {
    if (limit <= 0) return;
    if (buckets.size() > kPruneAbove)
        std::erase_if(buckets, [&](const auto& entry) { return drained(entry.second, limit, now) <= 0.0; });
    Bucket& b = buckets[key];
    b.level = std::max(0.0, drained(b, limit, now) + amount);
    b.at = now;
}

bool LoginThrottle::known(const std::string& email, const std::string& address) const {
    const auto it = m_known.find(email);
    return it != m_known.end() &&
           std::find(it->second.begin(), it->second.end(), address) != it->second.end();
}

std::int64_t LoginThrottle::admit(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    const std::string pair = pairKey(email, address);
    const bool overall = !known(email, address);
    const std::int64_t wait =
        std::max({waitFor(m_pairs, pair, m_rules.failuresPerAccount, now),
                  waitFor(m_addresses, address, m_rules.failuresPerAddress, now),
                  overall ? waitFor(m_accounts, email, m_rules.failuresPerAccountOverall, now) : 0});
    if (wait > 0) return wait;
    add(m_pairs, pair, m_rules.failuresPerAccount, now, 1.0);
    add(m_addresses, address, m_rules.failuresPerAddress, now, 1.0);
    if (overall) add(m_accounts, email, m_rules.failuresPerAccountOverall, now, 1.0);
    return 0;
}

void LoginThrottle::succeeded(const std::string& email, const std::string& address) {
    std::lock_guard lock(m_mutex);
    const bool wasKnown = known(email, address);
    m_pairs.erase(pairKey(email, address));
    if (auto it = m_addresses.find(address); it != m_addresses.end())
        it->second.level = std::max(0.0, it->second.level - 1.0);
    if (auto it = m_accounts.find(email); !wasKnown && it != m_accounts.end())
        it->second.level = std::max(0.0, it->second.level - 1.0);
    if (wasKnown) return;
    if (m_known.size() > kPruneAbove) m_known.clear();
    auto& addresses = m_known[email];
    addresses.push_back(address);
    if (addresses.size() > kKnownPerAccount) addresses.pop_front();
}

} // namespace parvolane::server
