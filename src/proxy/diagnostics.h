#pragma once
// Diagnostic events that the forwarding would write on every request, written
// at most once per window for each event name; the repeats are dropped.
#include <chrono>
#include <source_location>
#include <string_view>

#include "proxy/chat_json.h"

namespace vv::proxy {

inline constexpr std::chrono::seconds kDiagnosticWindow{60};

using MonotonicTime = std::chrono::steady_clock::time_point;

// Decides for the event name `key` at `now`: true (and the time is stored)
// when no event of that name was written within `window` before; an event
// exactly one window after the last written one is written. The window runs
// from the last written event, not from a dropped one.
bool diagnostic_rate_limit_admit(std::string_view key, std::chrono::nanoseconds window, MonotonicTime now);
// Forgets every stored time (tests).
void diagnostic_rate_limit_reset_for_tests();

// Writes the event with log_event unless the window of its name is open.
void diagnostic_log_rate_limited(std::string_view event, const Json& fields,
                                 std::chrono::nanoseconds window = kDiagnosticWindow,
                                 std::source_location where = std::source_location::current());

}  // namespace vv::proxy
