#pragma once
// The services of the areas that start-up calls but does not own. Each is a
// small interface without bodies; app_ports() (wiring.cpp) builds every
// implementation and hands them over in one Ports record, whose members have
// no default, so a port left out does not compile. Start-up receives the
// record as a value and passes it on; tests build theirs the same way with
// their fakes in place.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launch_types.h"
#include "app/state.h"
#include "async/event.h"
#include "async/task.h"
#include "bridge/hooks.h"
#include "common/error.h"
#include "devtools/targets.h"
#include "page/user_scripts.h"
#include "service/api_transport.h"
#include "service/composer_stats.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace vv::app {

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

// ---- launching and watching the Codex app ------------------------------------------

class LaunchPort {
public:
    virtual ~LaunchPort() = default;
    // The launch coordinator: applies the selection, starts the helper when
    // needed, starts or takes over the Codex app, then the post-launch work;
    // writes the stages into the context as they begin.
    virtual Task<Result<LaunchOutcome>> launch_codex(std::shared_ptr<LaunchContext> context) = 0;
    virtual Task<Status> computer_use_patch(std::shared_ptr<LauncherCore> core, settings::BackendSettings settings) = 0;
    virtual Task<Result<launcher::CodexLaunchOutcome>> launch_or_takeover(std::shared_ptr<LauncherCore> core,
                                                                          fs::path app_dir, std::uint16_t debug_port,
                                                                          settings::BackendSettings settings) = 0;
    // Whether the launched app still runs; none when that cannot be told.
    virtual Task<std::optional<bool>> codex_child_check(std::shared_ptr<LauncherCore> core) = 0;
    // Starts a new bridge watchdog with core's re-injection hook and replaces the previous one.
    virtual Task<Status> restart_background_task(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                                                 std::uint16_t helper_port) = 0;
    virtual Task<Status> wait_codex_exit(std::shared_ptr<LauncherCore> core, LaunchRecord record) = 0;
    virtual Task<Status> terminate_codex(std::shared_ptr<LauncherCore> core, LaunchRecord record) = 0;
};

// ---- applying the selection to the Codex home --------------------------------------

class ConfigPort {
public:
    virtual ~ConfigPort() = default;
    virtual Status apply_selection(const settings::BackendSettings& settings, std::uint16_t helper_port,
                                   const std::optional<settings::CodexClientProfile>& client_profile) = 0;
};

// ---- the local helper server ---------------------------------------------------------

class HelperPort {
public:
    virtual ~HelperPort() = default;
    // Takes the start lock, binds the port (retrying while busy), spawns the
    // accept loop into the run's helper server slot and returns.
    virtual Task<Status> helper_only_bind_and_serve(LauncherState state, std::uint16_t helper_port) = 0;
    virtual Task<Status> helper_runtime_start(std::shared_ptr<LauncherCore> core, std::uint16_t helper_port) = 0;
    virtual Json local_service_status_snapshot(std::optional<settings::CodexClientProfile> profile,
                                               std::uint16_t helper_port) = 0;
};

// ---- DevTools client and injection ---------------------------------------------------

using CdpTarget = devtools::CdpTarget;

// What an injection of the page runtime into the served Codex app is made of.
struct InjectionRequest {
    BridgeRouter router;
    // The user scripts the page gets after the runtime (none: the runtime alone).
    std::optional<page::UserScriptStore> user_scripts;
    std::uint16_t debug_port = 0;
    std::uint16_t helper_port = 0;
    // The settings of one injection, read anew for each.
    std::function<settings::BackendSettings()> settings;
    // Whether the Codex app still runs: false once it is gone, none when that
    // cannot be told (none given: never asked).
    std::function<Task<std::optional<bool>>()> codex_running;
    // Receives the websocket debugger URL of the page chosen.
    std::function<void(std::string)> on_page_chosen;
    // Whether the listener on the DevTools port is the Codex app, asked before
    // the port is sent anything (none given: every listener is trusted).
    std::function<Status(std::uint16_t debug_port)> listener_check;
};

class InjectionPort {
public:
    virtual ~InjectionPort() = default;
    // One injection: up to 20 attempts, ending early once Codex is gone.
    virtual Task<Status> inject(InjectionRequest request) = 0;
    // One injection a second until one is in, Codex is gone or the tries run out.
    virtual Task<bool> ensure_injection(InjectionRequest request) = 0;
    virtual Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t debug_port) = 0;
    virtual Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>& targets) = 0;
    // Connects to the page (5 s), evaluates the expression without awaiting a
    // promise (5 s), checks the reply, closes.
    virtual Task<Status> evaluate_in_page(std::string websocket_url, std::string expression) = 0;
    // The same with the value copied back: the evaluation's result object,
    // whose `result.value` is what the expression gave.
    virtual Task<Result<Json>> evaluate_value_in_page(std::string websocket_url, std::string expression) = 0;
    virtual std::string renderer_revision() = 0;
};

