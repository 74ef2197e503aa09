#include "app/router.h"

#include "app/bridge_hooks.h"
#include "app/options.h"
#include "app/thread_hooks.h"
#include "bridge/settings_hooks.h"
#include "settings/client_profiles.h"
#include "support/paths.h"

namespace vv::app {

namespace {

fs::path current_settings_path() {
    auto p = support::settings_file_path();
    return p ? *p : fs::path();
}

}  // namespace

BridgeRouter bridge_router_plain(std::shared_ptr<AppBridgeHooks> bridge_hooks,
                                 std::shared_ptr<AppLauncherHooks> thread_hooks, std::string app_path) {
    auto settings = std::make_shared<bridge::CoreSettingsHooks>(bridge_hooks->settings_store(), current_settings_path(),
                                                                fs::path(app_path), std::nullopt);
    auto composer_stats = bridge_hooks->composer_stats();
    return BridgeRouter{std::move(settings), std::move(bridge_hooks), std::move(thread_hooks), std::move(composer_stats)};
}

BridgeRouter bridge_router_with_profile(std::shared_ptr<AppBridgeHooks> bridge_hooks,
                                        std::shared_ptr<AppLauncherHooks> thread_hooks, std::string app_path,
                                        settings::CodexClientProfile profile) {
    auto settings = std::make_shared<bridge::CoreSettingsHooks>(bridge_hooks->settings_store(), current_settings_path(),
                                                                fs::path(app_path), std::move(profile.appPath));
    auto composer_stats = bridge_hooks->composer_stats();
    return BridgeRouter{std::move(settings), std::move(bridge_hooks), std::move(thread_hooks), std::move(composer_stats)};
}

BridgeRouter app_bridge_router(std::uint16_t debug_port, std::shared_ptr<AppBridgeHooks> bridge_hooks,
                               std::shared_ptr<AppLauncherHooks> thread_hooks, std::string app_path) {
    bridge_hooks->set_devtools_port(debug_port);
    if (!bridge_hooks->client_profile) return bridge_router_plain(std::move(bridge_hooks), std::move(thread_hooks), app_path);
    auto copy = codex_client_paths_from_profile(*bridge_hooks->client_profile);
    return bridge_router_with_profile(std::move(bridge_hooks), std::move(thread_hooks), std::move(app_path),
                                      std::move(copy));
}

}  // namespace vv::app
