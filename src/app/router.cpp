#include "support/app_paths.h"
#include "app/router.h"

#include <mutex>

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

std::mutex g_dispatcher_m;
BridgeDispatcher g_dispatcher;

}  // namespace

BridgeRouter bridge_router_plain(std::shared_ptr<AppBridgeHooks> bridge_hooks,
                                 std::shared_ptr<AppLauncherHooks> thread_hooks, std::string app_path) {
    auto settings = std::make_shared<bridge::CoreSettingsHooks>(current_settings_path(), fs::path(app_path), std::nullopt);
    return BridgeRouter{std::move(settings), std::move(bridge_hooks), std::move(thread_hooks)};
}

BridgeRouter bridge_router_with_profile(std::shared_ptr<AppBridgeHooks> bridge_hooks,
                                        std::shared_ptr<AppLauncherHooks> thread_hooks, std::string app_path,
                                        settings::CodexClientProfile profile) {
    auto settings = std::make_shared<bridge::CoreSettingsHooks>(current_settings_path(), fs::path(app_path),
                                                                std::move(profile.appPath));
    return BridgeRouter{std::move(settings), std::move(bridge_hooks), std::move(thread_hooks)};
}

BridgeRouter app_bridge_router(std::uint16_t debug_port, std::shared_ptr<AppBridgeHooks> bridge_hooks,
                               std::shared_ptr<AppLauncherHooks> thread_hooks, std::string app_path) {
    bridge_hooks->set_devtools_port(debug_port);
    if (!bridge_hooks->client_profile) return bridge_router_plain(std::move(bridge_hooks), std::move(thread_hooks), app_path);
    auto copy = codex_client_paths_from_profile(*bridge_hooks->client_profile);
    return bridge_router_with_profile(std::move(bridge_hooks), std::move(thread_hooks), std::move(app_path),
                                      std::move(copy));
}

void set_bridge_dispatcher(BridgeDispatcher dispatcher) {
    std::lock_guard lock(g_dispatcher_m);
    g_dispatcher = std::move(dispatcher);
}

namespace {

// A free coroutine: everything it uses is a parameter, so it lives in its own
// frame, however long the caller keeps the handler.
Task<Result<Json>> handle_bridge_call(BridgeRouter shares, std::string path, Json payload) {
    BridgeDispatcher dispatch;
    {
        std::lock_guard lock(g_dispatcher_m);
        dispatch = g_dispatcher;
    }
    if (!dispatch) {
        Json sid = payload.is_object() && payload.contains("session_id") && payload["session_id"].is_string()
                       ? payload["session_id"]
                       : Json(nullptr);
        co_return Json{{"status", "failed"}, {"session_id", sid}, {"message", "bridge service is not wired"}};
    }
    auto op = dispatch(std::move(shares), std::move(path), std::move(payload));
    Json answer = co_await std::move(op);
    co_return answer;
}

}  // namespace

BridgeRequestHandler app_bridge_request_handler(BridgeRouter router) {
    return [router](std::string path, Json payload) {
        return handle_bridge_call(router, std::move(path), std::move(payload));  // fresh shares per call
    };
}

}  // namespace vv::app
