/*
 * Throttles login attempts with three leaky-bucket sets under one mutex: per email and address
 * pair, per address, and per email overall. admit charges one attempt to each set, and succeeded
 * gives it back, so only failed attempts stay counted. Addresses that once logged in to an email
 * are remembered and skip the per-email bucket, so failures spread over many addresses do not
 * block a client that has succeeded before.
 */
#include "login_throttle.h"

#include <algorithm>

namespace parvolane::server {

namespace {
constexpr std::size_t kKnownPerAccount = 8;
constexpr std::size_t kKnownAccounts = 100000;

std::string pairKey(const std::string& email, const std::string& address) {
    return email + '\n' + address;
}
} // namespace

LoginThrottle::LoginThrottle(ThrottleRules rules)
    : m_pairs(rules.failuresPerAccount, rules.windowMs),
      m_addresses(rules.failuresPerAddress, rules.windowMs),
      m_accounts(rules.failuresPerAccountOverall, rules.windowMs) {}

bool LoginThrottle::known(const std::string& email, const std::string& address) const {
    const auto it = m_known.find(email);
    return it != m_known.end() &&
           std::find(it->second.begin(), it->second.end(), address) != it->second.end();
}

std::int64_t LoginThrottle::admit(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    const std::string pair = pairKey(email, address);
    const bool overall = !known(email, address);
    // The longest wait wins, and nothing is charged while any bucket is full, so refused attempts
    // do not lengthen the wait.
    const std::int64_t wait = std::max(
        {m_pairs.wait(pair, now), m_addresses.wait(address, now), overall ? m_accounts.wait(email, now) : 0});
    if (wait > 0) return wait;
    m_pairs.add(pair, now, 1.0);
    m_addresses.add(address, now, 1.0);
    if (overall) m_accounts.add(email, now, 1.0);
    return 0;
}

void LoginThrottle::succeeded(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    const bool wasKnown = known(email, address);
    m_pairs.add(pairKey(email, address), now, -1.0);
    m_addresses.add(address, now, -1.0);
    // A known address was not charged to the per-email bucket in admit, so nothing is given back
    // there.
    if (wasKnown) return;
    m_accounts.add(email, now, -1.0);
    if (m_known.size() > kKnownAccounts) m_known.clear();
    auto& addresses = m_known[email];
    addresses.push_back(address);
    // Addresses are appended only when not yet known, so there are no duplicates; at most 8 are
    // kept per email, oldest dropped first, and the whole map starts afresh past 100000 emails.
    if (addresses.size() > kKnownPerAccount) addresses.pop_front();
}

} // namespace parvolane::server
