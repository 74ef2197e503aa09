#include "claude/enhancements.h"

#include <mutex>
#include <optional>

#include "claude/json_access.h"
#include "claude/route_ids.h"
#include "claude/session_stats.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "service/channel_monitor_params.h"
#include "service/client_bootstrap_requests.h"

namespace vv::claude {

using detail::member;
using detail::non_negative_integer;

namespace {


bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

Result<Json> read_json(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return fail(text.error());
    return json::parse(*text);
}

// The snapshot answer: the relay's data with "status" and then "scope" set.
Json snapshot_answer(Json data, const std::string& scope) {
    data["status"] = "ok";
    data["scope"] = scope;
    return data;
}

Json options_answer(const ClaudeConnection& conn, const Json& catalog_snapshot) {
    const Json& items = member(catalog_snapshot, "items");
    Json models = Json::array();
    auto has = [&](const std::string& id) {
        for (const auto& m : models)
            if (m.get_ref<const std::string&>() == id) return true;
        return false;
    };
    for (const auto& m : conn.config.models) models.push_back(m.id);
    if (items.is_array())
        for (const auto& item : items) {
            const Json& model = member(item, "model");
            if (model.is_string() && !has(model.get<std::string>())) models.push_back(model);
        }
    Json others = Json::array();
    for (const auto& m : conn.config.models) {
        bool named = false;
        if (items.is_array())
            for (const auto& item : items) {
                for (const char* key : {"model", "routed_model"}) {
                    const Json& v = member(item, key);
                    if (v.is_string() && v.get_ref<const std::string&>() == m.id) named = true;
                }
            }
        if (named) continue;
        Json o = Json::object();
        o["id"] = m.id;
        o["display_name"] = m.displayName;
        others.push_back(std::move(o));
    }
    Json a = Json::object();
    a["status"] = "ok";
    a["scope"] = conn.scope;
    a["models"] = std::move(models);
    a["model"] = conn.config.model;
    a["default_model"] = conn.config.model;
    a["vandrel_catalog_enabled"] = true;
    a["other_relay_models"] = std::move(others);
    a["channel_catalog"] = catalog_snapshot;
    return a;
}

}  // namespace

RelayFetchers default_relay_fetchers(std::shared_ptr<service::ApiClients> api_clients) {
    RelayFetchers f;
    f.catalog = [api_clients](std::string base, std::string key, bool force) {
        return service::fetch_channel_catalog(api_clients, std::move(base), std::move(key), force);
    };
    f.monitor = [api_clients](std::string base, std::string key, std::uint8_t window, bool force) {
        return service::fetch_channel_monitor_stats(api_clients, std::move(base), std::move(key), window, force);
    };
    return f;
}

boost::asio::awaitable<Result<Json>> claude_enhancement_route(std::string path, ClaudeTargets targets, Json payload,
                                                              RelayFetchers fetchers,
                                                              std::shared_ptr<ClaudeRuntimeState> state) {
    if (path == "/session-stats") co_return claude_session_scope(targets, payload, *state);
    if (path == "/connection") {
        if (payload.is_object() && payload.contains("renderer")) {
            auto conn = claude_connection_read(targets, *state);
            if (!conn) co_return fail(conn.error());
            claude_catalog_ready_record(*state, conn->scope, payload["renderer"]);
        }
        auto record = read_json(targets.manager_dir / "runtime-connection.json");
        if (!record) co_return fail(record.error());
        const Json& url = member(member(*record, "native"), "inferenceGatewayBaseUrl");
        if (!url.is_string()) co_return fail("Missing shared gateway");
        co_return claude_runtime_connection_describe(targets, url.get_ref<const std::string&>(), *state);
    }
    if (path == "/options") {
        auto settings = read_json(targets.manager_dir / "settings.json");
        if (!settings) co_return fail(settings.error());
        const Json* cfg = &*settings;
        if (settings->is_object())
            if (auto it = settings->find("desktopConfig"); it != settings->end()) cfg = &*it;
        const Json& mode = member(*cfg, "mode");
        if ((mode.is_string() && mode.get_ref<const std::string&>() == "official") ||
            !is_true(member(*cfg, "enhanceDesktop"))) {
            Json inactive = Json::object();
            inactive["status"] = "inactive";
            co_return inactive;
        }
    }
    auto conn = claude_connection_read(targets, *state);
    if (!conn) co_return fail(conn.error());
    auto settings = read_json(targets.manager_dir / "settings.json");
    if (!settings) co_return fail(settings.error());
    const bool desktop_runtime = is_true(member(*settings, "desktopRuntime"));
    const bool force = is_true(member(payload, "forceRefresh"));
    Result<Json> data = fail("Unsupported Claude bridge route");
    if (path == "/options") {
        auto op = fetchers.catalog(conn->config.baseUrl, conn->gateway_key, force);
        data = co_await std::move(op);
    } else if (path == "/stats") {
        auto params = service::channel_monitor_parse_params(payload);
        if (!params) co_return fail(params.error());
        if (params->window_minutes != 30) co_return fail("Claude 监控只使用三十分钟快照");
        auto op = fetchers.monitor(conn->config.baseUrl, conn->gateway_key, 30, params->force_refresh);
        data = co_await std::move(op);
    }
    if (!data) co_return fail(data.error());
    auto conn2 = claude_connection_read(targets, *state);
    if (!conn2) co_return fail(conn2.error());
    if (conn2->scope != conn->scope) co_return fail("Claude 目录作用域已变化");
    if (!member(*data, "items").is_array()) co_return fail("Claude channel data invalid");
    Json snapshot = snapshot_answer(std::move(*data), conn->scope);
    if (path == "/stats") co_return snapshot;

    Json answer = options_answer(*conn, snapshot);
    if (desktop_runtime) {
        NativeModelRoutes routes = claude_config_model_routes(conn->config);
        for (const auto& [name, window] : claude_model_items(answer["channel_catalog"]))
            routes[name] = claude_route_model_id_for_window(name, window);
        state->routes.write(targets, conn->scope, routes);
        Json r = Json::object();
        for (const auto& [k, v] : routes) r[k] = v;
        answer["native_model_routes"] = std::move(r);
    }
    co_return answer;
}

bool claude_gateway_env_matches(const Json& record, const Json& native) {
    const Json& url = member(native, "inferenceGatewayBaseUrl");
    if (!url.is_string() || url.get_ref<const std::string&>().empty()) return false;
    const Json& env = member(member(record, "env"), "ANTHROPIC_BASE_URL");
    return env.is_string() && env.get_ref<const std::string&>() == url.get_ref<const std::string&>();
}

std::string claude_runtime_connection_state(const ClaudeTargets& targets) {
    auto record = read_json(targets.manager_dir / "runtime-connection.json");
    if (!record) return "unknown";
    const Json& native = member(*record, "native");
    std::error_code ec;
    fs::directory_iterator it(targets.desktop_data_dir, ec);
    if (ec) return "unknown";
    std::string result = "unknown";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return "unknown";
        std::string name = it->path().filename().string();
        if (name.size() < 11 || !name.starts_with("host-creds-") || !name.ends_with(".json")) continue;
        auto st = fs::symlink_status(it->path(), ec);
        if (ec) return "unknown";
        if (fs::is_directory(st) || fs::is_symlink(st)) continue;
        auto size = fs::file_size(it->path(), ec);
        if (ec) return "unknown";
        if (size > 131072) continue;
        auto text = platform::read_file(it->path());
        if (!text) return "unknown";
        auto doc = json::parse(*text);
        if (!doc) continue;
        auto pid = non_negative_integer(member(*doc, "pid"));
        if (!pid || *pid >= 4294967296ull || !platform::process_alive(static_cast<std::uint32_t>(*pid))) continue;
        const Json& exp = member(*doc, "expiresAt");
        double expires = exp.is_number() ? exp.get<double>() : 0.0;
        if (expires <= static_cast<double>(timefmt::now_unix_ms())) continue;
        if (!claude_gateway_env_matches(*doc, native)) return "stale";
        result = "current";
    }
    return result;
}

