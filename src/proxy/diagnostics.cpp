#include "proxy/diagnostics.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "support/event_log.h"

namespace vv::proxy {

namespace {

struct RateMemory {
    std::mutex mutex;
    // One entry per event name that went through here: a handful, never traffic-driven.
    std::unordered_map<std::string, MonotonicTime> last_written;
};

RateMemory& memory() {
    static RateMemory m;
    return m;
}

}  // namespace

bool diagnostic_rate_limit_admit(std::string_view key, std::chrono::nanoseconds window, MonotonicTime now) {
    RateMemory& m = memory();
    std::lock_guard lock(m.mutex);
    auto it = m.last_written.find(std::string(key));
    if (it != m.last_written.end()) {
        auto elapsed = now > it->second ? now - it->second : MonotonicTime::duration::zero();
        if (elapsed < window) return false;
        it->second = now;
        return true;
    }
    m.last_written.emplace(std::string(key), now);
    return true;
}

void diagnostic_rate_limit_reset_for_tests() {
    RateMemory& m = memory();
    std::lock_guard lock(m.mutex);
    m.last_written.clear();
}

void diagnostic_log_rate_limited(std::string_view event, const Json& fields, std::chrono::nanoseconds window,
                                 std::source_location where) {
    if (!diagnostic_rate_limit_admit(event, window, std::chrono::steady_clock::now())) return;
    (void)support::log_event(event, fields, where);
}

}  // namespace vv::proxy
