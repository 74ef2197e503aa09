#include "bridge/dispatcher.h"

#include <chrono>

#include "bridge/route_helpers.h"
#include "channels/monitor.h"
#include "service/api_transport.h"
#include "common/text.h"
#include "service/composer_stats.h"
#include "service/network_quality.h"
#include "support/event_log.h"

namespace vv::bridge {

namespace {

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
    return text::session_id_normalize(it->get_ref<const std::string&>());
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
                    router.composer_stats->network_quality()->ensure_probe(*route, profile.upstreamBaseUrl);
            }
        }
    }
    std::string filter = id ? *id : std::string();
    co_return router.composer_stats->snapshot(std::string_view(filter));
}

// A path's call; the payload stays with the caller for the failure answer.
using PathCall = Task<Json> (*)(const BridgeRouter& router, const Json& payload);

struct BridgePath {
    std::string_view path;
    PathCall call;
};

// A hook's outcome as the bridge's answer.
Task<Json> answered(const Json& payload, Task<Result<Json>> op) {
    Result<Json> outcome = co_await std::move(op);
    co_return answer_of(payload, std::move(outcome));
}

// A hook's record outcome, put into its JSON form, as the bridge's answer.
template <class T>
Task<Json> answered_as(const Json& payload, Task<Result<T>> op, Result<Json> (*to_json)(Result<T>)) {
    Result<T> outcome = co_await std::move(op);
    co_return answer_of(payload, to_json(std::move(outcome)));
}

Task<Json> ready(const Json& payload, Result<Json> outcome) { co_return answer_of(payload, std::move(outcome)); }

Task<Json> composer_gateway_stats(const BridgeRouter& router, const Json& payload) {
    auto id = payload_composer_session(payload);
    if (!id) co_return bridge_failure_answer(payload, Error("缺少会话标识"));
    auto op = answered(payload, router.bridge->composer_gateway_stats(std::move(*id)));
    co_return co_await std::move(op);
}

Task<Json> channel_stats(const BridgeRouter& router, const Json& payload) {
    auto params = channels::channel_monitor_parse_params(payload);
    if (!params) co_return bridge_failure_answer(payload, params.error());
    const BridgeHooks& b = *router.bridge;
    auto op = answered(payload, params->force_refresh            ? b.refresh_channel_stats(params->window_minutes)
                                : params->window_minutes == 30 ? b.channel_stats_30min()
                                                               : b.channel_stats_5min());
    co_return co_await std::move(op);
}

Task<Json> model_catalog(const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->codex_model_catalog()); }

