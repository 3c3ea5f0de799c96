// UTC instants and their text forms: RFC 3339 stamps, recording file stamps, dates and Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmelo::core {

// A UTC instant with nanosecond resolution (the same type as std::chrono::system_clock::time_point here).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2025-03-01T09:15:02.123456Z": always six fractional digits (truncated), suffix Z. The log line stamp.
std::string rfc3339_micros_z(UtcTime t);

// "2025-03-04T05:06:07.123456700" followed by `offset` ("+00:00" or "Z"). The fraction is left out when
// the nanoseconds are zero and otherwise has 3, 6 or 9 digits, the fewest that hold it exactly.
std::string rfc3339_text(UtcTime t, std::string_view offset);

// Reads YYYY-MM-DD, "T"/"t"/" ", HH:MM:SS, an optional fraction of 1 to 9 digits and "Z"/"z" or an offset
// ±HH:MM, and converts it to UTC. Anything else, an impossible date or time, or an instant outside the range
// of UtcTime gives nullopt.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "20260315-142233-026": date, time and milliseconds (truncated), for recording file names.
std::string recording_stamp(UtcTime t);

// Whole seconds since 1970-01-01T00:00:00Z, rounded down (so -0.5 s gives -1).
std::int64_t unix_seconds(UtcTime t);

// "2025-03-01": the UTC calendar date.
std::string utc_date(UtcTime t);

}  // namespace murmelo::core