// ---- the Codex thread store (blocking) -----------------------------------------------

struct ThreadStore {
    fs::path state_db_path;
    fs::path backups_dir;
    fs::path codex_home;               // the store touches rollout files only inside its session folders
    std::vector<fs::path> databases;   // state_db_path first, then the home's other candidates
};

class ThreadStorePort {
public:
    virtual ~ThreadStorePort() = default;
    virtual Result<DeleteResult> delete_thread_everywhere(ThreadStore store, ThreadRef r) = 0;
    virtual Result<DeleteResult> restore_thread_backup(ThreadStore store, std::string token) = 0;
    virtual Result<ExportResult> export_markdown_task(ThreadStore store, ThreadRef r) = 0;
    virtual Result<Json> usage_history_task(ThreadStore store, ThreadRef r) = 0;
    virtual Result<std::optional<ThreadRef>> find_archived_thread(ThreadStore store, std::string title) = 0;
    virtual Result<Json> move_thread_task(ThreadStore store, ThreadRef r, std::string target) = 0;
    virtual Result<Json> thread_sort_key(ThreadStore store, ThreadRef r) = 0;
    virtual Result<Json> thread_sort_keys(ThreadStore store, std::vector<ThreadRef> sessions) = 0;
    // Finishes thread edits a crash interrupted: [{id, kind, outcome, note}].
    virtual Result<Json> finish_interrupted_edits(ThreadStore store) = 0;
};

// ---- provider sync and session repair (blocking) -------------------------------------

class SessionRepairPort {
public:
    virtual ~SessionRepairPort() = default;
    // The first candidate with a threads table, else state_5.sqlite in the home.
    virtual fs::path codex_state_db_resolve(const fs::path& codex_home) = 0;
    virtual std::vector<fs::path> codex_state_db_candidates(const fs::path& codex_home) = 0;
    virtual Result<Json> start_session_repair(fs::path codex_home, std::string scope, std::vector<std::string> ids) = 0;
    virtual Result<Json> inspect_session_repair(fs::path codex_home, std::vector<std::string> ids) = 0;
    virtual Json session_repair_status_read_in(const fs::path& codex_home) = 0;
    // The model-suffix cleaner of the Codex databases: {scanned, updated}.
    virtual Result<Json> codex_sqlite_sanitize_model_suffixes(const fs::path& codex_home) = 0;
};

// ---- model catalogue and channel picker ----------------------------------------------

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
                                                     bool disk_snapshot_allowed) = 0;
};

// The maker's relay with its key, as the channel picker resolves it.
struct VandrelProfile {
    settings::RelayProfile profile;
    std::string api_key;
};

class ChannelPort {
public:
    virtual ~ChannelPort() = default;
    virtual Task<Result<Json>> channel_picker_options(ChannelContext context, bool force_refresh) = 0;
    virtual Task<Result<Json>> channel_picker_monitor_stats(ChannelContext context, std::uint32_t window_minutes,
                                                            bool force_refresh) = 0;
    virtual Result<VandrelProfile> channel_picker_require_vandrel_profile(const settings::BackendSettings& s,
                                                                          const fs::path& codex_home) = 0;
    virtual std::string channel_picker_scope_key(const VandrelProfile& profile, std::string_view kind) = 0;
    virtual Result<settings::BackendSettings> channel_picker_client_profile_settings(
        const fs::path& settings_path, const std::optional<std::string>& profile_app_path) = 0;
};

// ---- Zed remote and upstream worktrees -----------------------------------------------

class ZedPort {
public:
    virtual ~ZedPort() = default;
    virtual Result<Json> zed_remote_status() = 0;
    virtual Result<Json> zed_remote_resolve_host(Json payload) = 0;
    virtual Result<Json> zed_remote_fallback_request(Json payload) = 0;
    virtual Result<Json> open_in_zed_remote(Json payload) = 0;
    virtual Result<Json> zed_remote_projects_list(Json payload) = 0;
    virtual Result<Json> zed_remote_remember_project(Json payload) = 0;
    virtual Result<Json> zed_remote_forget_project(Json payload) = 0;
    virtual Result<Json> upstream_worktree_status() = 0;
    virtual Result<Json> upstream_worktree_defaults(Json payload) = 0;
    virtual Result<Json> prepare_upstream_worktree(Json payload) = 0;
    virtual Result<Json> create_upstream_worktree(Json payload) = 0;
};

