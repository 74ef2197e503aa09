#include "bridge/core_bridge_hooks.h"

#include <fmt/format.h>

#include "bridge/route_helpers.h"
#include "support/event_log.h"

namespace vv::bridge {

namespace {
Error unwired(std::string_view service) { return Error(fmt::format("{} service is not wired", service)); }
}  // namespace

Task<Result<Json>> CoreBridgeHooks::list_user_scripts() const { co_return empty_user_scripts_answer(); }

Task<Result<Json>> CoreBridgeHooks::set_user_scripts_enabled(bool enabled) const {
    Json out = empty_user_scripts_answer();
    out["enabled"] = enabled;
    co_return out;
}

Task<Result<Json>> CoreBridgeHooks::set_user_script_enabled(std::string, bool) const {
    co_return empty_user_scripts_answer();
}

Task<Result<Json>> CoreBridgeHooks::delete_user_script(std::string) const { co_return empty_user_scripts_answer(); }

Task<Result<Json>> CoreBridgeHooks::reload_user_scripts() const {
    auto op = list_user_scripts();
    co_return co_await std::move(op);
}

Task<Result<Json>> CoreBridgeHooks::open_devtools() const {
    co_return std::unexpected(Error("No DevTools target configured"));
}

Task<Result<Json>> CoreBridgeHooks::open_manager() const {
    if (!services_.spawn_sibling) co_return std::unexpected(unwired("manager start"));
    auto started = services_.spawn_sibling(kManagerProgramName);
    if (!started) co_return std::unexpected(std::move(started.error()));
    Json out = Json::object();
    out["status"] = "ok";
    out["path"] = std::move(*started);
    co_return out;
}

Task<Result<Json>> CoreBridgeHooks::backend_status() const {
    Json fields = Json::object();
    fields["debug_port"] = devtools_port;
    fields["version"] = kBackendVersion;
    (void)support::log_event("bridge.backend_status_ok", fields);
    Json out = Json::object();
    out["status"] = "ok";
    out["message"] = "后端已连接";
    out["version"] = kBackendVersion;
    out["rendererRevision"] = services_.renderer_revision ? services_.renderer_revision() : std::string();
    co_return out;
}

Task<Result<Json>> CoreBridgeHooks::request_session_repair(Json) const {
    co_return std::unexpected(Error("session repair is unavailable in this launcher"));
}

Task<Result<Json>> CoreBridgeHooks::inspect_repair_sessions(Json) const {
    co_return std::unexpected(Error("session repair inspection is unavailable in this launcher"));
}

Task<Result<Json>> CoreBridgeHooks::session_repair_status() const {
    if (!services_.session_repair_status) co_return Json{{"state", "idle"}};
    co_return services_.session_repair_status();
}

Task<Result<Json>> CoreBridgeHooks::codex_model_catalog() const {
    if (!services_.refresh_model_sources) co_return std::unexpected(unwired("model catalog"));
    auto op = services_.refresh_model_sources(false, true);
    co_return co_await std::move(op);
}

Task<Result<Json>> CoreBridgeHooks::refresh_codex_model_catalog() const {
    if (!services_.refresh_model_sources) co_return std::unexpected(unwired("model catalog"));
    auto op = services_.refresh_model_sources(true, true);
    co_return co_await std::move(op);
}

Task<Result<Json>> CoreBridgeHooks::channel_options() const {
    if (!services_.channel_picker_options) co_return std::unexpected(unwired("channel picker"));
    auto op = services_.channel_picker_options(false);
    co_return co_await std::move(op);
}

Task<Result<Json>> CoreBridgeHooks::refresh_channel_options() const {
    if (!services_.channel_picker_options) co_return std::unexpected(unwired("channel picker"));
    auto op = services_.channel_picker_options(true);
    co_return co_await std::move(op);
}

Task<Result<Json>> CoreBridgeHooks::channel_stats_5min() const {
    if (!services_.channel_picker_monitor_stats) co_return std::unexpected(unwired("channel picker"));
    auto op = services_.channel_picker_monitor_stats(5, false);
    co_return co_await std::move(op);
}

Task<Result<Json>> CoreBridgeHooks::channel_stats_30min() const {
    if (!services_.channel_picker_monitor_stats) co_return std::unexpected(unwired("channel picker"));
    auto op = services_.channel_picker_monitor_stats(30, false);
    co_return co_await std::move(op);
}

Task<Result<Json>> CoreBridgeHooks::refresh_channel_stats(std::uint8_t window_minutes) const {
    if (!services_.channel_picker_monitor_stats) co_return std::unexpected(unwired("channel picker"));
    auto op = services_.channel_picker_monitor_stats(window_minutes, true);
    co_return co_await std::move(op);
}

Task<Result<Json>> CoreBridgeHooks::composer_gateway_stats(std::string session_id) const {
    if (!services_.gateway_session_stats) co_return std::unexpected(unwired("gateway session statistics"));
    auto op = services_.gateway_session_stats(std::move(session_id));
    co_return co_await std::move(op);
}

Result<Json> CoreBridgeHooks::zed_worktree(std::string_view service, Json payload) const {
    if (!services_.zed_worktree) return std::unexpected(unwired("Zed remote"));
    return services_.zed_worktree(service, std::move(payload));
}

Task<Result<Json>> CoreBridgeHooks::zed_status() const { co_return zed_worktree("zed_remote_status", Json::object()); }
Task<Result<Json>> CoreBridgeHooks::zed_resolve_host(Json p) const {
    co_return zed_worktree("zed_remote_resolve_host", std::move(p));
}
Task<Result<Json>> CoreBridgeHooks::zed_fallback_request(Json p) const {
    co_return zed_worktree("zed_remote_fallback_request", std::move(p));
}
Task<Result<Json>> CoreBridgeHooks::zed_open(Json p) const { co_return zed_worktree("open_in_zed_remote", std::move(p)); }
Task<Result<Json>> CoreBridgeHooks::zed_projects(Json p) const {
    co_return zed_worktree("zed_remote_projects_list", std::move(p));
}
Task<Result<Json>> CoreBridgeHooks::zed_remember_project(Json p) const {
    co_return zed_worktree("zed_remote_remember_project", std::move(p));
}
Task<Result<Json>> CoreBridgeHooks::zed_forget_project(Json p) const {
    co_return zed_worktree("zed_remote_forget_project", std::move(p));
}
Task<Result<Json>> CoreBridgeHooks::worktree_status() const {
    co_return zed_worktree("upstream_worktree_status", Json::object());
}
Task<Result<Json>> CoreBridgeHooks::worktree_defaults(Json p) const {
    co_return zed_worktree("upstream_worktree_defaults", std::move(p));
}
Task<Result<Json>> CoreBridgeHooks::worktree_prepare(Json p) const {
    co_return zed_worktree("prepare_upstream_worktree", std::move(p));
}
Task<Result<Json>> CoreBridgeHooks::worktree_create(Json p) const {
    co_return zed_worktree("create_upstream_worktree", std::move(p));
}

}  // namespace vv::bridge
