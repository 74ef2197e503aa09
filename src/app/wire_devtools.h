#pragma once
// Installs the DevTools client and the page injection into start-up's ports:
// the injection port, and the bridge watchdog behind the launch port's
// restart of the background task.
#include "app/ports.h"
#include "devtools/bridge_session.h"

namespace vv::app {

void install_devtools(Ports& p);

// The bridge session of a page injected through the application's router.
devtools::BridgeSessionFactory app_bridge_session_factory(BridgeRouter router);

}  // namespace vv::app
