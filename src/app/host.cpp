#include "app/host.h"

#include "app/bridge_hooks.h"
#include "app/guard.h"
#include "app/options.h"
#include "app/router.h"
#include "app/thread_hooks.h"
#include "async/blocking.h"
#include "common/json.h"
#include "launcher/app_ownership.h"
#include "launcher/client_profile.h"
#include "launcher/host_process.h"
#include "platform/fs.h"
#include "settings/client_profiles.h"
#include "support/app_paths.h"
#include "support/codex_home.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::app {


namespace {

// The page the injection chose is the one the user scripts are reloaded into.
std::function<void(std::string)> page_recorder(std::shared_ptr<AppBridgeHooks> bridge_hooks) {
    return [bridge_hooks](std::string url) { bridge_hooks->set_injected_page_ws_url(std::move(url)); };
}

InjectionRequest request_over(BridgeRouter router, const std::shared_ptr<AppBridgeHooks>& bridge_hooks,
                              std::uint16_t debug_port, std::uint16_t helper_port) {
    InjectionRequest request;
    request.router = std::move(router);
    request.user_scripts = bridge_hooks->user_script_store;
    request.debug_port = debug_port;
    request.helper_port = helper_port;
    request.on_page_chosen = page_recorder(bridge_hooks);
    return request;
}

// The page bridge goes only to the app this launch serves: the process it
// started, or one running from its app directory.
ListenerCheck app_listener_check(std::shared_ptr<launcher::LauncherProcessState> process, const std::string& app_path) {
    std::optional<fs::path> dir;
    if (!app_path.empty()) dir = fs::path(app_path);
    // Held weakly: the check lives in the re-injection hook the process state itself keeps.
    return [weak = std::weak_ptr<launcher::LauncherProcessState>(process), dir](std::uint16_t port) -> Status {
        auto state = weak.lock();
        if (!state) return fail("the launcher is ending");
        return launcher::devtools_port_owner_check(*state, port, dir);
    };
}

Task<bool> reinject_once(Port<InjectionPort> injection, std::string app_path, std::shared_ptr<AppBridgeHooks> bridge_hooks,
                         std::shared_ptr<AppLauncherHooks> thread_hooks, CodexRunningCheck codex_running,
                         ListenerCheck listener_check, std::uint16_t debug_port, std::uint16_t helper_port) {
    BridgeRouter router = app_bridge_router(debug_port, bridge_hooks, thread_hooks, app_path);
    InjectionRequest request = request_over(std::move(router), bridge_hooks, debug_port, helper_port);
    request.settings = [store = bridge_hooks->settings_store(), app_path] {
        settings::BackendSettings s = settings::settings_default();
        if (auto path = support::settings_file_path()) {
            if (auto loaded = store->load(*path)) s = std::move(*loaded);
        }
        return settings::settings_apply_client_profile_selection(std::move(s), app_path);
    };
    request.codex_running = std::move(codex_running);
    request.listener_check = std::move(listener_check);
    auto injected = co_await injection->inject(std::move(request));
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
                               std::shared_ptr<AppBridgeHooks> bridge_hooks, std::shared_ptr<AppLauncherHooks> thread_hooks,
                               CodexRunningCheck codex_running, ListenerCheck listener_check) {
    return [injection, app_path, bridge_hooks, thread_hooks, codex_running, listener_check](std::uint16_t debug_port,
                                                                                            std::uint16_t helper_port) {
        return reinject_once(injection, app_path, bridge_hooks, thread_hooks, codex_running, listener_check, debug_port,
                             helper_port);
    };
}

// ---- AppLauncherHost ------------------------------------------------------------------

Result<fs::path> AppLauncherHost::resolve_app_dir(std::optional<fs::path> app_path, const settings::BackendSettings& s) {
    return launcher::codex_app_dir_resolve(*state_.core->process, app_path, s);
}

Result<std::uint16_t> AppLauncherHost::effective_debug_port(std::uint16_t requested, launcher::PortOrigin origin) {
    return launcher::launcher_effective_debug_port(*state_.core->process, requested, origin);
}

Result<std::uint16_t> AppLauncherHost::effective_helper_port(std::uint16_t requested, launcher::PortOrigin origin) {
    return launcher::launcher_effective_helper_port(*state_.core->process, requested, origin);
}

Task<Result<settings::BackendSettings>> AppLauncherHost::resolve_profile() {
    settings::BackendSettings s = launcher::launcher_resolve_profile(*ports_.settings_store, *state_.core->process);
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

Task<Status> AppLauncherHost::apply_relay_config(settings::BackendSettings s, std::uint16_t helper_port) {
    co_return ports_.config->apply_selection(s, helper_port, state_.core->client_profile);
}

Task<Status> AppLauncherHost::patch_computer_use(settings::BackendSettings s) {
    co_return co_await ports_.launch->computer_use_patch(state_.core, std::move(s));
}

Task<Status> AppLauncherHost::start_helper(std::uint16_t helper_port) {
    launcher_state_install_session_repair_route(state_, ports_);
    co_return co_await ports_.helper->helper_runtime_start(state_.core, helper_port);
}

Task<Result<launcher::CodexLaunchOutcome>> AppLauncherHost::launch_codex(fs::path app_dir, std::uint16_t debug_port,
                                                                         settings::BackendSettings s) {
    co_return co_await ports_.launch->launch_or_takeover(state_.core, std::move(app_dir), debug_port, std::move(s));
}

Task<std::optional<bool>> AppLauncherHost::check_codex_child() {
    co_return co_await ports_.launch->codex_child_check(state_.core);
}

// Asked through this host (a test host's own answer included); none once the host is gone.
CodexRunningCheck AppLauncherHost::codex_running() {
    return [weak = std::weak_ptr<LauncherHost>(shared_from_this())]() -> Task<std::optional<bool>> {
        auto host = weak.lock();
        if (!host) co_return std::nullopt;
        co_return co_await host->check_codex_child();
    };
}

Task<bool> AppLauncherHost::ensure_injection(std::uint16_t debug_port, std::uint16_t helper_port, fs::path app_dir) {
    std::string app_path = platform::display(app_dir);
    ListenerCheck listener_check = app_listener_check(state_.core->process, app_path);
    BridgeRouter router = app_bridge_router(debug_port, state_.bridge_hooks, state_.thread_hooks, std::move(app_path));
    InjectionRequest request = request_over(std::move(router), state_.bridge_hooks, debug_port, helper_port);
    request.settings = [store = ports_.settings_store.share(), profile = state_.core->client_profile] {
        return launcher::settings_resolve_client_profile(*store, profile);
    };
    request.codex_running = codex_running();
    request.listener_check = std::move(listener_check);
    co_return co_await ports_.injection->ensure_injection(std::move(request));
}

Task<Status> AppLauncherHost::restart_bridge_watchdog(std::uint16_t debug_port, std::uint16_t helper_port,
                                                      fs::path app_dir) {
    std::string app_path = platform::display(app_dir);
    ListenerCheck listener_check = app_listener_check(state_.core->process, app_path);
    state_.core->process->set_reinject_hook(app_reinject_hook(ports_.injection, std::move(app_path), state_.bridge_hooks,
                                                              state_.thread_hooks, codex_running(),
                                                              std::move(listener_check)));
    co_return co_await ports_.launch->restart_background_task(state_.core, debug_port, helper_port);
}

Task<Status> AppLauncherHost::restart_computer_use_guard(settings::BackendSettings s) {
    if (!s.computerUseGuardEnabled) co_return Status{};
    co_return co_await ports_.desktop->computer_use_guard_start(state_.core, std::move(s));
}

Task<void> AppLauncherHost::report_status(std::string) { co_return; }

Task<Status> AppLauncherHost::wait_codex_exit(LaunchRecord record) {
    co_return co_await ports_.launch->wait_codex_exit(state_.core, std::move(record));
}

// The computer-use guard, the bridge watchdog and the helper server, in that order.
Task<void> AppLauncherHost::stop_background_tasks(std::uint16_t) {
    co_await launcher::launcher_stop_background_task(state_.core->process);
}

Task<Status> AppLauncherHost::terminate_codex(LaunchRecord record) {
    co_return co_await ports_.launch->terminate_codex(state_.core, std::move(record));
}

std::shared_ptr<LauncherHost> launcher_host_new(const LauncherState& state, const Ports& ports) {
    return std::make_shared<AppLauncherHost>(state, ports);
}

}  // namespace vv::app
