#pragma once
// The time forms the system writes and reads: epoch milliseconds in the database, RFC 3339
// text in canonical lines, logs and configuration. Add new variants here, not elsewhere.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaroke::common {

std::int64_t now_millis();
// "2025-01-02T03:04:05.678Z": UTC with millisecond precision.
std::string format_rfc3339_millis(std::int64_t epoch_millis);
// "2025-01-02T03:04:05.678901234+00:00": UTC with nanoseconds and a numeric offset.
std::string format_rfc3339_nanos(std::chrono::system_clock::time_point time);
// "2025-01-02T03:04:05.678+00:00": UTC with a numeric offset and as many fractional digits as
// the time needs (none, 3, 6 or 9).
std::string format_rfc3339_auto(std::chrono::system_clock::time_point time);
// The same for epoch milliseconds (none or 3 digits); none outside the years 0000 to 9999.
std::optional<std::string> format_rfc3339_auto_millis(std::int64_t epoch_millis);
// Any RFC 3339 date-time ("Z" or "±hh:mm", optional fraction of any length); none when malformed.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
// Whether the text has the form format_rfc3339_millis writes ("2025-01-02T03:04:05.678Z"):
// a look at its characters only, cheap enough for every line of a transcript.
bool has_rfc3339_millis_form(std::string_view text);
// Any RFC 3339 date-time written in that form (a finer fraction cut to milliseconds, an offset
// moved to UTC); none when it does not read.
std::optional<std::string> to_rfc3339_millis(std::string_view text);
// Epoch milliseconds as a clock time; none outside what the clock holds (kClockRange for
// nanosecond clocks), where the conversion would wrap to a wrong time.
inline constexpr std::string_view kClockRange = "1677-09-21 to 2262-04-11";
std::optional<std::chrono::system_clock::time_point> time_from_millis(std::int64_t epoch_millis);
// "YYYY-MM-DD" of the UTC date of a time.
std::string utc_date(std::chrono::system_clock::time_point time);

}  // namespace tessaroke::common
