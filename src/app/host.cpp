#include "app/host.h"

#include "app/bridge_hooks.h"
#include "app/guard.h"
#include "app/options.h"
#include "app/router.h"
#include "app/thread_hooks.h"
#include "async/blocking.h"
#include "common/json.h"
#include "launcher/client_profile.h"
#include "launcher/host_process.h"
#include "platform/fs.h"
#include "settings/client_profiles.h"
#include "support/app_paths.h"
#include "support/codex_home.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::app {


inline constexpr const char* kAppDirMissing =
    "未找到 Codex 桌面应用安装目录。请先安装并至少启动过一次 Codex/ChatGPT 客户端；若已安装，可在「系统设置 → 版本与更新 → "
    "高级设置」中手动指定安装目录。";

bool launcher_enhancements_active(const settings::BackendSettings& s) {
    if (settings::settings_selection_is_official(s)) return false;
    return s.enhancementsEnabled || s.codexAppSessionDelete || s.codexAppMarkdownExport;
}

Result<fs::path> codex_app_dir_resolve(const LauncherCore& core, const std::optional<fs::path>& app_path,
                                       const settings::BackendSettings& s) {
    std::optional<fs::path> found;
    if (!core.client_profile) {
        std::optional<std::string> saved;
        if (!s.codexAppPath.empty()) saved = s.codexAppPath;
        found = support::app_paths_resolve_codex_app(app_path, saved);
    } else {
        if (app_path) found = support::app_paths_executable_in_dir(*app_path);
        if (!found) found = support::app_paths_executable_in_dir(fs::path(core.client_profile->appPath));
    }
    if (!found) return fail(kAppDirMissing);
    return *found;
}

Task<void> launcher_stop_background_task(std::shared_ptr<LauncherCore> core) {
    co_await stop_task_slot(&core->computer_use_task);
    co_await stop_task_slot(&core->watchdog_task);
    // The Codex launcher's own tasks (its bridge watchdog among them).
    co_await launcher::launcher_stop_background_task(core->process);
    co_await stop_task_slot(&core->helper_task);
}

namespace {

Task<bool> reinject_once(Port<InjectionPort> injection, std::string app_path, std::shared_ptr<AppBridgeHooks> bridge_hooks,
                         std::shared_ptr<AppLauncherHooks> thread_hooks, std::uint16_t debug_port,
                         std::uint16_t helper_port) {
    settings::BackendSettings s = settings::settings_default();
    if (auto path = support::settings_file_path()) {
        if (auto loaded = settings::settings_load(*path)) s = std::move(*loaded);
    }
    s = settings::settings_apply_client_profile_selection(std::move(s), app_path);
    BridgeRouter router = app_bridge_router(debug_port, bridge_hooks, thread_hooks, app_path);
    auto on_page = [bridge_hooks](std::string url) { bridge_hooks->set_injected_page_ws_url(std::move(url)); };
    auto injected =
        co_await injection->app_try_inject_with_context(std::move(s), std::move(router), debug_port, helper_port,
                                                        std::move(on_page));
    if (!injected) {
        (void)support::log_event("launcher.bridge_reinject_failed", Json{{"debug_port", debug_port},
                                                                         {"helper_port", helper_port},
                                                                         {"message", injected.error().message()}});
        co_return false;
    }
    co_return true;
}

}  // namespace

ReinjectHook app_reinject_hook(Port<InjectionPort> injection, std::string app_path,
                               std::shared_ptr<AppBridgeHooks> bridge_hooks, std::shared_ptr<AppLauncherHooks> thread_hooks) {
    return [injection, app_path, bridge_hooks, thread_hooks](std::uint16_t debug_port, std::uint16_t helper_port) {
        return reinject_once(injection, app_path, bridge_hooks, thread_hooks, debug_port, helper_port);
    };
}

bool channel_monitor_bins_complete(const std::vector<Json>& values) {
    for (const auto& v : values) {
        if (!v.is_object() || !v.contains("bins")) return false;
        const Json& bins = v["bins"];
        if (!bins.is_array() || bins.size() != 30) return false;
    }
    return true;
}

std::optional<std::string> string_list_find(const std::vector<std::string>& list, std::string_view text) {
    for (const auto& s : list)
        if (s == text) return s;
    return std::nullopt;
}

// ---- AppLauncherHost ------------------------------------------------------------------

Result<fs::path> AppLauncherHost::resolve_app_dir(std::optional<fs::path> app_path, const settings::BackendSettings& s) {
    return codex_app_dir_resolve(*state_.core, app_path, s);
}

std::uint16_t AppLauncherHost::effective_debug_port(std::uint16_t requested) {
    if (state_.core->client_profile) return requested;
    return loopback_free_port_near(support::test_instance_debug_port(requested));
}

