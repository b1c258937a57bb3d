#pragma once

#include <cstdint>
#include <string>

namespace parvolane::server {

// Milliseconds since the Unix epoch, the unit in which every stored time is kept.
std::int64_t nowMs();

// ISO 8601 in UTC with milliseconds: 2026-12-15T15:50:39.123Z.
std::string isoUtc(std::int64_t msSinceEpoch);

} // namespace parvolane::server
