#pragma once
// Wall-clock time: the log's local format, RFC 3339, and a clock that tests can replace.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vv::timefmt {

using SystemTime = std::chrono::system_clock::time_point;

// The current wall-clock time; tests may replace the source with set_clock_for_tests.
SystemTime now();
void set_clock_for_tests(std::function<SystemTime()> source);  // empty function restores the real clock
std::uint64_t now_unix_ms();

// "YYYY-MM-DD HH:MM:SS.mmm +hh:mm" in local time, milliseconds truncated.
std::string format_log_local(SystemTime t);
// RFC 3339 in UTC with milliseconds: "2025-03-01T08:09:10.123Z".
std::string format_rfc3339_utc_ms(SystemTime t);
// A compact local stamp for file names: "20250301-160910-123".
std::string format_file_stamp_local(SystemTime t);
// Milliseconds since the epoch of an RFC 3339 date-time (offset or Z required);
// none when the text does not parse.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace vv::timefmt
