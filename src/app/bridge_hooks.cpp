#include "support/app_paths.h"
#include "app/bridge_hooks.h"

#include <fmt/format.h>

#include "app/names.h"
#include "app/options.h"
#include "app/siblings.h"
#include "async/blocking.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "service/client_bootstrap.h"
#include "settings/client_profiles.h"
#include "support/codex_home.h"
#include "support/paths.h"
#include "support/program_version.h"

namespace vv::app {

std::optional<std::string> AppBridgeHooks::injected_page_ws_url() const {
    std::lock_guard lock(m_);
    return injected_page_ws_url_;
}
void AppBridgeHooks::set_injected_page_ws_url(std::string url) {
    std::lock_guard lock(m_);
    injected_page_ws_url_ = std::move(url);
}
std::uint16_t AppBridgeHooks::devtools_port() const {
    std::lock_guard lock(m_);
    return devtools_port_;
}
void AppBridgeHooks::set_devtools_port(std::uint16_t port) {
    std::lock_guard lock(m_);
    devtools_port_ = port;
}

Result<settings::BackendSettings> client_profile_settings_load(const settings::Store& store,
                                                               const std::optional<settings::CodexClientProfile>& p) {
    auto path = support::settings_file_path();
    if (!path) return fail(path.error());
    auto loaded = store.load(*path);
    if (!loaded) return fail(loaded.error());
    if (!p) return loaded;
    auto found = settings::settings_find_client_profile(*loaded, p->appPath);
    if (!found) return fail(kProfileMissing);
    settings::settings_set_active_selection(*loaded, found->activeSelection);
    return loaded;
}

namespace {

std::optional<std::string> profile_app_path(const std::optional<settings::CodexClientProfile>& p) {
    if (!p) return std::nullopt;
    return p->appPath;
}

Result<CatalogContext> catalog_context(const AppBridgeHooks& h) {
    auto s = client_profile_settings_load(*h.settings_store(), h.client_profile);
    if (!s) return fail(s.error());
    auto path = support::settings_file_path();
    if (!path) return fail(path.error());
    return CatalogContext{h.codex_home_path, *path, std::move(*s), profile_app_path(h.client_profile)};
}

Result<ChannelContext> channel_context(const AppBridgeHooks& h) {
    auto s = client_profile_settings_load(*h.settings_store(), h.client_profile);
    if (!s) return fail(s.error());
    return ChannelContext{profile_app_path(h.client_profile), h.codex_home_path, std::move(*s)};
}

// Runs a blocking operation of a port on the pool; a failed job is an error
// with the runtime's text and no added context.
template <class F>
Task<Result<Json>> blocking_json(F job) {
    auto r = co_await async::run_blocking(std::move(job));
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(*r);
}

bool target_id_ok(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~';
        if (unreserved)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

Result<std::string> devtools_inspector_url(std::uint16_t port, std::string_view target_id) {
    // The id comes from whatever answers on the DevTools port: it must not be
    // able to change what the opened URL points at.
    if (!target_id_ok(target_id)) return fail(fmt::format("invalid DevTools target id: {}", target_id));
    return fmt::format("http://127.0.0.1:{}/devtools/inspector.html?ws=127.0.0.1:{}/devtools/page/{}", port, port,
                       percent_encode(target_id));
}

Result<std::string> composer_gateway_stats_url(std::string_view upstream_base_url, std::string_view session_id) {
    auto url = service::client_bootstrap_parse_service_url(upstream_base_url);
    if (!url) return fail(url.error());
    std::string path = url->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    while (path.ends_with("/v1")) path.resize(path.size() - 3);
    url->set_path(fmt::format("{}/v1/session-stats", path));
    url->set_query("session_id=" + http::form_urlencode(session_id));
    return url->href();
}

Result<Json> session_repair_route_parse(SessionRepairPort& repair, fs::path codex_home, std::string path, Json body) {
    std::vector<std::string> ids;
    if (body.is_object() && body.contains("sessionIds")) {
        const Json& v = body["sessionIds"];
        if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
        for (const auto& e : v) {
            if (!e.is_string()) return fail(json::invalid_type(e, "a string"));
            ids.push_back(e.get<std::string>());
        }
    }
    if (ids.size() > 500) return fail("too many session ids");
    if (path == "/session-repair/inspect") return repair.inspect_session_repair(codex_home, std::move(ids));
    if (path == "/session-repair/run") {
        std::string scope = "session";
        if (body.is_object() && body.contains("mode") && body["mode"].is_string()) {
            std::string mode = body["mode"].get<std::string>();
            if (mode == "all")
                scope = "all";
            else if (mode != "session")
                return fail("invalid repair mode");
        }
        return repair.start_session_repair(codex_home, scope, std::move(ids));
    }
    return fail("unknown repair route");
}

// ---- BridgeHooks ------------------------------------------------------------------

Task<Result<Json>> AppBridgeHooks::list_user_scripts() const {
    co_return ports_.user_scripts->user_scripts_list(user_script_store);
}

Task<Result<Json>> AppBridgeHooks::set_user_scripts_enabled(bool enabled) const {
    const auto& scripts = ports_.user_scripts;
    if (auto r = scripts->user_scripts_set_enabled(user_script_store, enabled); !r) co_return std::unexpected(r.error());
    co_return scripts->user_scripts_list(user_script_store);
}

Task<Result<Json>> AppBridgeHooks::set_user_script_enabled(std::string key, bool enabled) const {
    const auto& scripts = ports_.user_scripts;
    if (auto r = scripts->user_scripts_set_script_enabled(user_script_store, key, enabled); !r)
        co_return std::unexpected(r.error());
    co_return scripts->user_scripts_list(user_script_store);
}

Task<Result<Json>> AppBridgeHooks::delete_user_script(std::string key) const {
    const auto& scripts = ports_.user_scripts;
    if (auto r = scripts->user_scripts_delete(user_script_store, key); !r) co_return std::unexpected(r.error());
    co_return scripts->user_scripts_list(user_script_store);
}

Task<Result<Json>> AppBridgeHooks::reload_user_scripts() const {
    const Ports& p = ports_;
    auto loader = p.user_scripts->user_scripts_build_loader(user_script_store);
    if (!loader) co_return std::unexpected(loader.error());
    auto url = injected_page_ws_url();
    if (url && !text::is_blank(*loader)) {
        auto evaluated = co_await p.injection->evaluate_in_page(*url, *loader);
        if (!evaluated) co_return std::unexpected(evaluated.error());
    }
    co_return p.user_scripts->user_scripts_list(user_script_store);
}

Task<Result<Json>> AppBridgeHooks::open_devtools() const {
    const Ports& p = ports_;
    std::uint16_t port = devtools_port();
    auto targets = co_await p.injection->cdp_list_targets(port);
    if (!targets) co_return std::unexpected(targets.error());
    auto target = p.injection->pick_injectable_target(*targets);
    if (!target) co_return std::unexpected(target.error());
    auto url = devtools_inspector_url(port, target->id);
    if (!url) co_return std::unexpected(url.error());
    if (auto opened = p.desktop->shell_execute_open(*url); !opened)
        co_return std::unexpected(Error(fmt::format("failed to open DevTools URL: {}", opened.error().message())));
    co_return Json{{"status", "ok"}, {"target_id", target->id}, {"url", *url}};
}

Task<Result<Json>> AppBridgeHooks::open_manager() const {
    auto started = sibling_program_spawn(kManagerProgram);
    if (!started) co_return std::unexpected(wrap_start_error("启动管理工具失败：{}", started.error()));
    co_return Json{{"status", "ok"}, {"path", *started}};
}

Task<Result<Json>> AppBridgeHooks::backend_status() const {
    // The helper of this run where it listens; before it has bound, the port
    // the served client's helper is configured on.
    std::uint16_t port = helper_port_->load();
    if (port == 0) port = client_profile ? client_profile->helperPort : support::test_instance_helper_port(57321);
    Json snapshot = ports_.helper->local_service_status_snapshot(client_profile, port);
    co_return Json{{"status", "ok"},
                   {"message", "后端已连接"},
                   {"version", std::string(support::kProgramVersion)},
                   {"rendererRevision", ports_.injection->renderer_revision()},
                   {"localService", std::move(snapshot)}};
}

Task<Result<Json>> AppBridgeHooks::request_session_repair(Json payload) const {
    auto job = [repair = ports_.session_repair, home = codex_home_path, payload = std::move(payload)]() mutable {
        return session_repair_route_parse(*repair, home, "/session-repair/run", std::move(payload));
    };
    co_return co_await blocking_json(std::move(job));
}

Task<Result<Json>> AppBridgeHooks::inspect_repair_sessions(Json payload) const {
    auto job = [repair = ports_.session_repair, home = codex_home_path, payload = std::move(payload)]() mutable {
        return session_repair_route_parse(*repair, home, "/session-repair/inspect", std::move(payload));
    };
    co_return co_await blocking_json(std::move(job));
}

Task<Result<Json>> AppBridgeHooks::session_repair_status() const {
    co_return ports_.session_repair->session_repair_status_read_in(codex_home_path);
}

Task<Result<Json>> AppBridgeHooks::codex_model_catalog() const {
    auto ctx = catalog_context(*this);
    if (!ctx) co_return std::unexpected(ctx.error());
    co_return co_await ports_.catalog->refresh_model_sources(std::move(*ctx), false, true);
}

Task<Result<Json>> AppBridgeHooks::refresh_codex_model_catalog() const {
    auto ctx = catalog_context(*this);
    if (!ctx) co_return std::unexpected(ctx.error());
    co_return co_await ports_.catalog->refresh_model_sources(std::move(*ctx), true, true);
}

Task<Result<Json>> AppBridgeHooks::channel_options() const {
    auto ctx = channel_context(*this);
    if (!ctx) co_return std::unexpected(ctx.error());
    co_return co_await ports_.channels->channel_picker_options(std::move(*ctx), false);
}

Task<Result<Json>> AppBridgeHooks::refresh_channel_options() const {
    auto ctx = channel_context(*this);
    if (!ctx) co_return std::unexpected(ctx.error());
    co_return co_await ports_.channels->channel_picker_options(std::move(*ctx), true);
}

Task<Result<Json>> AppBridgeHooks::channel_stats_5min() const {
    auto ctx = channel_context(*this);
    if (!ctx) co_return std::unexpected(ctx.error());
    co_return co_await ports_.channels->channel_picker_monitor_stats(std::move(*ctx), 5, false);
}

Task<Result<Json>> AppBridgeHooks::channel_stats_30min() const {
    auto ctx = channel_context(*this);
    if (!ctx) co_return std::unexpected(ctx.error());
    co_return co_await ports_.channels->channel_picker_monitor_stats(std::move(*ctx), 30, false);
}

Task<Result<Json>> AppBridgeHooks::refresh_channel_stats(std::uint8_t window_minutes) const {
    auto ctx = channel_context(*this);
    if (!ctx) co_return std::unexpected(ctx.error());
    co_return co_await ports_.channels->channel_picker_monitor_stats(std::move(*ctx), window_minutes, true);
}

Task<Result<Json>> AppBridgeHooks::composer_gateway_stats(std::string session_id) const {
    auto op = gateway_session_stats(ports_.settings_store, ports_.channels, ports_.transport, client_profile,
                                    codex_home_path, std::move(session_id));
    co_return co_await std::move(op);
}

Task<Result<Json>> gateway_session_stats(Port<const settings::Store> store, Port<ChannelPort> channels,
                                         Port<TransportPort> transport,
                                         std::optional<settings::CodexClientProfile> client_profile,
                                         fs::path codex_home_path, std::string session_id) {
    auto s = client_profile_settings_load(*store, client_profile);
    if (!s) co_return std::unexpected(s.error());
    auto maker = channels->channel_picker_require_vandrel_profile(*s, codex_home_path);
    if (!maker) co_return std::unexpected(maker.error());
    std::string scope = channels->channel_picker_scope_key(*maker, "composer-session-v1");
    auto url = composer_gateway_stats_url(maker->profile.upstreamBaseUrl, session_id);
    if (!url) co_return std::unexpected(url.error());
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + maker->api_key}};
    auto answer = co_await transport->get("VerorirOveruz/SessionStats", *url, std::move(headers),
                                            std::chrono::milliseconds(5000));
    // The page shows the outermost message only: the transport's cause goes in it.
    if (!answer) co_return std::unexpected(Error(fmt::format("网关会话统计请求失败：{}", answer.error().chain_text("："))));
    if (answer->status < 200 || answer->status > 299) co_return std::unexpected(Error("网关会话统计暂不可用或尚未支持"));
    auto parsed = json::parse(answer->body);
    if (!parsed)
        co_return std::unexpected(Error(fmt::format("网关会话统计响应不是有效 JSON：{}", parsed.error().message())));
    Json body = std::move(*parsed);
    bool code_ok = body.is_object() && body.contains("code") && body["code"].is_number_integer() && body["code"] == 0;
    bool id_ok = body.is_object() && body.contains("data") && body["data"].is_object() &&
                 body["data"].contains("session_id") && body["data"]["session_id"].is_string() &&
                 body["data"]["session_id"].get<std::string>() == session_id;
    if (!code_ok || !id_ok) co_return std::unexpected(Error("网关会话统计响应无效"));
    auto path = support::settings_file_path();
    if (!path) co_return std::unexpected(path.error());
    auto again = channels->channel_picker_client_profile_settings(*path, profile_app_path(client_profile));
    if (!again) co_return std::unexpected(again.error());
    auto maker_again = channels->channel_picker_require_vandrel_profile(*again, codex_home_path);
    if (!maker_again) co_return std::unexpected(maker_again.error());
    if (channels->channel_picker_scope_key(*maker_again, "composer-session-v1") != scope)
        co_return std::unexpected(Error("会话统计作用域已变化"));
    Json data = body["data"];
    data["status"] = "ok";
    co_return data;
}

Task<Result<Json>> AppBridgeHooks::zed_status() const { co_return ports_.zed->zed_remote_status(); }
Task<Result<Json>> AppBridgeHooks::zed_resolve_host(Json payload) const {
    co_return ports_.zed->zed_remote_resolve_host(std::move(payload));
}
Task<Result<Json>> AppBridgeHooks::zed_fallback_request(Json payload) const {
    co_return ports_.zed->zed_remote_fallback_request(std::move(payload));
}
Task<Result<Json>> AppBridgeHooks::zed_open(Json payload) const { co_return ports_.zed->open_in_zed_remote(std::move(payload)); }
Task<Result<Json>> AppBridgeHooks::zed_projects(Json payload) const {
    co_return ports_.zed->zed_remote_projects_list(std::move(payload));
}
Task<Result<Json>> AppBridgeHooks::zed_remember_project(Json payload) const {
    co_return ports_.zed->zed_remote_remember_project(std::move(payload));
}
Task<Result<Json>> AppBridgeHooks::zed_forget_project(Json payload) const {
    co_return ports_.zed->zed_remote_forget_project(std::move(payload));
}
Task<Result<Json>> AppBridgeHooks::worktree_status() const { co_return ports_.zed->upstream_worktree_status(); }
Task<Result<Json>> AppBridgeHooks::worktree_defaults(Json payload) const {
    co_return ports_.zed->upstream_worktree_defaults(std::move(payload));
}
Task<Result<Json>> AppBridgeHooks::worktree_prepare(Json payload) const {
    co_return ports_.zed->prepare_upstream_worktree(std::move(payload));
}
Task<Result<Json>> AppBridgeHooks::worktree_create(Json payload) const {
    co_return ports_.zed->create_upstream_worktree(std::move(payload));
}

}  // namespace vv::app