std::uint16_t AppLauncherHost::effective_helper_port(std::uint16_t requested) {
    if (state_.core->client_profile) return requested;
    return loopback_free_port_near(support::test_instance_helper_port(requested));
}

Task<Result<settings::BackendSettings>> AppLauncherHost::resolve_profile() {
    settings::BackendSettings s = launcher::settings_resolve_client_profile(state_.core->client_profile);
    if (state_.repair_recent_sessions) s.providerSyncEnabled = true;  // this launch only, never saved
    co_return s;
}

Task<Status> AppLauncherHost::request_session_repair() {
    auto home = state_.thread_hooks->codex_home_path;
    auto job = [repair = ports_.session_repair, home] { return repair->start_session_repair(home, "recent", {}); };
    auto r = co_await async::run_blocking(std::move(job));
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::unexpected(r->error());
    Json fields = r->value().is_object() ? r->value() : Json::object();
    (void)support::log_event("launcher.session_repair_requested", fields);
    co_return Status{};
}

Task<Status> AppLauncherHost::apply_selection_default_port(settings::BackendSettings s) {
    co_return co_await apply_selection(std::move(s), support::test_instance_helper_port(kDefaultHelperPort));
}

Task<Status> AppLauncherHost::apply_selection(settings::BackendSettings s, std::uint16_t helper_port) {
    co_return ports_.config->apply_selection(s, helper_port, state_.core->client_profile);
}

Task<Status> AppLauncherHost::prepare_computer_use(settings::BackendSettings s) {
    co_return co_await ports_.launch->computer_use_patch(state_.core, std::move(s));
}

Task<Status> AppLauncherHost::start_helper(std::uint16_t helper_port) {
    launcher_state_install_session_repair_route(state_, ports_);
    co_return co_await ports_.helper->helper_runtime_start(state_.core, helper_port);
}

Task<Result<LaunchRecord>> AppLauncherHost::launch_codex(fs::path app_dir, std::uint16_t debug_port,
                                                         settings::BackendSettings s) {
    co_return co_await ports_.launch->launch_or_takeover(state_.core, std::move(app_dir), debug_port, std::move(s));
}

Task<BridgeRouter> AppLauncherHost::bridge_router(std::uint16_t debug_port, std::string app_path) {
    co_return app_bridge_router(debug_port, state_.bridge_hooks, state_.thread_hooks, std::move(app_path));
}

Task<Status> AppLauncherHost::inject_with_router(std::uint16_t debug_port, std::uint16_t helper_port, BridgeRouter r) {
    settings::BackendSettings s = launcher::settings_resolve_client_profile(state_.core->client_profile);
    auto hooks = state_.bridge_hooks;
    auto on_page = [hooks](std::string url) { hooks->set_injected_page_ws_url(std::move(url)); };
    co_return co_await ports_.injection->app_try_inject_with_context(std::move(s), std::move(r), debug_port, helper_port,
                                                                      std::move(on_page));
}

Task<ChildCheck> AppLauncherHost::check_codex_child() {
    co_return co_await ports_.launch->codex_child_check(state_.core);
}

Task<bool> AppLauncherHost::ensure_injection(std::uint16_t debug_port, std::uint16_t helper_port, std::string app_path) {
    co_return co_await ports_.injection->ensure_injection_loop(shared_from_this(), debug_port, helper_port,
                                                               std::move(app_path));
}

Task<Status> AppLauncherHost::restart_background_task(std::uint16_t debug_port, std::uint16_t helper_port,
                                                      std::string app_path) {
    state_.core->set_reinject_hook(
        app_reinject_hook(ports_.injection, std::move(app_path), state_.bridge_hooks, state_.thread_hooks));
    co_return co_await ports_.launch->restart_background_task(state_.core, debug_port, helper_port);
}

Task<Status> AppLauncherHost::start_computer_use_guard(settings::BackendSettings s) {
    if (!s.computerUseGuardEnabled) co_return Status{};
    co_return co_await ports_.desktop->computer_use_guard_start(state_.core, std::move(s));
}

Task<void> AppLauncherHost::update_status(std::string) { co_return; }

Task<Status> AppLauncherHost::wait_codex_exit(LaunchRecord record) {
    co_return co_await ports_.launch->wait_codex_exit(state_.core, std::move(record));
}

Task<void> AppLauncherHost::stop_background_tasks(std::uint16_t) { co_await launcher_stop_background_task(state_.core); }

Task<Status> AppLauncherHost::terminate_codex(LaunchRecord record) {
    co_return co_await ports_.launch->terminate_codex(state_.core, std::move(record));
}

std::shared_ptr<LauncherHost> launcher_host_new(const LauncherState& state, const Ports& ports) {
    return std::make_shared<AppLauncherHost>(state, ports);
}

}  // namespace vv::app
