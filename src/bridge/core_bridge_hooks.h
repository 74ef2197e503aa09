#pragma once
// The bridge hooks of the core launcher's own injection and re-injection:
// no user-script store and no page target of its own; the other operations
// reach the services of the subsystems that own them through the functions
// the application hands over (each answers "… service is not wired" until
// its subsystem is installed).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/hooks.h"

namespace vv::bridge {

namespace fs = std::filesystem;

inline constexpr const char* kBackendVersion = "2.1.19";
inline constexpr const char* kManagerProgramName = "vandrel-vivaze-manager";

struct CoreBridgeServices {
    // Starts a program of this installation; its path as text.
    std::function<Result<std::string>(std::string_view name)> spawn_sibling;
    std::function<std::string()> renderer_revision;
    // The model catalogue document (the catalogue reports its failures inside).
    std::function<Task<Result<Json>>(bool force_refresh, bool allow_snapshot)> refresh_model_sources;
    std::function<Task<Result<Json>>(bool force_refresh)> channel_picker_options;
    std::function<Task<Result<Json>>(std::uint8_t window_minutes, bool force_refresh)> channel_picker_monitor_stats;
    // {"state": "idle"} when there is no saved status.
    std::function<Json()> session_repair_status;
    std::function<Task<Result<Json>>(std::string session_id)> gateway_session_stats;
    // The Zed remote and upstream worktree services by name ("zed_remote_status",
    // "open_in_zed_remote", "create_upstream_worktree", ...); the payload as sent.
    std::function<Result<Json>(std::string_view service, Json payload)> zed_worktree;
};

class CoreBridgeHooks final : public BridgeHooks {
public:
    CoreBridgeHooks(std::uint16_t devtools_port, fs::path launch_status_file, CoreBridgeServices services)
        : devtools_port(devtools_port), launch_status_file(std::move(launch_status_file)), services_(std::move(services)) {}

    const std::uint16_t devtools_port;
    const fs::path launch_status_file;

    Task<Result<Json>> list_user_scripts() const override;
    Task<Result<Json>> set_user_scripts_enabled(bool enabled) const override;
    Task<Result<Json>> set_user_script_enabled(std::string key, bool enabled) const override;
    Task<Result<Json>> delete_user_script(std::string key) const override;
    Task<Result<Json>> reload_user_scripts() const override;
    Task<Result<Json>> open_devtools() const override;
    Task<Result<Json>> open_manager() const override;
    Task<Result<Json>> backend_status() const override;
    Task<Result<Json>> request_session_repair(Json payload) const override;
    Task<Result<Json>> inspect_repair_sessions(Json payload) const override;
    Task<Result<Json>> session_repair_status() const override;
    Task<Result<Json>> codex_model_catalog() const override;
    Task<Result<Json>> refresh_codex_model_catalog() const override;
    Task<Result<Json>> channel_options() const override;
    Task<Result<Json>> refresh_channel_options() const override;
    Task<Result<Json>> channel_stats_5min() const override;
    Task<Result<Json>> channel_stats_30min() const override;
    Task<Result<Json>> refresh_channel_stats(std::uint8_t window_minutes) const override;
    Task<Result<Json>> composer_gateway_stats(std::string session_id) const override;
    Task<Result<Json>> zed_status() const override;
    Task<Result<Json>> zed_resolve_host(Json payload) const override;
    Task<Result<Json>> zed_fallback_request(Json payload) const override;
    Task<Result<Json>> zed_open(Json payload) const override;
    Task<Result<Json>> zed_projects(Json payload) const override;
    Task<Result<Json>> zed_remember_project(Json payload) const override;
    Task<Result<Json>> zed_forget_project(Json payload) const override;
    Task<Result<Json>> worktree_status() const override;
    Task<Result<Json>> worktree_defaults(Json payload) const override;
    Task<Result<Json>> worktree_prepare(Json payload) const override;
    Task<Result<Json>> worktree_create(Json payload) const override;

private:
    Result<Json> zed_worktree(std::string_view service, Json payload) const;
    CoreBridgeServices services_;
};

}  // namespace vv::bridge
