#include "app/ports.h"

#include <fmt/format.h>

#include "app/host.h"

namespace vv::app {

Error not_wired(std::string_view service) { return Error(fmt::format("{} service is not wired", service)); }

namespace {
template <class T>
std::unexpected<Error> nw(std::string_view service) {
    return std::unexpected(not_wired(service));
}
constexpr std::string_view kLaunch = "Codex launch";
constexpr std::string_view kHelper = "local helper";
constexpr std::string_view kInjection = "DevTools injection";
constexpr std::string_view kThreads = "thread store";
constexpr std::string_view kRepair = "session repair";
constexpr std::string_view kCatalog = "model catalog";
constexpr std::string_view kChannels = "channel picker";
constexpr std::string_view kZed = "Zed remote";
constexpr std::string_view kDesktop = "desktop integration";
constexpr std::string_view kScripts = "user script";
constexpr std::string_view kConfig = "Codex configuration";
constexpr std::string_view kTransport = "upstream transport";

std::mutex g_ports_m;
Ports& ports_storage() {
    static Ports p;
    return p;
}
}  // namespace

Ports ports() {
    std::lock_guard lock(g_ports_m);
    return ports_storage();
}

void set_ports(Ports p) {
    std::lock_guard lock(g_ports_m);
    ports_storage() = std::move(p);
}

Task<Result<LaunchOutcome>> LaunchPort::launch_codex(std::shared_ptr<LaunchContext>) { co_return nw<void>(kLaunch); }
Task<Status> LaunchPort::computer_use_patch(std::shared_ptr<LauncherCore>, settings::BackendSettings) {
    co_return nw<void>(kLaunch);
}
Task<Result<LaunchRecord>> LaunchPort::launch_or_takeover(std::shared_ptr<LauncherCore>, fs::path, std::uint16_t,
                                                          settings::BackendSettings) {
    co_return nw<void>(kLaunch);
}
Task<ChildCheck> LaunchPort::codex_child_check(std::shared_ptr<LauncherCore>) { co_return ChildCheck::Undetermined; }
Task<Status> LaunchPort::restart_background_task(std::shared_ptr<LauncherCore>, std::uint16_t, std::uint16_t) {
    co_return nw<void>(kInjection);
}
Task<Status> LaunchPort::wait_codex_exit(std::shared_ptr<LauncherCore>, LaunchRecord) { co_return nw<void>(kLaunch); }
Task<Status> LaunchPort::terminate_codex(std::shared_ptr<LauncherCore>, LaunchRecord) { co_return nw<void>(kLaunch); }

Status ConfigPort::apply_selection(const settings::BackendSettings&, std::uint16_t,
                                   const std::optional<settings::CodexClientProfile>&) {
    return nw<void>(kConfig);
}

Task<Status> HelperPort::helper_only_bind_and_serve(LauncherState, std::uint16_t) { co_return nw<void>(kHelper); }
Task<Status> HelperPort::helper_runtime_start(std::shared_ptr<LauncherCore>, std::uint16_t) {
    co_return nw<void>(kHelper);
}
Json HelperPort::local_service_status_snapshot(std::optional<settings::CodexClientProfile>, std::uint16_t port) {
    return Json{{"state", "notListening"}, {"port", port},       {"listening", false}, {"provider", ""},
                {"detail", not_wired(kHelper).message()},        {"failureKind", nullptr},
                {"lastError", nullptr},  {"launchFailure", nullptr}};
}

Task<Status> InjectionPort::app_try_inject_with_context(settings::BackendSettings, BridgeRouter, std::uint16_t,
                                                        std::uint16_t, std::function<void(std::string)>) {
    co_return nw<void>(kInjection);
}
Task<Status> InjectionPort::inject_codex(std::shared_ptr<LauncherCore>, std::uint16_t, std::uint16_t) {
    co_return nw<void>(kInjection);
}
Task<bool> InjectionPort::ensure_injection_loop(std::shared_ptr<LauncherHost>, std::uint16_t, std::uint16_t,
                                                std::string) {
    co_return false;
}
Task<Result<std::vector<CdpTarget>>> InjectionPort::cdp_list_targets(std::uint16_t) { co_return nw<void>(kInjection); }
Result<CdpTarget> InjectionPort::pick_injectable_target(const std::vector<CdpTarget>&) { return nw<void>(kInjection); }
Task<Status> InjectionPort::evaluate_in_page(std::string, std::string) { co_return nw<void>(kInjection); }
Task<Result<Json>> InjectionPort::evaluate_value_in_page(std::string, std::string) { co_return nw<void>(kInjection); }
std::string InjectionPort::renderer_revision() { return ""; }

Result<DeleteResult> ThreadStorePort::delete_thread_everywhere(ThreadStore, ThreadRef) { return nw<void>(kThreads); }
Result<DeleteResult> ThreadStorePort::restore_thread_backup(ThreadStore, std::string) { return nw<void>(kThreads); }
Result<ExportResult> ThreadStorePort::export_markdown_task(ThreadStore, ThreadRef) { return nw<void>(kThreads); }
Result<Json> ThreadStorePort::usage_history_task(ThreadStore, ThreadRef) { return nw<void>(kThreads); }
Result<std::optional<ThreadRef>> ThreadStorePort::find_archived_thread(ThreadStore, std::string) {
    return nw<void>(kThreads);
}
Result<Json> ThreadStorePort::move_thread_task(ThreadStore, ThreadRef, std::string) { return nw<void>(kThreads); }
Result<Json> ThreadStorePort::thread_sort_key(ThreadStore, ThreadRef) { return nw<void>(kThreads); }
Result<Json> ThreadStorePort::thread_sort_keys(ThreadStore, std::vector<ThreadRef>) { return nw<void>(kThreads); }

fs::path SessionRepairPort::codex_state_db_resolve(const fs::path& codex_home) { return codex_home / "state_5.sqlite"; }
std::vector<fs::path> SessionRepairPort::codex_state_db_candidates(const fs::path& codex_home) {
    return {codex_home / "state_5.sqlite"};
}
Result<Json> SessionRepairPort::start_session_repair(fs::path, std::string, std::vector<std::string>) {
    return nw<void>(kRepair);
}
Result<Json> SessionRepairPort::inspect_session_repair(fs::path, std::vector<std::string>) { return nw<void>(kRepair); }
Json SessionRepairPort::session_repair_status_read_in(const fs::path&) { return Json{{"state", "idle"}}; }
Result<Json> SessionRepairPort::codex_sqlite_sanitize_model_suffixes(const fs::path&) { return nw<void>(kRepair); }

Task<Result<Json>> CatalogPort::refresh_model_sources(CatalogContext, bool, bool) { co_return nw<void>(kCatalog); }

Task<Result<Json>> ChannelPort::channel_picker_options(ChannelContext, bool) { co_return nw<void>(kChannels); }
Task<Result<Json>> ChannelPort::channel_picker_monitor_stats(ChannelContext, std::uint32_t, bool) {
    co_return nw<void>(kChannels);
}
Result<VandrelProfile> ChannelPort::channel_picker_require_vandrel_profile(const settings::BackendSettings&,
                                                                          const fs::path&) {
    return nw<void>(kChannels);
}
std::string ChannelPort::channel_picker_scope_key(const VandrelProfile&, std::string_view) { return ""; }
Result<settings::BackendSettings> ChannelPort::channel_picker_client_profile_settings(const fs::path&,
                                                                                     const std::optional<std::string>&) {
    return nw<void>(kChannels);
}

Result<Json> ZedPort::zed_remote_status() { return nw<void>(kZed); }
Result<Json> ZedPort::zed_remote_resolve_host(Json) { return nw<void>(kZed); }
Result<Json> ZedPort::zed_remote_fallback_request(Json) { return nw<void>(kZed); }
Result<Json> ZedPort::open_in_zed_remote(Json) { return nw<void>(kZed); }
Result<Json> ZedPort::zed_remote_projects_list(Json) { return nw<void>(kZed); }
Result<Json> ZedPort::zed_remote_remember_project(Json) { return nw<void>(kZed); }
Result<Json> ZedPort::zed_remote_forget_project(Json) { return nw<void>(kZed); }
Result<Json> ZedPort::upstream_worktree_status() { return nw<void>(kZed); }
Result<Json> ZedPort::upstream_worktree_defaults(Json) { return nw<void>(kZed); }
Result<Json> ZedPort::prepare_upstream_worktree(Json) { return nw<void>(kZed); }
Result<Json> ZedPort::create_upstream_worktree(Json) { return nw<void>(kZed); }

bool DesktopPort::window_activate_for_process(std::uint32_t) { return false; }
Status DesktopPort::shell_execute_open(std::string) { return nw<void>(kDesktop); }
Result<fs::path> DesktopPort::desktop_folder_path() { return nw<void>(kDesktop); }
Status DesktopPort::desktop_integration_install(EntryInstallOptions) { return nw<void>(kDesktop); }
Task<Status> DesktopPort::computer_use_guard_start(std::shared_ptr<LauncherCore>, settings::BackendSettings) {
    co_return nw<void>(kDesktop);
}

Result<Json> UserScriptPort::user_scripts_list(const UserScriptStore&) { return nw<void>(kScripts); }
Result<Json> UserScriptPort::user_scripts_set_enabled(const UserScriptStore&, bool) { return nw<void>(kScripts); }
Result<Json> UserScriptPort::user_scripts_set_script_enabled(const UserScriptStore&, std::string, bool) {
    return nw<void>(kScripts);
}
Result<Json> UserScriptPort::user_scripts_delete(const UserScriptStore&, std::string) { return nw<void>(kScripts); }
Result<std::string> UserScriptPort::user_scripts_build_loader(const UserScriptStore&) { return nw<void>(kScripts); }

Task<Result<TransportPort::Answer>> TransportPort::get(std::string, std::string,
                                                       std::vector<std::pair<std::string, std::string>>,
                                                       std::chrono::milliseconds) {
    co_return nw<void>(kTransport);
}

}  // namespace vv::app
