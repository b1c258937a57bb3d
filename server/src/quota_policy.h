#pragma once

#include <cstdint>
#include <optional>

// The quota rule, one for every store: an account's stored sizes plus its running reservations never exceed
// its quota.
namespace parvolane::server {

// The reservation an upload may hold, given `others` (the account's stored sizes plus every other running
// reservation): `want` when it fits, else as much as fits down to `need`, else none (refused). A reservation
// is never taken back: `current` is kept when it is larger.
std::optional<std::int64_t> grantedReservation(std::int64_t others, std::int64_t current, std::int64_t want,
                                               std::int64_t need, std::int64_t quota);

} // namespace parvolane::server
