#pragma once
// The services of subsystems that start-up calls but does not own. Each is a
// small interface whose default body answers that the service is not wired;
// the owning subsystem installs its implementation with install_ports() (the
// one plug point, src/app/wiring.cpp), so start-up itself never changes when
// a subsystem arrives. Tests install recording fakes the same way.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launch_types.h"
#include "app/state.h"
#include "async/task.h"
#include "bridge/hooks.h"
#include "common/error.h"
#include "devtools/targets.h"
#include "page/user_scripts.h"
#include "settings/settings.h"

namespace vv::app {

class LauncherHost;

// The page bridge's records and hook interfaces, as start-up names them.
using bridge::BridgeHooks;
using bridge::BridgeRequestHandler;
using bridge::BridgeRouter;
using bridge::DeleteResult;
using bridge::ExportResult;
using bridge::LauncherHooks;
using bridge::SettingsHooks;
using bridge::ThreadRef;
template <class T>
using Task = async::Task<T>;

// "{service} service is not wired".
Error not_wired(std::string_view service);

// ---- subsystem 5: Codex launcher and process control ----------------------------

enum class ChildCheck { Running, Gone, Undetermined };

class LaunchPort {
public:
    virtual ~LaunchPort() = default;
    // The launch coordinator: applies the selection, starts the helper when
    // needed, starts or takes over the Codex app, then the post-launch work;
    // writes the stages into the context as they begin.
    virtual Task<Result<LaunchOutcome>> launch_codex(std::shared_ptr<LaunchContext> context);
    virtual Task<Status> computer_use_patch(std::shared_ptr<LauncherCore> core, settings::BackendSettings settings);
    virtual Task<Result<LaunchRecord>> launch_or_takeover(std::shared_ptr<LauncherCore> core, fs::path app_dir,
                                                          std::uint16_t debug_port, settings::BackendSettings settings);
    virtual Task<ChildCheck> codex_child_check(std::shared_ptr<LauncherCore> core);
    // Starts a new bridge watchdog with core's re-injection hook and replaces the previous one.
    virtual Task<Status> restart_background_task(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                                                 std::uint16_t helper_port);
    virtual Task<Status> wait_codex_exit(std::shared_ptr<LauncherCore> core, LaunchRecord record);
    virtual Task<Status> terminate_codex(std::shared_ptr<LauncherCore> core, LaunchRecord record);
};

// ---- subsystem 4: applying the selection to the Codex home ------------------------

class ConfigPort {
public:
    virtual ~ConfigPort() = default;
    virtual Status apply_selection(const settings::BackendSettings& settings, std::uint16_t helper_port,
                                   const std::optional<settings::CodexClientProfile>& client_profile);
};

// ---- subsystem 6: the local helper server -------------------------------------------

class HelperPort {
public:
    virtual ~HelperPort() = default;
    // Takes the start lock, binds the port (retrying while busy), spawns the
    // accept loop into the state's helper_task and returns.
    virtual Task<Status> helper_only_bind_and_serve(LauncherState state, std::uint16_t helper_port);
    virtual Task<Status> helper_runtime_start(std::shared_ptr<LauncherCore> core, std::uint16_t helper_port);
    virtual Json local_service_status_snapshot(std::optional<settings::CodexClientProfile> profile,
                                               std::uint16_t helper_port);
};

// ---- subsystem 11: DevTools client and injection -------------------------------------

using CdpTarget = devtools::CdpTarget;

class InjectionPort {
public:
    virtual ~InjectionPort() = default;
    // `on_page_chosen` receives the websocket debugger URL of the page chosen.
    virtual Task<Status> app_try_inject_with_context(settings::BackendSettings settings, BridgeRouter router,
                                                     std::uint16_t debug_port, std::uint16_t helper_port,
                                                     std::function<void(std::string)> on_page_chosen);
    virtual Task<Status> inject_codex(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                                      std::uint16_t helper_port);
    virtual Task<bool> ensure_injection_loop(std::shared_ptr<LauncherHost> host, std::uint16_t debug_port,
                                             std::uint16_t helper_port, std::string app_path);
    virtual Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t debug_port);
    virtual Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>& targets);
    // Connects to the page (5 s), evaluates the expression without awaiting a
    // promise (5 s), checks the reply, closes.
    virtual Task<Status> evaluate_in_page(std::string websocket_url, std::string expression);
    // The same with the value copied back: the evaluation's result object,
    // whose `result.value` is what the expression gave.
    virtual Task<Result<Json>> evaluate_value_in_page(std::string websocket_url, std::string expression);
    virtual std::string renderer_revision();
};

