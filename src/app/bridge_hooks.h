#pragma once
// AppBridgeHooks: the application's thirty bridge operations, bound to the
// installation this launcher serves (its client profile, Codex home and
// user-script store), plus the page it last injected into and the DevTools
// port of the latest router.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/bridge_interfaces.h"
#include "app/ports.h"

namespace vv::app {

class AppBridgeHooks : public BridgeHooks {
public:
    AppBridgeHooks(std::optional<settings::CodexClientProfile> profile, UserScriptStore store, fs::path codex_home)
        : client_profile(std::move(profile)), user_script_store(std::move(store)), codex_home_path(std::move(codex_home)) {}

    const std::optional<settings::CodexClientProfile> client_profile;
    const UserScriptStore user_script_store;
    const fs::path codex_home_path;

    std::optional<std::string> injected_page_ws_url() const;
    void set_injected_page_ws_url(std::string url);
    std::uint16_t devtools_port() const;
    void set_devtools_port(std::uint16_t port);

    Task<Result<Json>> list_user_scripts() override;
    Task<Result<Json>> set_user_scripts_enabled(bool enabled) override;
    Task<Result<Json>> set_user_script_enabled(std::string key, bool enabled) override;
    Task<Result<Json>> delete_user_script(std::string key) override;
    Task<Result<Json>> reload_user_scripts() override;
    Task<Result<Json>> open_devtools() override;
    Task<Result<Json>> open_manager() override;
    Task<Result<Json>> backend_status() override;
    Task<Result<Json>> session_repair_run(Json payload) override;
    Task<Result<Json>> session_repair_inspect(Json payload) override;
    Task<Result<Json>> session_repair_status() override;
    Task<Result<Json>> codex_model_catalog() override;
    Task<Result<Json>> codex_model_catalog_refresh() override;
    Task<Result<Json>> channel_options() override;
    Task<Result<Json>> channel_options_refresh() override;
    Task<Result<Json>> channel_stats_5_minutes() override;
    Task<Result<Json>> channel_stats_30_minutes() override;
    Task<Result<Json>> channel_stats_refresh(std::uint32_t window_minutes) override;
    Task<Result<Json>> composer_gateway_stats(std::string session_id) override;
    Task<Result<Json>> zed_status() override;
    Task<Result<Json>> zed_resolve_host(Json payload) override;
    Task<Result<Json>> zed_fallback_request(Json payload) override;
    Task<Result<Json>> zed_open(Json payload) override;
    Task<Result<Json>> zed_projects(Json payload) override;
    Task<Result<Json>> zed_remember_project(Json payload) override;
    Task<Result<Json>> zed_forget_project(Json payload) override;
    Task<Result<Json>> worktree_status() override;
    Task<Result<Json>> worktree_defaults(Json payload) override;
    Task<Result<Json>> worktree_prepare(Json payload) override;
    Task<Result<Json>> worktree_create(Json payload) override;

private:
    mutable std::mutex m_;
    std::optional<std::string> injected_page_ws_url_;
    std::uint16_t devtools_port_ = 9229;
};

// The settings of the served client: loaded, with the profile's selection in
// place; "目标 Codex 客户端 Profile 不存在，拒绝使用全局选择" when the profile is gone.
Result<settings::BackendSettings> client_profile_settings_load(const std::optional<settings::CodexClientProfile>& p);
// The session-repair routes' parser (blocking).
Result<Json> session_repair_route_parse(fs::path codex_home, std::string path, Json body);
// The renderer revision, computed once per process.
std::string renderer_revision_cached();
// The inspector URL for a page target; the id must be letters, digits, "-" or
// "_" and goes percent-encoded into the URL.
Result<std::string> devtools_inspector_url(std::uint16_t port, std::string_view target_id);
// The gateway's session statistics URL for a relay's upstreamBaseUrl.
Result<std::string> composer_gateway_stats_url(std::string_view upstream_base_url, std::string_view session_id);

inline constexpr const char* kProfileMissing = "目标 Codex 客户端 Profile 不存在，拒绝使用全局选择";

}  // namespace vv::app
