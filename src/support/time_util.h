#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::time_util {

// Seconds since the Unix epoch.
double now_seconds();

// The local calendar date of `t` as "YYYY-MM-DD".
std::string local_date_iso(std::time_t t);
// `t` formatted in the local zone with strftime(3) conversions.
std::string format_local(std::time_t t, const char* format);

// Parses "YYYY-MM-DD" (exactly ten characters, a real calendar date).
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);
// Today in the local zone.
std::chrono::year_month_day local_today();

// The first local midnight strictly after `t`.
std::time_t next_local_midnight(std::time_t t);

} // namespace tellvane::time_util
