#pragma once
// Calendar readings of an instant: in the local time zone as the system has
// it (the TZ variable, else the system's zone) or in UTC, and back from a
// local reading to the instants it stands for.
#include <cstdint>
#include <optional>
#include <vector>

namespace vv::platform {

struct CalendarTime {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const CalendarTime&) const = default;
};

// The reading of the instant (seconds since 1970 UTC); none when the system
// cannot tell it.
std::optional<CalendarTime> local_calendar(std::int64_t unix_seconds);
std::optional<CalendarTime> utc_calendar(std::int64_t unix_seconds);
// The local zone's offset from UTC at the instant, in seconds (east of
// Greenwich positive); none when the system cannot tell it.
std::optional<long> local_utc_offset(std::int64_t unix_seconds);

// The instants (Unix seconds, earliest first) whose local reading is `t`: one
// as a rule, two where a clock change repeats it, none where one skips it.
std::vector<std::int64_t> local_instants(const CalendarTime& t);

}  // namespace vv::platform