// ---- subsystem 15: the Codex thread store (blocking) ---------------------------------

struct ThreadStore {
    fs::path state_db_path;
    fs::path backups_dir;
    fs::path codex_home;               // the store touches rollout files only inside its session folders
    std::vector<fs::path> databases;   // state_db_path first, then the home's other candidates
};

class ThreadStorePort {
public:
    virtual ~ThreadStorePort() = default;
    virtual Result<DeleteResult> delete_thread_everywhere(ThreadStore store, ThreadRef r);
    virtual Result<DeleteResult> restore_thread_backup(ThreadStore store, std::string token);
    virtual Result<ExportResult> export_markdown_task(ThreadStore store, ThreadRef r);
    virtual Result<Json> usage_history_task(ThreadStore store, ThreadRef r);
    virtual Result<std::optional<ThreadRef>> find_archived_thread(ThreadStore store, std::string title);
    virtual Result<Json> move_thread_task(ThreadStore store, ThreadRef r, std::string target);
    virtual Result<Json> thread_sort_key(ThreadStore store, ThreadRef r);
    virtual Result<Json> thread_sort_keys(ThreadStore store, std::vector<ThreadRef> sessions);
};

// ---- subsystem 16: provider sync and session repair (blocking) ------------------------

class SessionRepairPort {
public:
    virtual ~SessionRepairPort() = default;
    // The first candidate with a threads table, else state_5.sqlite in the home.
    virtual fs::path codex_state_db_resolve(const fs::path& codex_home);
    virtual std::vector<fs::path> codex_state_db_candidates(const fs::path& codex_home);
    virtual Result<Json> start_session_repair(fs::path codex_home, std::string scope, std::vector<std::string> ids);
    virtual Result<Json> inspect_session_repair(fs::path codex_home, std::vector<std::string> ids);
    virtual Json session_repair_status_read_in(const fs::path& codex_home);
    // The model-suffix cleaner of the Codex databases: {scanned, updated}.
    virtual Result<Json> codex_sqlite_sanitize_model_suffixes(const fs::path& codex_home);
};

// ---- subsystems 13 and 14: model catalogue and channel picker -----------------------

struct CatalogContext {
    fs::path codex_home;
    fs::path settings_path;
    settings::BackendSettings settings;
    std::optional<std::string> profile_app_path;
};

struct ChannelContext {
    std::optional<std::string> profile_app_path;
    fs::path codex_home;
    settings::BackendSettings settings;
};

class CatalogPort {
public:
    virtual ~CatalogPort() = default;
    virtual Task<Result<Json>> refresh_model_sources(CatalogContext context, bool force_refresh,
                                                     bool disk_snapshot_allowed);
};

// The maker's relay with its key, as the channel picker resolves it.
struct VandrelProfile {
    settings::RelayProfile profile;
    std::string api_key;
};

class ChannelPort {
public:
    virtual ~ChannelPort() = default;
    virtual Task<Result<Json>> channel_picker_options(ChannelContext context, bool force_refresh);
    virtual Task<Result<Json>> channel_picker_monitor_stats(ChannelContext context, std::uint32_t window_minutes,
                                                            bool force_refresh);
    virtual Result<VandrelProfile> channel_picker_require_vandrel_profile(const settings::BackendSettings& s,
                                                                          const fs::path& codex_home);
    virtual std::string channel_picker_scope_key(const VandrelProfile& profile, std::string_view kind);
    virtual Result<settings::BackendSettings> channel_picker_client_profile_settings(
        const fs::path& settings_path, const std::optional<std::string>& profile_app_path);
};

// ---- subsystem 18: Zed remote and upstream worktrees -----------------------------------

