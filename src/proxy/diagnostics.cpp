#include "proxy/diagnostics.h"

#include "support/event_log.h"

namespace vv::proxy {

bool DiagnosticRateLimit::admit(std::string_view key, std::chrono::nanoseconds window, MonotonicTime now) {
    std::lock_guard lock(mutex_);
    auto it = last_written_.find(std::string(key));
    if (it != last_written_.end()) {
        auto elapsed = now > it->second ? now - it->second : MonotonicTime::duration::zero();
        if (elapsed < window) return false;
        it->second = now;
        return true;
    }
    last_written_.emplace(std::string(key), now);
    return true;
}

void DiagnosticRateLimit::log(std::string_view event, const Json& fields, std::chrono::nanoseconds window,
                              std::source_location where) {
    if (!admit(event, window, std::chrono::steady_clock::now())) return;
    (void)support::log_event(event, fields, where);
}

}  // namespace vv::proxy
