#pragma once
// The DevTools client and the page injection behind the injection port, the
// bridge watchdog of the launch, and the bridge session of each injected page.
#include <cstdint>
#include <memory>

#include "app/ports.h"
#include "devtools/bridge_session.h"

namespace vv::app {

std::shared_ptr<InjectionPort> make_injection_port(Port<UserScriptPort> scripts);

// Starts a new bridge watchdog with core's re-injection hook and replaces
// (stops) the one before it.
Task<Status> bridge_watchdog_restart(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                                     std::uint16_t helper_port);

// The page bridge session of each newly injected page, over the router.
devtools::BridgeSessionFactory bridge_session_factory_for(BridgeRouter router);

}  // namespace vv::app
