#pragma once
// The run-time state of one launcher run, shared (reference counted) with the
// launcher host, the helper server, the injection and watchdog tasks and the
// application's hooks.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "async/mutex.h"
#include "async/spawn.h"
#include "async/task.h"
#include "common/error.h"
#include "common/json.h"
#include "launcher/process_state.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace vv::app {

namespace fs = std::filesystem;

class AppLauncherHooks;
class AppBridgeHooks;
struct Ports;

// The handler of the helper server's /session-repair/run and /session-repair/inspect
// routes: request path and JSON body in, JSON answer or error out. It blocks.
using SessionRepairRoute = std::function<Result<Json>(std::string path, Json body)>;

// Injects the page runtime again (DevTools port, helper port); true when it worked.
using ReinjectHook = std::function<async::Task<bool>(std::uint16_t debug_port, std::uint16_t helper_port)>;

// The watchdog's current re-injection task, replaced (and stopped) by the next one.
struct ReinjectSlot {
    std::mutex m;
    std::optional<async::StoppableTask> task;
};

struct LauncherCore {
    std::optional<settings::CodexClientProfile> client_profile;
    // The Codex launcher's share of the run: the launched child and its app
    // directory, the exit report, the computer-use artefacts and the slots of
    // the tasks the launcher itself starts (the bridge watchdog).
    std::shared_ptr<launcher::LauncherProcessState> process = std::make_shared<launcher::LauncherProcessState>();
    std::shared_ptr<ReinjectSlot> reinject_slot = std::make_shared<ReinjectSlot>();

    std::mutex session_repair_route_m;
    std::shared_ptr<SessionRepairRoute> session_repair_route;

    async::AsyncMutexed<std::optional<async::StoppableTask>> helper_task;
    async::AsyncMutexed<std::optional<async::StoppableTask>> watchdog_task;
    async::AsyncMutexed<std::optional<async::StoppableTask>> computer_use_task;

    std::mutex reinject_hook_m;
    std::shared_ptr<ReinjectHook> reinject_hook;

    // Copies and swaps under the plain locks.
    std::shared_ptr<SessionRepairRoute> current_session_repair_route();
    void set_session_repair_route(SessionRepairRoute route);  // launcher_state_set_handle
    std::shared_ptr<ReinjectHook> current_reinject_hook();
    void set_reinject_hook(ReinjectHook hook);  // shared_slot_replace
};

struct LauncherState {
    std::shared_ptr<LauncherCore> core;
    std::shared_ptr<AppLauncherHooks> thread_hooks;
    std::shared_ptr<AppBridgeHooks> bridge_hooks;
    bool repair_recent_sessions = false;
};

// The state of one run, its hooks over the ports given.
LauncherState launcher_state_new(const Ports& ports, std::optional<settings::CodexClientProfile> profile);
// The helper's session-repair routes over the session-repair port, for the served Codex home.
void launcher_state_install_session_repair_route(const LauncherState& state, const Ports& ports);

// The roaming directory of the user scripts: APPDATA, else the profile's
// AppData/Roaming (a Windows layout only), else XDG_CONFIG_HOME, else the
// profile's .config, else ".config" - joined with "VerorirOveruz".
fs::path roaming_dir();

// Takes the task out of the slot, sends its stop signal and waits for its end;
// the slot stays locked meanwhile. An empty slot returns at once.
async::Task<void> stop_task_slot(async::AsyncMutexed<std::optional<async::StoppableTask>>* slot);
// Starts nothing: stores `next` after stopping the task held before.
async::Task<void> replace_task_slot(async::AsyncMutexed<std::optional<async::StoppableTask>>* slot,
                                    async::StoppableTask next);

}  // namespace vv::app
