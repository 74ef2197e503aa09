#pragma once
// Page injection: one page target turned into a bridged page. The injection
// connects to the page, installs the binding `codexSessionDeleteV2`, the
// bridge helper and the page scripts (for the open document and every later
// one), answers the binding calls the page made meanwhile, and starts the
// session task that keeps the page's websocket and hands its binding calls to
// the bridge. The session of the page injected before through the same slot
// is replaced: told to stop, it answers the calls it still has in flight
// (those that outlast a few seconds with a rejection) and closes, and only
// then does the new injection return (one that does not end is aborted).
//
// The entry points choose the page (the app's own page only), build the page
// scripts through the services they are given and retry 20 times, 500 ms
// apart, stopping early once the Codex app is seen gone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/oneshot.h"
#include "async/spawn.h"
#include "async/task.h"
#include "common/error.h"
#include "devtools/bridge_session.h"
#include "devtools/targets.h"
#include "settings/settings.h"

namespace vv::devtools {

using Sleep = std::function<Task<void>(std::chrono::steady_clock::duration)>;
Sleep real_sleep();

struct BridgeSessionHandle {
    std::optional<async::StopSource> stop;
    async::TaskHandle task;
};

// The session of the page injected last through it; shared by reference counting.
struct SessionSlot {
    std::mutex m;
    std::optional<BridgeSessionHandle> handle;
};
using SessionSlotPtr = std::shared_ptr<SessionSlot>;

// The bridge helper text for the binding (assets/page/bridge-helper.js).
std::string bridge_helper_script(std::string_view binding);

// Which execution-context origins count as the app's own for a page at this address.
std::function<bool(std::string_view)> page_origin_rule(std::string_view page_url);

// Connects to the page and injects; success once the new session task runs
// and the slot holds it. A failure leaves the slot and the previous session as
// they were. A page script that throws is logged ("bridge.page_script_exception"
// with its exceptionDetails); it does not fail the injection.
Task<Status> bridge_inject(PageInfo page, std::string binding, BridgeSessionFactory sessions,
                           std::vector<std::string> scripts, SessionSlotPtr slot);

// What one injection attempt is built from.
struct InjectionServices {
    // The page scripts in order: the renderer payload, then the user-script
    // loader when there is one.
    std::function<std::vector<std::string>(const settings::BackendSettings&, std::uint16_t helper_port)> page_scripts;
    BridgeSessionFactory sessions;
    // Told the chosen page's websocket URL before it is connected to.
    std::function<void(std::string)> on_page_chosen;
    // Whether the process listening on the DevTools port is the Codex app,
    // asked before anything is sent to the port: an error names the holder
    // and ends the attempt. None: every listener is trusted (tests).
    std::function<Status(std::uint16_t debug_port)> listener_check;
};

// One attempt: skipped (success) in official mode with `skip_event` logged;
// else check the port's listener, list, choose the Codex page, inject.
Task<Status> try_inject_once(settings::BackendSettings settings, std::uint16_t debug_port, std::uint16_t helper_port,
                             InjectionServices services, SessionSlotPtr slot, std::string skip_event);

// The retry rule: at most `attempts` attempts, `pause` after each failure (also
// the last), an early stop when `codex_gone` answers true after a failure.
struct RetryRule {
    unsigned attempts = 20;
    std::chrono::milliseconds pause{500};
    std::function<Task<bool>()> codex_gone;  // none: never stops early
    Sleep sleep;                       // none: real time
};
Task<Status> with_injection_retries(std::function<Task<Status>()> attempt, RetryRule rule);

// The application's injection: up to 20 attempts, each with its own copy of the settings.
Task<Status> app_try_inject_with_context(settings::BackendSettings settings, std::uint16_t debug_port,
                                         std::uint16_t helper_port, InjectionServices services, SessionSlotPtr slot,
                                         std::function<Task<bool>()> codex_gone);

}  // namespace vv::devtools
