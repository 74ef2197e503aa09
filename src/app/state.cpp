#include "app/state.h"

#include "app/bridge_hooks.h"
#include "app/options.h"
#include "app/ports.h"
#include "app/thread_hooks.h"
#include "platform/env.h"
#include "platform/known_folders.h"
#include "platform/port_owner.h"
#include "support/codex_home.h"
#include "support/paths.h"

namespace vv::app {

std::shared_ptr<SessionRepairRoute> LauncherCore::current_session_repair_route() {
    std::lock_guard lock(session_repair_route_m);
    return session_repair_route;
}

void LauncherCore::set_session_repair_route(SessionRepairRoute route) {
    auto next = std::make_shared<SessionRepairRoute>(std::move(route));
    std::lock_guard lock(session_repair_route_m);
    session_repair_route = std::move(next);
}

fs::path roaming_dir() {
    const fs::path name = "VerorirOveruz";
    if (auto v = platform::env_read("APPDATA"); v.is_set()) return fs::path(v.value) / name;
    // The platform's roaming folder: AppData/Roaming under the profile on
    // Windows, XDG_CONFIG_HOME or ~/.config here.
    if (auto folders = platform::known_folders()) return folders->roaming_app_data / name;
    if (auto v = platform::env_read("XDG_CONFIG_HOME"); v.is_set()) return fs::path(v.value) / name;
    return fs::path(".config") / name;
}

fs::path codex_home_default() {
    if (auto instance = support::test_instance_load(); instance && *instance && !(*instance)->codexHome.empty())
        return fs::path((*instance)->codexHome);
    if (auto v = platform::env_text("CODEX_HOME"); v && !v->empty()) return fs::path(*v);
    if (auto folders = platform::known_folders()) return folders->profile / ".codex";
    return fs::path(".codex");
}

namespace {

fs::path builtin_script_dir() {
    if (auto exe = platform::current_executable(); exe && exe->has_parent_path()) return exe->parent_path() / "user_scripts";
    return fs::path("user_scripts");
}

}  // namespace

LauncherState launcher_state_new(const Ports& ports, std::optional<settings::CodexClientProfile> profile) {
    fs::path codex_home = profile ? profile->codexHome : codex_home_default();
    std::optional<settings::CodexClientProfile> bridge_copy;
    if (profile) bridge_copy = codex_client_paths_from_profile(*profile);

    auto core = std::make_shared<LauncherCore>();
    core->process = std::make_shared<launcher::LauncherProcessState>(profile, ports.launcher_services);
    core->client_profile = std::move(profile);

    fs::path backups = support::app_data_dir().value_or(fs::path()) / "backups";
    auto thread_hooks = std::make_shared<AppLauncherHooks>(ports.threads, ports.session_repair, codex_home,
                                                           ports.session_repair->codex_state_db_resolve(codex_home), backups);

    fs::path roaming = roaming_dir();
    UserScriptStore store{builtin_script_dir(), roaming / "user_scripts", roaming / "user_scripts.json",
                          std::make_shared<std::mutex>()};
    auto bridge_hooks = std::make_shared<AppBridgeHooks>(ports, std::move(bridge_copy), std::move(store), codex_home,
                                                         core->helper_listen_port);
    return LauncherState{std::move(core), std::move(thread_hooks), std::move(bridge_hooks), false};
}

void launcher_state_install_session_repair_route(const LauncherState& state, const Ports& ports) {
    fs::path home = state.thread_hooks->codex_home_path;
    state.core->set_session_repair_route([repair = ports.session_repair, home](std::string path, Json body) {
        return session_repair_route_parse(*repair, home, std::move(path), std::move(body));
    });
}

async::Task<void> replace_task_slot(async::AsyncMutexed<std::optional<async::StoppableTask>>* slot,
                                    async::StoppableTask next) {
    auto held = co_await slot->lock();
    if (*held) {
        async::StoppableTask previous = std::move(**held);
        held->reset();
        (void)co_await previous.stop();
    }
    *held = std::move(next);
}

}  // namespace vv::app