// Every path the dispatcher knows, each with its call.
constexpr BridgePath kPaths[] = {
    {"/settings/get", [](const BridgeRouter& r, const Json& p) { return settings_answer(r, p, false); }},
    {"/settings/set", [](const BridgeRouter& r, const Json& p) { return settings_answer(r, p, true); }},
    {"/composer-stats", composer_stats},
    {"/composer-gateway-stats", composer_gateway_stats},
    {"/network-quality/snapshot",
     [](const BridgeRouter& r, const Json& p) { return ready(p, r.composer_stats->network_quality()->snapshot()); }},
    {"/diagnostics/log", [](const BridgeRouter&, const Json& p) { return ready(p, renderer_event_log(p)); }},
    {"/user-scripts/list", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->list_user_scripts()); }},
    {"/user-scripts/set-enabled",
     [](const BridgeRouter& r, const Json& p) {
         return answered(p, r.bridge->set_user_scripts_enabled(payload_switch(p, "enabled")));
     }},
    {"/user-scripts/set-script-enabled",
     [](const BridgeRouter& r, const Json& p) {
         return answered(p, r.bridge->set_user_script_enabled(payload_text(p, "key"), payload_switch(p, "enabled")));
     }},
    {"/user-scripts/delete",
     [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->delete_user_script(payload_text(p, "key"))); }},
    {"/user-scripts/reload", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->reload_user_scripts()); }},
    {"/devtools/open", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->open_devtools()); }},
    {"/manager/open", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->open_manager()); }},
    {"/backend/status", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->backend_status()); }},
    {"/session-repair/run", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->request_session_repair(p)); }},
    {"/session-repair/inspect",
     [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->inspect_repair_sessions(p)); }},
    {"/session-repair/status", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->session_repair_status()); }},
    {"/codex-model-catalog", model_catalog},
    {"/codex-config-model", model_catalog},
    {"/codex-model-catalog/refresh",
     [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->refresh_codex_model_catalog()); }},
    {"/channel-picker/options",
     [](const BridgeRouter& r, const Json& p) {
         return answered(p, payload_true(p, "forceRefresh") ? r.bridge->refresh_channel_options()
                                                            : r.bridge->channel_options());
     }},
    {"/channel-picker/stats", channel_stats},
    {"/zed-remote/status", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->zed_status()); }},
    {"/zed-remote/resolve-host", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->zed_resolve_host(p)); }},
    {"/zed-remote/fallback-request",
     [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->zed_fallback_request(p)); }},
    {"/zed-remote/open", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->zed_open(p)); }},
    {"/zed-remote/projects", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->zed_projects(p)); }},
    {"/zed-remote/remember-project",
     [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->zed_remember_project(p)); }},
    {"/zed-remote/forget-project",
     [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->zed_forget_project(p)); }},
    {"/upstream-worktree/status", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->worktree_status()); }},
    {"/upstream-worktree/defaults",
     [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->worktree_defaults(p)); }},
    {"/upstream-worktree/prepare", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->worktree_prepare(p)); }},
    {"/upstream-worktree/create", [](const BridgeRouter& r, const Json& p) { return answered(p, r.bridge->worktree_create(p)); }},
    {"/delete",
     [](const BridgeRouter& r, const Json& p) {
         return answered_as(p, r.launcher->delete_session(payload_session_and_title(p)), delete_result_to_json);
     }},
    {"/undo",
     [](const BridgeRouter& r, const Json& p) {
         return answered_as(p, r.launcher->undo_delete(payload_text(p, "undo_token")), delete_result_to_json);
     }},
    {"/export-markdown",
     [](const BridgeRouter& r, const Json& p) {
         return answered_as(p, r.launcher->export_session_markdown(payload_session_and_title(p)), export_result_to_json);
     }},
    {"/thread-usage-history",
     [](const BridgeRouter& r, const Json& p) {
         return answered(p, r.launcher->session_usage_history(payload_session_and_title(p)));
     }},
    {"/archived-thread",
     [](const BridgeRouter& r, const Json& p) {
         return answered_as(p, r.launcher->lookup_archived_thread(payload_text(p, "title")), archived_thread_to_json);
     }},
    {"/move-thread-workspace",
     [](const BridgeRouter& r, const Json& p) {
         return answered(p, r.launcher->move_session_workspace(payload_session_and_title(p), payload_text(p, "target_cwd")));
     }},
    {"/thread-sort-key",
     [](const BridgeRouter& r, const Json& p) { return answered(p, r.launcher->session_sort_key(payload_session_and_title(p))); }},
    {"/thread-sort-keys",
     [](const BridgeRouter& r, const Json& p) { return answered(p, r.launcher->session_sort_keys(payload_session_list(p))); }},
};

const BridgePath* find_path(std::string_view path) {
    for (const BridgePath& p : kPaths)
        if (p.path == path) return &p;
    return nullptr;
}

}  // namespace

Task<Json> dispatch_bridge_request(BridgeRouter router, std::string path, Json payload) {
    auto started = std::chrono::steady_clock::now();
    {
        Json fields = Json::object();
        fields["path"] = path;
        fields["payload_keys"] = payload_keys(payload);
        (void)support::log_event("bridge.request", fields);
    }
    const BridgePath* known = find_path(path);
    if (!known) {
        Json fields = Json::object();
        fields["path"] = path;
        (void)support::log_event("bridge.unknown_path", fields);
        Json answer = Json::object();
        answer["status"] = "failed";
        answer["session_id"] = "";
        answer["message"] = "Unknown bridge path";
        co_return answer;
    }
    auto op = known->call(router, payload);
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
