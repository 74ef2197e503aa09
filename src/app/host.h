#pragma once
// LauncherHost: the interface through which start-up and the launch sequence
// drive everything that touches the Codex app. The application implements it
// once, AppLauncherHost, over a LauncherState.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/launch_types.h"
#include "app/ports.h"
#include "app/state.h"
#include "launcher/launch_sequence.h"
#include "launcher/port_choice.h"
#include "async/task.h"
#include "common/error.h"
#include "settings/settings.h"

namespace vv::app {

// Whether the launched Codex app still runs: false once it is gone, none when that cannot be told.
using CodexRunningCheck = std::function<Task<std::optional<bool>>()>;
// Whether the listener on a DevTools port is the served Codex app.
using ListenerCheck = std::function<Status(std::uint16_t debug_port)>;

// The launch's steps (the launcher's own interface, which the launch
// sequence calls) and what start-up asks besides: the app folder, the ports,
// the settings, and the wait for, stop and end of what a launch started.
class LauncherHost : public std::enable_shared_from_this<LauncherHost>, public launcher::LaunchSteps {
public:
    virtual Result<fs::path> resolve_app_dir(std::optional<fs::path> app_path, const settings::BackendSettings& s) = 0;
    // The ports of this launch (a command-line port kept or refused with its holder named).
    virtual Result<std::uint16_t> effective_debug_port(std::uint16_t requested, launcher::PortOrigin origin) = 0;
    virtual Result<std::uint16_t> effective_helper_port(std::uint16_t requested, launcher::PortOrigin origin) = 0;
    virtual Task<Result<settings::BackendSettings>> resolve_profile() = 0;
    virtual Task<Status> wait_codex_exit(LaunchRecord record) = 0;
    virtual Task<void> stop_background_tasks(std::uint16_t port) = 0;
    virtual Task<Status> terminate_codex(LaunchRecord record) = 0;
};

class AppLauncherHost : public LauncherHost {
public:
    AppLauncherHost(LauncherState state, Ports ports) : state_(std::move(state)), ports_(std::move(ports)) {}
    const LauncherState& state() const { return state_; }

    Result<fs::path> resolve_app_dir(std::optional<fs::path> app_path, const settings::BackendSettings& s) override;
    Result<std::uint16_t> effective_debug_port(std::uint16_t requested, launcher::PortOrigin origin) override;
    Result<std::uint16_t> effective_helper_port(std::uint16_t requested, launcher::PortOrigin origin) override;
    Task<Result<settings::BackendSettings>> resolve_profile() override;
    Task<Status> request_session_repair() override;
    Task<Status> apply_relay_config(settings::BackendSettings s, std::uint16_t helper_port) override;
    Task<Status> patch_computer_use(settings::BackendSettings s) override;
    Task<Status> start_helper(std::uint16_t helper_port) override;
    Task<Result<launcher::CodexLaunchOutcome>> launch_codex(fs::path app_dir, std::uint16_t debug_port,
                                                            settings::BackendSettings s) override;
    Task<std::optional<bool>> check_codex_child() override;
    Task<bool> ensure_injection(std::uint16_t debug_port, std::uint16_t helper_port, fs::path app_dir) override;
    Task<Status> restart_bridge_watchdog(std::uint16_t debug_port, std::uint16_t helper_port, fs::path app_dir) override;
    Task<Status> restart_computer_use_guard(settings::BackendSettings s) override;
    Task<void> report_status(std::string status) override;
    Task<Status> wait_codex_exit(LaunchRecord record) override;
    Task<void> stop_background_tasks(std::uint16_t port) override;
    Task<Status> terminate_codex(LaunchRecord record) override;

private:
    CodexRunningCheck codex_running();
    LauncherState state_;
    Ports ports_;
};

std::shared_ptr<LauncherHost> launcher_host_new(const LauncherState& state, const Ports& ports);

// The application's re-injection through its own router; it gives up early
// once `codex_running` answers that the app is gone.
ReinjectHook app_reinject_hook(Port<InjectionPort> injection, std::string app_path,
                               std::shared_ptr<AppBridgeHooks> bridge_hooks, std::shared_ptr<AppLauncherHooks> thread_hooks,
                               CodexRunningCheck codex_running,
                               ListenerCheck listener_check = {});

}  // namespace vv::app
