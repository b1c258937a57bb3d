/*
 * Computes how much quota an upload may reserve.
 */
#include "quota_policy.h"

#include <algorithm>

namespace parvolane::server {

std::optional<std::int64_t> grantedReservation(std::int64_t others, std::int64_t current, std::int64_t want,
                                               std::int64_t need, std::int64_t quota) {
    if (need > current && others + need > quota) return std::nullopt;
    // Example: others 150, current 10, want 80, need 30, quota 200 gives max(10, 30, 50) = 50.
    return std::max({current, need, std::min(want, quota - others)});
}

} // namespace parvolane::server