class ZedPort {
public:
    virtual ~ZedPort() = default;
    virtual Result<Json> zed_remote_status();
    virtual Result<Json> zed_remote_resolve_host(Json payload);
    virtual Result<Json> zed_remote_fallback_request(Json payload);
    virtual Result<Json> open_in_zed_remote(Json payload);
    virtual Result<Json> zed_remote_projects_list(Json payload);
    virtual Result<Json> zed_remote_remember_project(Json payload);
    virtual Result<Json> zed_remote_forget_project(Json payload);
    virtual Result<Json> upstream_worktree_status();
    virtual Result<Json> upstream_worktree_defaults(Json payload);
    virtual Result<Json> prepare_upstream_worktree(Json payload);
    virtual Result<Json> create_upstream_worktree(Json payload);
};

// ---- subsystem 19: desktop integrations ------------------------------------------------

struct EntryInstallOptions {
    std::optional<fs::path> shortcut_folder;
    std::optional<fs::path> launcher_program;
    std::optional<fs::path> manager_program;
    bool minimized = false;
};

class DesktopPort {
public:
    virtual ~DesktopPort() = default;
    virtual bool window_activate_for_process(std::uint32_t pid);
    // Opens a URL or path with the desktop's opener (an argument vector, no shell).
    virtual Status shell_execute_open(std::string target);
    virtual Result<fs::path> desktop_folder_path();
    virtual Status desktop_integration_install(EntryInstallOptions options);
    // Starts the post-launch computer-use guard into core's computer_use_task.
    virtual Task<Status> computer_use_guard_start(std::shared_ptr<LauncherCore> core,
                                                  settings::BackendSettings settings);
};

// ---- subsystem 20: the user scripts of the injected page -------------------------------

using UserScriptStore = page::UserScriptStore;

class UserScriptPort {
public:
    virtual ~UserScriptPort() = default;
    virtual Result<Json> user_scripts_list(const UserScriptStore& store);
    virtual Result<Json> user_scripts_set_enabled(const UserScriptStore& store, bool enabled);
    virtual Result<Json> user_scripts_set_script_enabled(const UserScriptStore& store, std::string key, bool enabled);
    virtual Result<Json> user_scripts_delete(const UserScriptStore& store, std::string key);
    virtual Result<std::string> user_scripts_build_loader(const UserScriptStore& store);
};

// ---- subsystem 10: the upstream transport ----------------------------------------------

class TransportPort {
public:
    virtual ~TransportPort() = default;
    // Sends one GET with the headers and a time limit; the status and the body (bounded).
    struct Answer {
        int status = 0;
        std::string body;
    };
    virtual Task<Result<Answer>> get(std::string user_agent, std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                     std::chrono::milliseconds timeout);
};

// ---- the registry -------------------------------------------------------------------------

struct Ports {
    std::shared_ptr<LaunchPort> launch = std::make_shared<LaunchPort>();
    std::shared_ptr<ConfigPort> config = std::make_shared<ConfigPort>();
    std::shared_ptr<HelperPort> helper = std::make_shared<HelperPort>();
    std::shared_ptr<InjectionPort> injection = std::make_shared<InjectionPort>();
    std::shared_ptr<ThreadStorePort> threads = std::make_shared<ThreadStorePort>();
    std::shared_ptr<SessionRepairPort> session_repair = std::make_shared<SessionRepairPort>();
    std::shared_ptr<CatalogPort> catalog = std::make_shared<CatalogPort>();
    std::shared_ptr<ChannelPort> channels = std::make_shared<ChannelPort>();
    std::shared_ptr<ZedPort> zed = std::make_shared<ZedPort>();
    std::shared_ptr<DesktopPort> desktop = std::make_shared<DesktopPort>();
    std::shared_ptr<UserScriptPort> user_scripts = std::make_shared<UserScriptPort>();
    std::shared_ptr<TransportPort> transport = std::make_shared<TransportPort>();
};

// The ports in use (a copy of the shares: safe to keep while others swap them).
Ports ports();
void set_ports(Ports p);
// Installs the implementations of every subsystem built so far (wiring.cpp).
void install_ports();

}  // namespace vv::app
