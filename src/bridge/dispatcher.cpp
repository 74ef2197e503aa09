#include "bridge/dispatcher.h"

#include <array>
#include <chrono>

#include "bridge/route_helpers.h"
#include "channels/monitor.h"
#include "service/api_transport.h"
#include "service/composer_stats.h"
#include "service/network_quality.h"
#include "support/event_log.h"

namespace vv::bridge {

namespace {

constexpr std::array<std::string_view, 41> kPaths = {
    "/settings/get",
    "/settings/set",
    "/composer-stats",
    "/composer-gateway-stats",
    "/network-quality/snapshot",
    "/diagnostics/log",
    "/user-scripts/list",
    "/user-scripts/set-enabled",
    "/user-scripts/set-script-enabled",
    "/user-scripts/delete",
    "/user-scripts/reload",
    "/devtools/open",
    "/manager/open",
    "/backend/status",
    "/session-repair/run",
    "/session-repair/inspect",
    "/session-repair/status",
    "/codex-model-catalog",
    "/codex-config-model",
    "/codex-model-catalog/refresh",
    "/channel-picker/options",
    "/channel-picker/stats",
    "/zed-remote/status",
    "/zed-remote/resolve-host",
    "/zed-remote/fallback-request",
    "/zed-remote/open",
    "/zed-remote/projects",
    "/zed-remote/remember-project",
    "/zed-remote/forget-project",
    "/upstream-worktree/status",
    "/upstream-worktree/defaults",
    "/upstream-worktree/prepare",
    "/upstream-worktree/create",
    "/delete",
    "/undo",
    "/export-markdown",
    "/thread-usage-history",
    "/archived-thread",
    "/move-thread-workspace",
    "/thread-sort-key",
    "/thread-sort-keys",
};

// JSON true or false gives that value; anything else gives true.
bool payload_switch(const Json& payload, std::string_view key) {
    if (!payload.is_object()) return true;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_boolean()) return true;
    return it->get<bool>();
}

// Only JSON true counts.
bool payload_true(const Json& payload, std::string_view key) {
    if (!payload.is_object()) return false;
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> payload_composer_session(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find("session_id");
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return service::composer_session_id_normalize(it->get_ref<const std::string&>());
}

Json payload_keys(const Json& payload) {
    Json keys = Json::array();
    if (payload.is_object())
        for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::string answer_status(const Json& answer) {
    if (!answer.is_object()) return {};
    auto it = answer.find("status");
    if (it == answer.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

Json answer_of(const Json& payload, Result<Json> outcome) {
    if (!outcome) return bridge_failure_answer(payload, outcome.error());
    return std::move(*outcome);
}

Task<Json> settings_answer(const BridgeRouter& router, const Json& payload, bool set) {
    Result<settings::BackendSettings> loaded;
    if (set) {
        auto op = router.settings->set_settings(payload);
        loaded = co_await std::move(op);
    } else {
        auto op = router.settings->get_settings();
        loaded = co_await std::move(op);
    }
    if (!loaded) co_return bridge_failure_answer(payload, loaded.error());
    auto version_op = router.settings->codex_app_version();
    std::string version = co_await std::move(version_op);
    co_return answer_of(payload, settings_page_answer(*loaded, version));
}

Task<Json> composer_stats(const BridgeRouter& router, const Json& payload) {
    auto id = payload_composer_session(payload);
    if (id) {
        auto op = router.settings->get_settings();
        auto s = co_await std::move(op);
        if (s && s->codexAppComposerMonitor) {
            auto profile = settings::settings_active_relay_profile(*s);
            if (settings::is_vandrel_relay_profile(profile)) {
                if (auto route = service::api_route_load())
                    service::network_quality_ensure_probe(*route, profile.upstreamBaseUrl);
            }
        }
    }
    std::string filter = id ? *id : std::string();
    co_return service::composer_stats_snapshot(std::string_view(filter));
}

// The path's call; the payload stays with the caller for the failure answer.
Task<Json> run_path(const BridgeRouter& router, std::string_view path, const Json& payload) {
    const BridgeHooks& b = *router.bridge;
    const LauncherHooks& l = *router.launcher;
    Result<Json> r;
    if (path == "/settings/get") {
        auto op = settings_answer(router, payload, false);
        co_return co_await std::move(op);
    }
    if (path == "/settings/set") {
        auto op = settings_answer(router, payload, true);
        co_return co_await std::move(op);
    }
    if (path == "/composer-stats") {
        auto op = composer_stats(router, payload);
        co_return co_await std::move(op);
    }
    if (path == "/composer-gateway-stats") {
        auto id = payload_composer_session(payload);
        if (!id) co_return bridge_failure_answer(payload, Error("缺少会话标识"));
        auto op = b.composer_gateway_stats(std::move(*id));
        r = co_await std::move(op);
    } else if (path == "/network-quality/snapshot") {
        r = service::network_quality_snapshot();
    } else if (path == "/diagnostics/log") {
        r = renderer_event_log(payload);
    } else if (path == "/user-scripts/list") {
        auto op = b.list_user_scripts();
        r = co_await std::move(op);
    } else if (path == "/user-scripts/set-enabled") {
        auto op = b.set_user_scripts_enabled(payload_switch(payload, "enabled"));
        r = co_await std::move(op);
    } else if (path == "/user-scripts/set-script-enabled") {
        auto op = b.set_user_script_enabled(payload_text(payload, "key"), payload_switch(payload, "enabled"));
        r = co_await std::move(op);
    } else if (path == "/user-scripts/delete") {
        auto op = b.delete_user_script(payload_text(payload, "key"));
        r = co_await std::move(op);
    } else if (path == "/user-scripts/reload") {
        auto op = b.reload_user_scripts();
        r = co_await std::move(op);
    } else if (path == "/devtools/open") {
        auto op = b.open_devtools();
        r = co_await std::move(op);
    } else if (path == "/manager/open") {
        auto op = b.open_manager();
        r = co_await std::move(op);
    } else if (path == "/backend/status") {
        auto op = b.backend_status();
        r = co_await std::move(op);
    } else if (path == "/session-repair/run") {
        auto op = b.request_session_repair(payload);
        r = co_await std::move(op);
    } else if (path == "/session-repair/inspect") {
        auto op = b.inspect_repair_sessions(payload);
        r = co_await std::move(op);
    } else if (path == "/session-repair/status") {
        auto op = b.session_repair_status();
        r = co_await std::move(op);
    } else if (path == "/codex-model-catalog" || path == "/codex-config-model") {
        auto op = b.codex_model_catalog();
        r = co_await std::move(op);
    } else if (path == "/codex-model-catalog/refresh") {
        auto op = b.refresh_codex_model_catalog();
        r = co_await std::move(op);
    } else if (path == "/channel-picker/options") {
        auto op = payload_true(payload, "forceRefresh") ? b.refresh_channel_options() : b.channel_options();
        r = co_await std::move(op);
    } else if (path == "/channel-picker/stats") {
        auto params = channels::channel_monitor_parse_params(payload);
        if (!params) co_return bridge_failure_answer(payload, params.error());
        auto op = params->force_refresh            ? b.refresh_channel_stats(params->window_minutes)
                  : params->window_minutes == 30 ? b.channel_stats_30min()
                                                 : b.channel_stats_5min();
        r = co_await std::move(op);
    } else if (path == "/zed-remote/status") {
        auto op = b.zed_status();
        r = co_await std::move(op);
    } else if (path == "/zed-remote/resolve-host") {
        auto op = b.zed_resolve_host(payload);
        r = co_await std::move(op);
    } else if (path == "/zed-remote/fallback-request") {
        auto op = b.zed_fallback_request(payload);
        r = co_await std::move(op);
    } else if (path == "/zed-remote/open") {
        auto op = b.zed_open(payload);
        r = co_await std::move(op);
    } else if (path == "/zed-remote/projects") {
        auto op = b.zed_projects(payload);
        r = co_await std::move(op);
    } else if (path == "/zed-remote/remember-project") {
        auto op = b.zed_remember_project(payload);
        r = co_await std::move(op);
    } else if (path == "/zed-remote/forget-project") {
        auto op = b.zed_forget_project(payload);
        r = co_await std::move(op);
    } else if (path == "/upstream-worktree/status") {
        auto op = b.worktree_status();
        r = co_await std::move(op);
    } else if (path == "/upstream-worktree/defaults") {
        auto op = b.worktree_defaults(payload);
        r = co_await std::move(op);
    } else if (path == "/upstream-worktree/prepare") {
        auto op = b.worktree_prepare(payload);
        r = co_await std::move(op);
    } else if (path == "/upstream-worktree/create") {
        auto op = b.worktree_create(payload);
        r = co_await std::move(op);
    } else if (path == "/delete") {
        auto op = l.delete_session(payload_session_and_title(payload));
        auto outcome = co_await std::move(op);
        r = delete_result_to_json(std::move(outcome));
    } else if (path == "/undo") {
        auto op = l.undo_delete(payload_text(payload, "undo_token"));
        auto outcome = co_await std::move(op);
        r = delete_result_to_json(std::move(outcome));
    } else if (path == "/export-markdown") {
        auto op = l.export_session_markdown(payload_session_and_title(payload));
        auto outcome = co_await std::move(op);
        r = export_result_to_json(std::move(outcome));
    } else if (path == "/thread-usage-history") {
        auto op = l.session_usage_history(payload_session_and_title(payload));
        r = co_await std::move(op);
    } else if (path == "/archived-thread") {
        auto op = l.lookup_archived_thread(payload_text(payload, "title"));
        auto outcome = co_await std::move(op);
        r = archived_thread_to_json(std::move(outcome));
    } else if (path == "/move-thread-workspace") {
        auto op = l.move_session_workspace(payload_session_and_title(payload), payload_text(payload, "target_cwd"));
        r = co_await std::move(op);
    } else if (path == "/thread-sort-key") {
        auto op = l.session_sort_key(payload_session_and_title(payload));
        r = co_await std::move(op);
    } else {  // "/thread-sort-keys"
        auto op = l.session_sort_keys(payload_session_list(payload));
        r = co_await std::move(op);
    }
    co_return answer_of(payload, std::move(r));
}

}  // namespace

bool bridge_path_known(std::string_view path) {
    for (auto p : kPaths)
        if (p == path) return true;
    return false;
}

Task<Json> dispatch_bridge_request(BridgeRouter router, std::string path, Json payload) {
    auto started = std::chrono::steady_clock::now();
    {
        Json fields = Json::object();
        fields["path"] = path;
        fields["payload_keys"] = payload_keys(payload);
        (void)support::log_event("bridge.request", fields);
    }
    if (!bridge_path_known(path)) {
        Json fields = Json::object();
        fields["path"] = path;
        (void)support::log_event("bridge.unknown_path", fields);
        Json answer = Json::object();
        answer["status"] = "failed";
        answer["session_id"] = "";
        answer["message"] = "Unknown bridge path";
        co_return answer;
    }
    auto op = run_path(router, path, payload);
    Json answer = co_await std::move(op);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    Json fields = Json::object();
    fields["path"] = path;
    fields["elapsed_ms"] = static_cast<std::uint64_t>(elapsed.count());
    fields["status"] = answer_status(answer);
    (void)support::log_event("bridge.response", fields);
    co_return answer;
}

}  // namespace vv::bridge
