#include "launcher/codex_launch.h"

#include <thread>

#include <fmt/format.h>

#include "async/blocking.h"
#include "common/json.h"
#include "launcher/command_line.h"
#include "launcher/watcher.h"
#include "platform/fs.h"
#include "platform/port_owner.h"
#include "support/codex_home.h"
#include "support/event_log.h"

namespace vv::launcher {


std::uint16_t launcher_inspector_port_preferred(std::uint16_t debug_port) {
    return debug_port >= 65436 ? 65535 : static_cast<std::uint16_t>(debug_port + 100);
}

LaunchDecisions codex_launch_decisions(const LauncherProcessState& state, std::uint16_t debug_port,
                                       const settings::BackendSettings& settings) {
    LaunchDecisions d;
    d.official = settings::settings_selection_is_official(settings);
    d.gateway_relay = settings::settings_active_relay_is_vandrel(settings);
    const bool inspector_work = state.services.work_browser_compat_startup.has_value();
    if (inspector_work && !d.official && (d.gateway_relay || settings.codexAppNativeMenuLocalization))
        d.inspector_port = state.services.loopback_free_port_near(launcher_inspector_port_preferred(debug_port));
    d.host_resolver_rules = !d.official && settings.codexAppFastStartup;
    return d;
}

namespace {

bool has_app_extension(const fs::path& dir) {
    // Byte comparison: "Codex.APP" is not a bundle.
    fs::path last = dir.filename().empty() ? dir.parent_path().filename() : dir.filename();
    return last.extension().string() == ".app";
}

Task<void> store_child(std::shared_ptr<LauncherProcessState> state, platform::ChildProcess child) {
    auto slot = co_await state->codex_child.lock();
    // A child from an earlier launch is let go of: neither killed nor waited for.
    if (*slot) state->release_child(std::move(**slot));
    *slot = std::move(child);
}

Task<void> inspector_work(std::shared_ptr<LauncherProcessState> state, LaunchDecisions d, bool native_menu) {
    if (!d.inspector_port || !state->services.work_browser_compat_startup) co_return;
    co_await (*state->services.work_browser_compat_startup)(*d.inspector_port, native_menu, d.gateway_relay);
}

Result<platform::ChildProcess> start_child(const CommandList& command, platform::SpawnOptions options) {
    std::vector<std::string> args(command.begin() + 1, command.end());
    return platform::ChildProcess::start(command.front(), args, options);
}

// A launcher-started Codex of this directory whose DevTools port is silent
// cannot be driven any more: it is stopped so the new start gets the port.
void stop_undriveable_codex(LauncherProcessState& state, const fs::path& app_dir, std::uint16_t debug_port) {
    if (codex_process_ids_in_app_dir(app_dir).empty() || state.services.cdp_port_listening(debug_port)) return;
    (void)support::log_event("launcher.takeover_running_codex", Json{{"platform", "windows"}, {"debug_port", debug_port}});
    (void)codex_processes_stop(app_dir);
}

enum class Form { Exe, Open, Packaged };

// How the app is started: a packaged app by its identity, a macOS bundle
// through `open`, else its executable. A client profile always names an executable.
Form launch_form(const fs::path& app_dir, std::uint16_t debug_port, const LaunchDecisions& d, bool profile,
                 std::optional<Packaged>& packaged) {
    if (profile) return Form::Exe;
    packaged = d.inspector_port ? codex_command_packaged_inspect(app_dir, debug_port, *d.inspector_port)
                                : codex_command_packaged(app_dir, debug_port);
    if (packaged) return Form::Packaged;
    return has_app_extension(app_dir) ? Form::Open : Form::Exe;
}

Task<Result<CodexLaunchOutcome>> launch_packaged(std::shared_ptr<LauncherProcessState> state, Packaged packaged,
                                                 LaunchDecisions d, bool native_menu) {
    if (d.official) packaged.arguments.clear();
    if (d.host_resolver_rules) packaged_arguments_append(packaged, codex_host_resolver_rules());
    auto activate = state->services.packaged_app_activate;
    auto job = [activate, id = packaged.app_user_model_id, args = packaged.arguments] { return activate(id, args); };
    auto done = co_await async::run_blocking(std::move(job));
    if (!done) co_return fail(done.error().context("packaged app activation task failed"));
    if (!*done) co_return fail(done->error());
    packaged.process_id = **done;
    state->launched_pid.store(**done);
    auto work = inspector_work(state, d, native_menu);
    co_await std::move(work);
    co_return CodexLaunchOutcome(std::move(packaged));
}

CommandList launch_command(Form form, const fs::path& app_dir, std::uint16_t debug_port, const LaunchDecisions& d) {
    CommandList command = form == Form::Open
                              ? (d.inspector_port ? codex_command_macos_inspect(app_dir, debug_port, *d.inspector_port)
                                                  : codex_command_macos(app_dir, debug_port))
                              : (d.inspector_port ? codex_command_exe_inspect(app_dir, debug_port, *d.inspector_port)
                                                  : codex_command_exe(app_dir, debug_port));
    if (d.host_resolver_rules) command.push_back(codex_host_resolver_rules());
    if (d.official) codex_command_strip_for_official(command);
    return command;
}

// The Codex home and user data folder an executable is started with: the
// client profile's, else the test instance's; none for the user's own app.
Result<std::optional<std::pair<fs::path, fs::path>>> executable_homes(const LauncherProcessState& state) {
    if (state.codex_client_profile)
        return std::pair{fs::path(state.codex_client_profile->codexHome), fs::path(state.codex_client_profile->userDataPath)};
    auto instance = support::test_instance_load();
    if (!instance) return std::unexpected(instance.error());
    if (!*instance) return std::nullopt;
    return std::pair{fs::path((*instance)->codexHome), fs::path((*instance)->userDataPath)};
}

// Starts the command as the launcher's Codex child; `failure` names what was started.
Task<Status> spawn_codex_child(std::shared_ptr<LauncherProcessState> state, const CommandList& command,
                               platform::SpawnOptions options, LaunchDecisions d, bool native_menu,
                               std::string failure) {
    auto child = start_child(command, options);
    if (!child) co_return fail(child.error().context(std::move(failure)));
    state->launched_pid.store(child->pid());
    co_await store_child(state, std::move(*child));
    auto work = inspector_work(state, d, native_menu);
    co_await std::move(work);
    co_return Status{};
}

}  // namespace

Task<Result<CodexLaunchOutcome>> codex_launch_or_takeover(std::shared_ptr<LauncherProcessState> state,
                                                          fs::path app_dir, std::uint16_t debug_port,
                                                          settings::BackendSettings settings) {
    state->set_app_dir(app_dir);
    state->codex_child_exit_reported.store(false);
    state->launched_pid.store(0);
    const LaunchDecisions d = codex_launch_decisions(*state, debug_port, settings);
    const bool profile = state->codex_client_profile.has_value();
    const bool native_menu = settings.codexAppNativeMenuLocalization;
    if (!profile && !d.official) stop_undriveable_codex(*state, app_dir, debug_port);

    std::optional<Packaged> packaged;
    const Form form = launch_form(app_dir, debug_port, d, profile, packaged);
    if (form == Form::Packaged) {
        auto op = launch_packaged(state, std::move(*packaged), d, native_menu);
        co_return co_await std::move(op);
    }

    CommandList command = launch_command(form, app_dir, debug_port, d);
    platform::SpawnOptions options = codex_child_spawn_options();
    if (form == Form::Open) {
        if (command.empty()) co_return fail("macOS open command is empty");
        auto spawn = spawn_codex_child(state, command, options, d, native_menu, "failed to launch macOS Codex app");
        auto started = co_await std::move(spawn);
        if (!started) co_return std::unexpected(started.error());
        co_return CodexLaunchOutcome(Spawned{std::move(command), true, false});
    }
    auto homes = executable_homes(*state);
    if (!homes) co_return fail(homes.error());
    if (*homes) {
        command.push_back(fmt::format("{}{}", kUserDataPrefix, platform::display((*homes)->second)));
        codex_child_env(options, (*homes)->first, (*homes)->second);
    }
    if (command.empty()) co_return fail("Codex command is empty");
    auto spawn = spawn_codex_child(state, command, options, d, native_menu,
                                   fmt::format("failed to launch Codex executable {}", command.front()));
    auto started = co_await std::move(spawn);
    if (!started) co_return std::unexpected(started.error());
    co_return CodexLaunchOutcome(Spawned{std::move(command), false, std::nullopt});
}

Status windows_process_wait(std::uint32_t pid) {
    if (!platform::process_running(pid))
        return fail(Error::os(ESRCH).context(fmt::format("failed to open Windows process id {}", pid)));
    while (!platform::process_wait_gone(pid, std::chrono::hours(1))) {
    }
    return {};
}

Status windows_process_terminate(std::uint32_t pid) {
    if (!platform::process_running(pid))
        return fail(Error::os(ESRCH).context(fmt::format("failed to open Windows process id {}", pid)));
    auto st = platform::process_terminate_by_id(pid);
    if (!st) return fail(st.error().context(fmt::format("failed to terminate Windows process id {}", pid)));
    return {};
}

}  // namespace vv::launcher