Result<Json> claude_runtime_connection_describe(const ClaudeTargets& targets, std::string_view gateway_url,
                                                ClaudeRuntimeState& state) {
    auto conn = claude_connection_read(targets, state);
    if (!conn) return fail(conn.error());
    auto record = read_json(targets.manager_dir / "runtime-connection.json");
    if (!record) return fail(record.error());
    const Json& url = member(member(*record, "native"), "inferenceGatewayBaseUrl");
    bool connected = url.is_string() && url.get_ref<const std::string&>() == gateway_url;
    auto [ready, count] = claude_catalog_ready_recent(state, conn->scope);
    Json r = Json::object();
    r["status"] = "ok";
    r["scope"] = conn->scope;
    r["connected"] = connected;
    r["nativeState"] = claude_runtime_connection_state(targets);
    r["rendererReady"] = ready;
    r["modelCount"] = count;
    if (connected) {
        std::string_view a = gateway_url;
        while (a.starts_with("http://")) a.remove_prefix(7);
        r["authority"] = std::string(a);
    } else {
        r["authority"] = nullptr;
    }
    return r;
}

void claude_catalog_ready_record(ClaudeRuntimeState& state, std::string_view scope, const Json& report) {
    const Json& s = member(report, "scope");
    if (!s.is_string() || s.get_ref<const std::string&>() != scope) return;
    std::lock_guard lock(state.ready_mutex);
    if (is_true(member(report, "ready"))) {
        auto count = non_negative_integer(member(report, "modelCount")).value_or(0);
        state.ready = CatalogReadiness{std::string(scope), std::chrono::steady_clock::now(),
                                       std::min<std::uint64_t>(count, 10000)};
    } else if (state.ready && state.ready->scope == scope) {
        state.ready.reset();
    }
}

std::pair<bool, std::uint64_t> claude_catalog_ready_recent(ClaudeRuntimeState& state, std::string_view scope) {
    std::lock_guard lock(state.ready_mutex);
    if (!state.ready || state.ready->scope != scope) return {false, 0};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.ready->at);
    if (secs.count() >= 20) return {false, 0};
    return {true, state.ready->model_count};
}

}  // namespace vv::claude
