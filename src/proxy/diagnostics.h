#pragma once
// Diagnostic events that the forwarding would write on every request, written
// at most once per window for each event name; the repeats are dropped.
#include <chrono>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/chat_json.h"

namespace vv::proxy {

inline constexpr std::chrono::seconds kDiagnosticWindow{60};

using MonotonicTime = std::chrono::steady_clock::time_point;

// The times the events were last written, one per protocol proxy.
class DiagnosticRateLimit {
public:
    DiagnosticRateLimit() = default;
    DiagnosticRateLimit(const DiagnosticRateLimit&) = delete;
    DiagnosticRateLimit& operator=(const DiagnosticRateLimit&) = delete;

    // Decides for the event name `key` at `now`: true (and the time is stored)
    // when no event of that name was written within `window` before; an event
    // exactly one window after the last written one is written. The window runs
    // from the last written event, not from a dropped one.
    bool admit(std::string_view key, std::chrono::nanoseconds window, MonotonicTime now);

    // Writes the event with log_event unless the window of its name is open.
    void log(std::string_view event, const Json& fields, std::chrono::nanoseconds window = kDiagnosticWindow,
             std::source_location where = std::source_location::current());

private:
    std::mutex mutex_;
    // One entry per event name that went through here: a handful, never traffic-driven.
    std::unordered_map<std::string, MonotonicTime> last_written_;
};

}  // namespace vv::proxy
