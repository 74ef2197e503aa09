#pragma once
// AppBridgeHooks: the application's thirty bridge operations, bound to the
// installation this launcher serves (its client profile, Codex home and
// user-script store), plus the page it last injected into and the DevTools
// port of the latest router.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ports.h"

namespace vv::app {

class AppBridgeHooks : public BridgeHooks {
public:
    // `helper_port`: the port the run's helper listens on once it has bound (0 before).
    AppBridgeHooks(Ports ports, std::optional<settings::CodexClientProfile> profile, UserScriptStore store,
                   fs::path codex_home, std::shared_ptr<const std::atomic<std::uint16_t>> helper_port)
        : client_profile(std::move(profile)),
          user_script_store(std::move(store)),
          codex_home_path(std::move(codex_home)),
          ports_(std::move(ports)),
          helper_port_(std::move(helper_port)) {}

    const std::optional<settings::CodexClientProfile> client_profile;
    const UserScriptStore user_script_store;
    const fs::path codex_home_path;

    // The composer attempts the page bridge's router answers from.
    const std::shared_ptr<service::ComposerStats>& composer_stats() const { return ports_.composer_stats.share(); }
    // The settings store the page bridge's settings hooks read and write through.
    const std::shared_ptr<const settings::Store>& settings_store() const { return ports_.settings_store.share(); }

    std::optional<std::string> injected_page_ws_url() const;
    void set_injected_page_ws_url(std::string url);
    std::uint16_t devtools_port() const;
    void set_devtools_port(std::uint16_t port);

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
    const Ports ports_;
    const std::shared_ptr<const std::atomic<std::uint16_t>> helper_port_;
    mutable std::mutex m_;
    std::optional<std::string> injected_page_ws_url_;
    std::uint16_t devtools_port_ = 9229;
};

// The settings of the served client: loaded, with the profile's selection in
// place; "目标 Codex 客户端 Profile 不存在，拒绝使用全局选择" when the profile is gone.
Result<settings::BackendSettings> client_profile_settings_load(const settings::Store& store,
                                                               const std::optional<settings::CodexClientProfile>& p);
// The vendor gateway's statistics of one composer session, checked against the
// relay scope before and after the request (the served client's settings).
Task<Result<Json>> gateway_session_stats(Port<const settings::Store> store, Port<ChannelPort> channels,
                                         Port<TransportPort> transport,
                                         std::optional<settings::CodexClientProfile> client_profile,
                                         fs::path codex_home_path, std::string session_id);
// The session-repair routes' parser (blocking).
Result<Json> session_repair_route_parse(SessionRepairPort& repair, fs::path codex_home, std::string path, Json body);
// The inspector URL for a page target; the id must be letters, digits, "-" or
// "_" and goes percent-encoded into the URL.
Result<std::string> devtools_inspector_url(std::uint16_t port, std::string_view target_id);
// The gateway's session statistics URL for a relay's upstreamBaseUrl.
Result<std::string> composer_gateway_stats_url(std::string_view upstream_base_url, std::string_view session_id);

inline constexpr const char* kProfileMissing = "目标 Codex 客户端 Profile 不存在，拒绝使用全局选择";

}  // namespace vv::app
