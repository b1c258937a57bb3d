/*
 * Keeps a level per key that leaks linearly at limit per window. The level is computed when it is
 * needed from the time of the last update, not by a timer: wait reads the drained level, and add
 * drains it to now, adds the amount and stamps the time.
 */
#include "leaky_buckets.h"

#include <algorithm>
#include <cmath>

namespace parvolane::server {

namespace {
// Entries kept before emptied buckets are swept, so a flood of made-up keys cannot grow memory for ever.
constexpr std::size_t kPruneAbove = 100000;
} // namespace

double LeakyBuckets::drained(const Bucket& b, std::int64_t now) const {
    const double perMs = static_cast<double>(m_limit) / static_cast<double>(m_windowMs);
    return std::max(0.0, b.level - static_cast<double>(now - b.at) * perMs);
}

std::int64_t LeakyBuckets::wait(const std::string& key, std::int64_t now) const {
    const auto it = m_buckets.find(key);
    if (m_limit <= 0 || it == m_buckets.end()) return 0;
    const double level = drained(it->second, now);
    const double room = static_cast<double>(m_limit) - 1.0;
    if (level <= room) return 0;
    const double perMs = static_cast<double>(m_limit) / static_cast<double>(m_windowMs);
    // The excess over limit - 1 divided by the drain rate: with limit 5 and a 60000 ms window,
    // level 5 gives (5 - 4) / (5/60000) = 12000 ms.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((level - room) / perMs)));
}

void LeakyBuckets::add(const std::string& key, std::int64_t now, double amount) {
    if (m_limit <= 0) return;
    // Sweeps only fully drained buckets, which hold nothing that wait would see, before the insert
    // below adds one more.
    if (m_buckets.size() > kPruneAbove)
        std::erase_if(m_buckets, [&](const auto& entry) { return drained(entry.second, now) <= 0.0; });
    Bucket& b = m_buckets[key];
    b.level = std::max(0.0, drained(b, now) + amount);
    b.at = now;
}

} // namespace parvolane::server
