#pragma once
// Keeping the page runtime in: the ensure-injection loop after launch (one try
// a second, at most 120, giving up when the Codex app is seen gone three checks
// in a row), the bridge health check with its re-injection, and the bridge
// watchdog that runs a round every 5 s with back-off and a suspended notice.
//
// Every wait takes its length from the caller's time unit, so tests run the
// schedules scaled down.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/oneshot.h"
#include "async/task.h"
#include "common/error.h"
#include "devtools/cdp.h"
#include "devtools/injection.h"
#include "settings/settings.h"

namespace vv::devtools {

// ---- ensure injection ------------------------------------------------------------------

struct EnsureInjectionHost {
    // Codex presence: false when it is gone, none when it cannot be told.
    std::function<Task<std::optional<bool>>()> codex_child_check;
    // One try: the application's router and injection (or the launcher's own).
    std::function<Task<Status>()> inject;
    Sleep sleep;  // none: real time
    std::chrono::milliseconds pause{1000};
    unsigned tries = 120;
};

Task<bool> ensure_injection(EnsureInjectionHost host, std::uint16_t debug_port, std::uint16_t helper_port);

// ---- the health check --------------------------------------------------------------------

// The probe: whether the page's bridge answers "/backend/status" with status
// "ok" within 2 s; always settles with a boolean.
const std::string& bridge_probe_expression();

struct HealthCheckParts {
    // The settings of this check (read anew each time).
    std::function<settings::BackendSettings()> load_settings;
    // The application's re-injection, when it registered one.
    std::function<Task<bool>(std::uint16_t debug_port, std::uint16_t helper_port)> hook;
    // The launcher's own injection, one attempt (used without a hook).
    std::function<Task<Status>(settings::BackendSettings settings)> launcher_inject;
    // The probe's evaluation (one-shot, awaiting the promise); the real one by default.
    std::function<Task<Result<Json>>(std::string websocket_url, std::string expression)> evaluate;
    Sleep sleep;  // none: real time
};

// True: the bridge answered, or it was re-injected. False: official mode, or
// the re-injection failed.
Task<bool> bridge_check_and_reinject(HealthCheckParts parts, std::uint16_t debug_port, std::uint16_t helper_port);

// ---- the watchdog -----------------------------------------------------------------------

struct WatchdogParts {
    std::function<Task<bool>()> check;
    std::function<Task<Status>()> overlay_sync;
    std::function<void(const Status&)> overlay_log;
    // Started with the watchdog, aborted when it stops.
    std::function<Task<void>()> cursor_driver;
    // One "second" of the schedule (ticks every 5, back-off pauses).
    std::chrono::milliseconds second{1000};
};

// Runs until stopped; a stop ends a waiting tick, a round or a pause at once.
Task<void> bridge_watchdog(WatchdogParts parts, async::StopToken stop, std::uint16_t debug_port, std::uint16_t helper_port);

// The back-off of the n-th failure in a row, in seconds (0 below 5).
unsigned watchdog_backoff_secs(std::uint32_t consecutive_failures);

}  // namespace vv::devtools
