#pragma once
// Building routers and the request handler a bridge session calls.
#include <memory>

#include "bridge/hooks.h"

namespace vv::bridge {

// The core launcher's router: the given bridge and thread hooks and core
// settings hooks over the settings file, without app path or client profile.
BridgeRouter routes_build_core_router(std::shared_ptr<const BridgeHooks> bridge,
                                      std::shared_ptr<const LauncherHooks> launcher);

// A handler over the router: each call copies the router into its own
// request and runs the dispatcher there; it always answers.
BridgeRequestHandler bridge_request_handler(BridgeRouter router);

}  // namespace vv::bridge
