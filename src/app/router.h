#pragma once
// The application's bridge router: the core settings hooks with the served
// installation and client profile, the application's bridge and thread hooks.
#include <cstdint>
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

}  // namespace vv::app