// ---- desktop integrations ------------------------------------------------------------

struct EntryInstallOptions {
    std::optional<fs::path> shortcut_folder;
    std::optional<fs::path> launcher_program;
    std::optional<fs::path> manager_program;
    bool minimized = false;
};

class DesktopPort {
public:
    virtual ~DesktopPort() = default;
    virtual bool window_activate_for_process(std::uint32_t pid) = 0;
    // Opens a URL or path with the desktop's opener (an argument vector, no shell).
    virtual Status shell_execute_open(std::string target) = 0;
    virtual Result<fs::path> desktop_folder_path() = 0;
    virtual Status desktop_integration_install(EntryInstallOptions options) = 0;
    // Starts the post-launch computer-use guard into the run's guard slot.
    virtual Task<Status> computer_use_guard_start(std::shared_ptr<LauncherCore> core,
                                                  settings::BackendSettings settings) = 0;
};

// ---- the user scripts of the injected page -------------------------------------------

using UserScriptStore = page::UserScriptStore;

class UserScriptPort {
public:
    virtual ~UserScriptPort() = default;
    virtual Result<Json> user_scripts_list(const UserScriptStore& store) = 0;
    virtual Result<Json> user_scripts_set_enabled(const UserScriptStore& store, bool enabled) = 0;
    virtual Result<Json> user_scripts_set_script_enabled(const UserScriptStore& store, std::string key, bool enabled) = 0;
    virtual Result<Json> user_scripts_delete(const UserScriptStore& store, std::string key) = 0;
    virtual Result<std::string> user_scripts_build_loader(const UserScriptStore& store) = 0;
};

// ---- the upstream transport ----------------------------------------------------------

class TransportPort {
public:
    virtual ~TransportPort() = default;
    // Sends one GET with the headers and a time limit; the status and the body (bounded).
    struct Answer {
        int status = 0;
        std::string body;
    };
    virtual Task<Result<Answer>> get(std::string user_agent, std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                     std::chrono::milliseconds timeout) = 0;
};

// ---- the record of every port ---------------------------------------------------------

// One port's implementation, shared. It has no default: a Ports record that
// leaves a port out does not compile.
template <class T>
class Port {
public:
    template <class U>
        requires std::derived_from<U, T>
    Port(std::shared_ptr<U> impl) : impl_(std::move(impl)) {}
    T* operator->() const { return impl_.get(); }
    T& operator*() const { return *impl_; }
    const std::shared_ptr<T>& share() const { return impl_; }

private:
    std::shared_ptr<T> impl_;
};

struct Ports {
    // settings.json with the relay configuration's profile rules and the
    // cache of the file as last loaded: everything that loads or saves the
    // settings goes through it.
    Port<const settings::Store> settings_store;
    Port<LaunchPort> launch;
    Port<ConfigPort> config;
    Port<HelperPort> helper;
    Port<InjectionPort> injection;
    Port<ThreadStorePort> threads;
    Port<SessionRepairPort> session_repair;
    Port<CatalogPort> catalog;
    Port<ChannelPort> channels;
    Port<ZedPort> zed;
    Port<DesktopPort> desktop;
    Port<UserScriptPort> user_scripts;
    Port<TransportPort> transport;
    // The composer attempts of this program and the route probes' samples
    // they are matched against: the helper records into them, the page
    // bridge reads them.
    Port<service::ComposerStats> composer_stats;
    // The clients of the API routes: the transport, the protocol proxy, the
    // Claude relay, the catalogue probe and the channel requests reach the
    // vendor's hosts through them.
    Port<service::ApiClients> api_clients;
    // What the Codex launcher's process control calls in the areas beside it
    // (the DevTools watchdog, the computer-use artefacts, the probes); every
    // member is required.
    launcher::LauncherServices launcher_services;
    // Set when the process is asked to end: the run's default shutdown
    // request, and what ends the helper's wait for a port-conflict answer.
    std::shared_ptr<async::Event> shutdown;
};

// The program's own implementation of every port and of the launcher's
// services (wiring.cpp), built once by the process entry (tests build theirs
// from it). What the areas offer the ones below them (the relay's profile
// rules, the model catalogue's rules, the computer-use guard) is handed to
// those areas' objects as they are built here, so two records share nothing.
// `shutdown`: the process's shutdown request, which the entry creates and its
// signal handler sets (a fresh one by default).
Ports app_ports(std::shared_ptr<async::Event> shutdown = std::make_shared<async::Event>());

}  // namespace vv::app
