#include "launcher/host_process.h"

#include <algorithm>

#include "async/blocking.h"
#include "async/timer.h"
#include "common/json.h"
#include "common/text.h"
#include "launcher/codex_launch.h"
#include "launcher/client_profile.h"
#include "launcher/watcher.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "settings/codex_home_dir.h"
#include "support/app_paths.h"
#include "support/codex_home.h"
#include "support/event_log.h"

namespace vv::launcher {


Result<fs::path> codex_app_dir_resolve(const LauncherProcessState& state, const std::optional<fs::path>& given,
                                       const settings::BackendSettings& settings) {
    std::optional<fs::path> found;
    if (!state.codex_client_profile) {
        std::optional<std::string> saved;
        if (!settings.codexAppPath.empty()) saved = settings.codexAppPath;
        found = support::app_paths_resolve_codex_app(given, saved);
    } else {
        fs::path candidate = given ? *given : fs::path(state.codex_client_profile->appPath);
        found = support::app_paths_executable_in_dir(candidate);
    }
    if (!found) return fail(kAppDirNotFound);
    return *found;
}

namespace {

PortProbes probes_of(const LauncherProcessState& state) {
    PortProbes probes = port_probes_default();
    probes.free_port_near = state.services.loopback_free_port_near;
    return probes;
}

}  // namespace

Result<std::uint16_t> launcher_effective_debug_port(const LauncherProcessState& state, std::uint16_t configured,
                                                    PortOrigin origin) {
    if (state.codex_client_profile) return configured;
    return launcher_port_choose("--debug-port", support::test_instance_debug_port(configured), origin, probes_of(state));
}

Result<std::uint16_t> launcher_effective_helper_port(const LauncherProcessState& state, std::uint16_t configured,
                                                     PortOrigin origin) {
    if (state.codex_client_profile) return configured;
    return launcher_port_choose("--helper-port", support::test_instance_helper_port(configured), origin, probes_of(state));
}

settings::BackendSettings launcher_resolve_profile(const settings::Store& store, const LauncherProcessState& state) {
    return settings_resolve_client_profile(store, state.codex_client_profile);
}

bool launcher_enhancements_active(const settings::BackendSettings& s) {
    if (settings::settings_selection_is_official(s)) return false;
    return s.enhancementsEnabled || s.codexAppSessionDelete || s.codexAppMarkdownExport;
}

Task<Status> patch_computer_use(std::shared_ptr<LauncherProcessState> state, settings::BackendSettings settings) {
    if (!settings.computerUseGuardEnabled) co_return Status{};
    fs::path home;
    if (state->codex_client_profile) {
        home = state->codex_client_profile->codexHome;
    } else {
        auto dir = settings::codex_home_dir();
        if (!dir) co_return fail(dir.error());
        home = *dir;
    }
    auto artifacts = state->services.computer_use_artifacts_resolve(home);
    if (!artifacts) co_return fail(artifacts.error());
    auto patched = state->services.computer_use_sky_exports_patch(home, *artifacts);
    if (!patched) co_return fail(patched.error());
    auto slot = co_await state->computer_use_artifacts.lock();
    *slot = std::move(*artifacts);
    co_return Status{};
}

std::vector<std::uint32_t> launcher_target_process_ids(const LauncherProcessState& state) {
    if (state.codex_client_profile) return codex_process_ids_in_app_dir(fs::path(state.codex_client_profile->appPath));
    if (auto dir = state.current_app_dir()) return codex_process_ids_in_app_dir(*dir);
    return codex_process_ids();
}

namespace {

// The exit code as a signed 32-bit number; an end by signal reads as 128 + the signal, as shells report it.
std::int32_t exit_code_of(const platform::ExitStatus& st) {
    if (st.code) return *st.code;
    return 128 + st.signal.value_or(0);
}

}  // namespace

std::optional<bool> launcher_codex_child_exited_check(LauncherProcessState& state) {
    state.reap_released_children();
    auto slot = state.codex_child.try_lock();
    if (!slot) return std::nullopt;
    if (!**slot) return std::nullopt;
    auto status = (**slot)->try_wait();
    if (!status) return std::nullopt;
    if (!*status) return true;
    const std::int32_t code = exit_code_of(**status);

    std::string app_dir;
    if (state.codex_client_profile)
        app_dir = state.codex_client_profile->appPath;
    else if (auto dir = state.current_app_dir())
        app_dir = platform::display(*dir);
    auto targets = launcher_target_process_ids(state);
    if (!state.codex_child_exit_reported.exchange(true)) {
        std::vector<std::uint32_t> others;
        for (auto pid : codex_process_ids())
            if (!std::binary_search(targets.begin(), targets.end(), pid)) others.push_back(pid);
        (void)support::log_event("launcher.codex_child_exited", Json{{"app_dir", app_dir},
                                                                     {"exit_code", code},
                                                                     {"success", code == 0},
                                                                     {"target_dir_pids", targets},
                                                                     {"other_codex_pids", others}});
    }
    return !targets.empty();
}

Task<std::optional<bool>> launcher_codex_child_check(std::shared_ptr<LauncherProcessState> state) {
    co_return launcher_codex_child_exited_check(*state);
}

Task<void> supervised_task_slot_stop(TaskSlot* slot) {
    auto held = co_await slot->lock();
    if (!*held) co_return;
    SupervisedTask task = std::move(**held);
    held->reset();
    (void)co_await task.stop();
}

Task<void> launcher_restart_background_task(std::shared_ptr<LauncherProcessState> state, std::uint16_t debug_port,
                                            std::uint16_t helper_port) {
    auto hook = state->current_reinject_hook();
    auto profile = state->codex_client_profile;
    auto body = state->services.bridge_watchdog;
    SupervisedTask next = async::spawn_stoppable(
        "bridge_watchdog", [body, hook, profile, debug_port, helper_port](async::StopToken stop) -> Task<void> {
            BridgeWatchdogStart start;
            start.client_paths = profile;
            start.stop = stop;
            start.reinject_hook = hook;
            start.debug_port = debug_port;
            start.helper_port = helper_port;
            auto run = body(std::move(start));
            co_await std::move(run);
        });
    auto held = co_await state->bridge_watchdog_task.lock();
    std::optional<SupervisedTask> previous = std::move(*held);
    *held = std::move(next);
    // The replaced watchdog has ended before the restart returns.
    if (previous) (void)co_await previous->stop();
}

Task<void> launcher_stop_background_task(std::shared_ptr<LauncherProcessState> state) {
    co_await supervised_task_slot_stop(&state->computer_use_guard_task);
    co_await supervised_task_slot_stop(&state->bridge_watchdog_task);
    co_await supervised_task_slot_stop(&state->helper_server_task);
}

Task<void> report_status(std::string) { co_return; }

namespace {

constexpr std::chrono::milliseconds kChildPoll{200};

// Polls the child until it has ended; a failing question counts as ended.
Task<void> await_child_exit(platform::ChildProcess& child) {
    while (true) {
        auto st = child.try_wait();
        if (!st || *st) co_return;
        co_await async::sleep_for(kChildPoll);
    }
}

}  // namespace

Task<Status> launcher_wait_codex_exit(std::shared_ptr<LauncherProcessState> state, CodexLaunchOutcome launch,
                                      std::chrono::milliseconds interval) {
    if (auto* packaged = std::get_if<Packaged>(&launch)) {
        if (packaged->process_id) {
            std::uint32_t pid = *packaged->process_id;
            auto job = [pid] { return windows_process_wait(pid); };
            auto done = co_await async::run_blocking(std::move(job));
            if (!done) co_return fail(done.error().context("Windows process wait task failed"));
            co_return *done;
        }
    } else {
        auto held = co_await state->codex_child.lock();
        std::optional<platform::ChildProcess> child = std::move(*held);
        held->reset();
        if (child) co_await await_child_exit(*child);
    }

    auto dir = state->current_app_dir();
    auto targets = [state, dir] {
        state->reap_released_children();
        if (state->codex_client_profile)
            return codex_process_ids_in_app_dir(fs::path(state->codex_client_profile->appPath));
        if (dir) return codex_process_ids_in_app_dir(*dir);
        return codex_process_ids();
    };
    co_await processes_gone_wait(std::move(targets), interval);
    co_return Status{};
}

Task<void> processes_gone_wait(std::function<std::vector<std::uint32_t>()> targets, std::chrono::milliseconds interval) {
    int empty = 0;
    while (true) {
        empty = targets().empty() ? empty + 1 : 0;
        if (empty >= kExitEmptyChecks) co_return;
        co_await async::sleep_for(interval);
    }
}

CommandList codex_quit_macos(const fs::path& app_path) {
    std::string name = "Codex";
    fs::path stem = app_path.filename().empty() ? app_path.parent_path().stem() : app_path.stem();
    if (!stem.empty() && text::is_valid_utf8(stem.string())) name = stem.string();
    return {"osascript", "-e", "on run argv", "-e", "tell application (item 1 of argv) to quit", "-e", "end run", name};
}

Task<void> launcher_terminate_codex(std::shared_ptr<LauncherProcessState> state, CodexLaunchOutcome launch) {
    if (auto* packaged = std::get_if<Packaged>(&launch)) {
        if (!packaged->process_id) co_return;
        std::uint32_t pid = *packaged->process_id;
        auto job = [pid] { return windows_process_terminate(pid); };
        (void)co_await async::run_blocking(std::move(job));
        co_return;
    }
    const Spawned& spawned = std::get<Spawned>(launch);
    {
        auto held = co_await state->codex_child.lock();
        std::optional<platform::ChildProcess> child = std::move(*held);
        held->reset();
        if (child && child->kill()) {
            // Bounded: a process that ignores even this is left to the system.
            for (int i = 0; i < 50; ++i) {
                auto st = child->try_wait();
                if (!st || *st) break;
                co_await async::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    if (!spawned.via_macos_open) co_return;
    auto a = std::find(spawned.command.begin(), spawned.command.end(), "-a");
    if (a == spawned.command.end() || a + 1 == spawned.command.end()) co_return;
    if (spawned.skip_macos_quit.value_or(true)) co_return;
    CommandList quit = codex_quit_macos(fs::path(*(a + 1)));
    platform::SpawnOptions o;
    o.stdout_mode = platform::ChildStream::Null;
    o.stderr_mode = platform::ChildStream::Null;
    auto child = platform::ChildProcess::start(quit.front(), CommandList(quit.begin() + 1, quit.end()), o);
    if (!child) {
        (void)child.error().context("failed to request macOS app quit for " + *(a + 1));
        co_return;
    }
    for (int i = 0; i < 100; ++i) {  // at most 10 s
        auto st = child->try_wait();
        if (!st || *st) break;
        co_await async::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vv::launcher
