#pragma once
// The DevTools client and the page injection behind the injection port, the
// bridge watchdog of the launch, and the bridge session of each injected page.
#include <cstdint>
#include <memory>

#include "app/ports.h"
#include "devtools/bridge_session.h"
#include "page/pet_overlay.h"

namespace vv::app {

std::shared_ptr<InjectionPort> make_injection_port(Port<UserScriptPort> scripts);

// The bridge watchdog of a launch: the DevTools health check with the pet
// overlay pass, re-injecting through the hook it was started with, until its
// stop signal arrives. The launcher's restart runs it as its task. `overlay`
// is the process's overlay-pass state, which every watchdog shares; `store`
// what the settings of each pass are read through.
Task<void> bridge_watchdog_run(launcher::BridgeWatchdogStart start, std::shared_ptr<page::OverlaySyncState> overlay,
                               std::shared_ptr<const settings::Store> store);

// The page bridge session of each newly injected page, over the router.
devtools::BridgeSessionFactory bridge_session_factory_for(BridgeRouter router);

}  // namespace vv::app
