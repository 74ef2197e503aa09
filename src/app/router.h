#pragma once
// The application's bridge router: the core settings hooks with the served
// installation and client profile, the application's bridge and thread hooks.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/ports.h"

namespace vv::app {

class AppBridgeHooks;
class AppLauncherHooks;

BridgeRouter app_bridge_router(std::uint16_t debug_port, std::shared_ptr<AppBridgeHooks> bridge_hooks,
                               std::shared_ptr<AppLauncherHooks> thread_hooks, std::string app_path);
BridgeRouter bridge_router_plain(std::shared_ptr<AppBridgeHooks> bridge_hooks,
                                 std::shared_ptr<AppLauncherHooks> thread_hooks, std::string app_path);
BridgeRouter bridge_router_with_profile(std::shared_ptr<AppBridgeHooks> bridge_hooks,
                                        std::shared_ptr<AppLauncherHooks> thread_hooks, std::string app_path,
                                        settings::CodexClientProfile profile);

// The dispatcher of the page bridge: path and payload to answer. Until one
// is installed every call answers that the bridge service is not wired.
using BridgeDispatcher = std::function<Task<Json>(BridgeRouter router, std::string path, Json payload)>;
void set_bridge_dispatcher(BridgeDispatcher dispatcher);
// The handler a DevTools session calls: each call gets its own shares of the hooks.
BridgeRequestHandler app_bridge_request_handler(BridgeRouter router);

}  // namespace vv::app
