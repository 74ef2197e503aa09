#pragma once
// Bases for the tests' fakes of start-up's ports: every operation of a
// Refusing* port fails (or answers nothing) with "unexpected call: <port>.<operation>",
// so a fake overrides only what its test plays and a call it did not expect
// shows in the test's failure. A test composes its Ports from the program's
// own (app_ports()) with its fakes put in.
#include <string>
#include <string_view>

#include "app/host.h"
#include "app/ports.h"

namespace vv::app::testing {

inline Error unexpected_call(std::string_view what) { return Error("unexpected call: " + std::string(what)); }

class RefusingLaunch : public LaunchPort {
public:
    Task<Result<LaunchOutcome>> launch_codex(std::shared_ptr<LaunchContext>) override {
        co_return std::unexpected(unexpected_call("launch.launch_codex"));
    }
    Task<Status> computer_use_patch(std::shared_ptr<LauncherCore>, settings::BackendSettings) override {
        co_return std::unexpected(unexpected_call("launch.computer_use_patch"));
    }
    Task<Result<launcher::CodexLaunchOutcome>> launch_or_takeover(std::shared_ptr<LauncherCore>, fs::path, std::uint16_t,
                                                                  settings::BackendSettings) override {
        co_return std::unexpected(unexpected_call("launch.launch_or_takeover"));
    }
    Task<std::optional<bool>> codex_child_check(std::shared_ptr<LauncherCore>) override { co_return std::nullopt; }
    Task<Status> restart_background_task(std::shared_ptr<LauncherCore>, std::uint16_t, std::uint16_t) override {
        co_return std::unexpected(unexpected_call("launch.restart_background_task"));
    }
    Task<Status> wait_codex_exit(std::shared_ptr<LauncherCore>, LaunchRecord) override {
        co_return std::unexpected(unexpected_call("launch.wait_codex_exit"));
    }
    Task<Status> terminate_codex(std::shared_ptr<LauncherCore>, LaunchRecord) override {
        co_return std::unexpected(unexpected_call("launch.terminate_codex"));
    }
};

class RefusingHelper : public HelperPort {
public:
    Task<Status> helper_only_bind_and_serve(LauncherState, std::uint16_t) override {
        co_return std::unexpected(unexpected_call("helper.helper_only_bind_and_serve"));
    }
    Task<Status> helper_runtime_start(std::shared_ptr<LauncherCore>, std::uint16_t) override {
        co_return std::unexpected(unexpected_call("helper.helper_runtime_start"));
    }
    Json local_service_status_snapshot(std::optional<settings::CodexClientProfile>, std::uint16_t port) override {
        return Json{{"state", "notListening"}, {"port", port}, {"detail", unexpected_call("helper.status").message()}};
    }
};

class RefusingInjection : public InjectionPort {
public:
    Task<Status> inject(InjectionRequest) override { co_return std::unexpected(unexpected_call("injection.inject")); }
    Task<bool> ensure_injection(InjectionRequest) override { co_return false; }
    Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t) override {
        co_return std::unexpected(unexpected_call("injection.cdp_list_targets"));
    }
    Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>&) override {
        return std::unexpected(unexpected_call("injection.pick_injectable_target"));
    }
    Task<Status> evaluate_in_page(std::string, std::string) override {
        co_return std::unexpected(unexpected_call("injection.evaluate_in_page"));
    }
    Task<Result<Json>> evaluate_value_in_page(std::string, std::string) override {
        co_return std::unexpected(unexpected_call("injection.evaluate_value_in_page"));
    }
    std::string renderer_revision() override { return ""; }
};

class RefusingThreadStore : public ThreadStorePort {
public:
    Result<DeleteResult> delete_thread_everywhere(ThreadStore, ThreadRef) override {
        return std::unexpected(unexpected_call("threads.delete_thread_everywhere"));
    }
    Result<DeleteResult> restore_thread_backup(ThreadStore, std::string) override {
        return std::unexpected(unexpected_call("threads.restore_thread_backup"));
    }
    Result<ExportResult> export_markdown_task(ThreadStore, ThreadRef) override {
        return std::unexpected(unexpected_call("threads.export_markdown_task"));
    }
    Result<Json> usage_history_task(ThreadStore, ThreadRef) override {
        return std::unexpected(unexpected_call("threads.usage_history_task"));
    }
    Result<std::optional<ThreadRef>> find_archived_thread(ThreadStore, std::string) override {
        return std::unexpected(unexpected_call("threads.find_archived_thread"));
    }
    Result<Json> move_thread_task(ThreadStore, ThreadRef, std::string) override {
        return std::unexpected(unexpected_call("threads.move_thread_task"));
    }
    Result<Json> thread_sort_key(ThreadStore, ThreadRef) override {
        return std::unexpected(unexpected_call("threads.thread_sort_key"));
    }
    Result<Json> thread_sort_keys(ThreadStore, std::vector<ThreadRef>) override {
        return std::unexpected(unexpected_call("threads.thread_sort_keys"));
    }
    // Every start asks; a store that was never used has nothing to finish.
    Result<Json> finish_interrupted_edits(ThreadStore) override { return Json::array(); }
};

