#include "platform/local_time.h"

#include <algorithm>
#include <ctime>

namespace vv::platform {

namespace {

CalendarTime calendar_of(const std::tm& tm) {
    return CalendarTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace

std::optional<CalendarTime> local_calendar(std::int64_t unix_seconds) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!::localtime_r(&secs, &tm)) return std::nullopt;
    return calendar_of(tm);
}

std::optional<long> local_utc_offset(std::int64_t unix_seconds) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!::localtime_r(&secs, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

std::optional<CalendarTime> utc_calendar(std::int64_t unix_seconds) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!::gmtime_r(&secs, &tm)) return std::nullopt;
    return calendar_of(tm);
}

std::vector<std::int64_t> local_instants(const CalendarTime& t) {
    // The reading is tried as daylight-saving and as standard time; an
    // instant counts only when it reads back as `t`.
    std::vector<std::int64_t> out;
    for (int dst : {1, 0}) {
        std::tm tm{};
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        tm.tm_isdst = dst;
        const std::time_t candidate = std::mktime(&tm);
        if (candidate == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (!::localtime_r(&candidate, &back) || !(calendar_of(back) == t)) continue;
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vv::platform
