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
using ReinjectHook = launcher::ReinjectHook;

struct LauncherCore {
    std::optional<settings::CodexClientProfile> client_profile;
    // The Codex launcher's share of the run, which holds the run's tasks: the
    // launched child and its app directory, the exit report, the computer-use
    // artefacts, the slots of the helper server, the bridge watchdog and the
    // computer-use guard, and the watchdog's re-injection hook.
    std::shared_ptr<launcher::LauncherProcessState> process;

    // The port this run's helper listens on, set when it binds; 0 before. The
    // page's status names this helper, wherever start-up put it.
    std::shared_ptr<std::atomic<std::uint16_t>> helper_listen_port = std::make_shared<std::atomic<std::uint16_t>>(0);

    std::mutex session_repair_route_m;
    std::shared_ptr<SessionRepairRoute> session_repair_route;

    // Copies and swaps under the plain lock.
    std::shared_ptr<SessionRepairRoute> current_session_repair_route();
    void set_session_repair_route(SessionRepairRoute route);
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

// The Codex home when no client profile names one: a test instance's, else
// CODEX_HOME, else ~/.codex.
fs::path codex_home_default();

// The roaming directory of the user scripts: APPDATA, else the profile's
// AppData/Roaming (a Windows layout only), else XDG_CONFIG_HOME, else the
// profile's .config, else ".config" - joined with "VerorirOveruz".
fs::path roaming_dir();

// Starts nothing: stores `next` after stopping the task held before.
async::Task<void> replace_task_slot(async::AsyncMutexed<std::optional<async::StoppableTask>>* slot,
                                    async::StoppableTask next);

}  // namespace vv::app