class RefusingSessionRepair : public SessionRepairPort {
public:
    fs::path codex_state_db_resolve(const fs::path& codex_home) override { return codex_home / "state_5.sqlite"; }
    std::vector<fs::path> codex_state_db_candidates(const fs::path& codex_home) override {
        return {codex_home / "state_5.sqlite"};
    }
    Result<Json> start_session_repair(fs::path, std::string, std::vector<std::string>) override {
        return std::unexpected(unexpected_call("session_repair.start_session_repair"));
    }
    Result<Json> inspect_session_repair(fs::path, std::vector<std::string>) override {
        return std::unexpected(unexpected_call("session_repair.inspect_session_repair"));
    }
    Json session_repair_status_read_in(const fs::path&) override { return Json{{"state", "idle"}}; }
    Result<Json> codex_sqlite_sanitize_model_suffixes(const fs::path&) override {
        return std::unexpected(unexpected_call("session_repair.codex_sqlite_sanitize_model_suffixes"));
    }
};

class RefusingDesktop : public DesktopPort {
public:
    bool window_activate_for_process(std::uint32_t) override { return false; }
    Status shell_execute_open(std::string) override { return std::unexpected(unexpected_call("desktop.shell_execute_open")); }
    Result<fs::path> desktop_folder_path() override {
        return std::unexpected(unexpected_call("desktop.desktop_folder_path"));
    }
    Status desktop_integration_install(EntryInstallOptions) override {
        return std::unexpected(unexpected_call("desktop.desktop_integration_install"));
    }
    Task<Status> computer_use_guard_start(std::shared_ptr<LauncherCore>, settings::BackendSettings) override {
        co_return std::unexpected(unexpected_call("desktop.computer_use_guard_start"));
    }
};

class RefusingUserScripts : public UserScriptPort {
public:
    Result<Json> user_scripts_list(const UserScriptStore&) override {
        return std::unexpected(unexpected_call("user_scripts.user_scripts_list"));
    }
    Result<Json> user_scripts_set_enabled(const UserScriptStore&, bool) override {
        return std::unexpected(unexpected_call("user_scripts.user_scripts_set_enabled"));
    }
    Result<Json> user_scripts_set_script_enabled(const UserScriptStore&, std::string, bool) override {
        return std::unexpected(unexpected_call("user_scripts.user_scripts_set_script_enabled"));
    }
    Result<Json> user_scripts_delete(const UserScriptStore&, std::string) override {
        return std::unexpected(unexpected_call("user_scripts.user_scripts_delete"));
    }
    Result<std::string> user_scripts_build_loader(const UserScriptStore&) override {
        return std::unexpected(unexpected_call("user_scripts.user_scripts_build_loader"));
    }
};

class RefusingChannels : public ChannelPort {
public:
    Task<Result<Json>> channel_picker_options(ChannelContext, bool) override {
        co_return std::unexpected(unexpected_call("channels.channel_picker_options"));
    }
    Task<Result<Json>> channel_picker_monitor_stats(ChannelContext, std::uint32_t, bool) override {
        co_return std::unexpected(unexpected_call("channels.channel_picker_monitor_stats"));
    }
    Result<VandrelProfile> channel_picker_require_vandrel_profile(const settings::BackendSettings&,
                                                                  const fs::path&) override {
        return std::unexpected(unexpected_call("channels.channel_picker_require_vandrel_profile"));
    }
    std::string channel_picker_scope_key(const VandrelProfile&, std::string_view) override { return ""; }
    Result<settings::BackendSettings> channel_picker_client_profile_settings(const fs::path&,
                                                                             const std::optional<std::string>&) override {
        return std::unexpected(unexpected_call("channels.channel_picker_client_profile_settings"));
    }
};

}  // namespace vv::app::testing
