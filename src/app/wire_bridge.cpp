// The page bridge (its dispatcher, sessions and core hooks) plugged into
// start-up: every service it needs of a subsystem goes through that
// subsystem's port, which answers "… service is not wired" until installed.
#include "app/bridge_hooks.h"
#include "app/router.h"
#include "app/siblings.h"
#include "bridge/dispatcher.h"
#include "bridge/router.h"
#include "bridge/session.h"
#include "settings/codex_home_dir.h"
#include "support/paths.h"

namespace vv::app {

namespace {

fs::path codex_home() {
    auto home = settings::codex_home_dir();
    return home ? *home : fs::path();
}

CatalogContext plain_catalog_context() {
    CatalogContext ctx;
    ctx.codex_home = codex_home();
    if (auto path = support::settings_file_path()) {
        ctx.settings_path = *path;
        if (auto loaded = settings::settings_load(*path)) ctx.settings = std::move(*loaded);
    }
    return ctx;
}

ChannelContext plain_channel_context() {
    ChannelContext ctx;
    ctx.codex_home = codex_home();
    if (auto path = support::settings_file_path())
        if (auto loaded = settings::settings_load(*path)) ctx.settings = std::move(*loaded);
    return ctx;
}

Result<Json> zed_worktree_call(std::string_view service, Json payload) {
    auto zed = ports().zed;
    if (service == "zed_remote_status") return zed->zed_remote_status();
    if (service == "zed_remote_resolve_host") return zed->zed_remote_resolve_host(std::move(payload));
    if (service == "zed_remote_fallback_request") return zed->zed_remote_fallback_request(std::move(payload));
    if (service == "open_in_zed_remote") return zed->open_in_zed_remote(std::move(payload));
    if (service == "zed_remote_projects_list") return zed->zed_remote_projects_list(std::move(payload));
    if (service == "zed_remote_remember_project") return zed->zed_remote_remember_project(std::move(payload));
    if (service == "zed_remote_forget_project") return zed->zed_remote_forget_project(std::move(payload));
    if (service == "upstream_worktree_status") return zed->upstream_worktree_status();
    if (service == "upstream_worktree_defaults") return zed->upstream_worktree_defaults(std::move(payload));
    if (service == "prepare_upstream_worktree") return zed->prepare_upstream_worktree(std::move(payload));
    if (service == "create_upstream_worktree") return zed->create_upstream_worktree(std::move(payload));
    return fail(not_wired("Zed remote"));
}

Task<Json> dispatch(BridgeRouter router, std::string path, Json payload) {
    auto op = bridge::dispatch_bridge_request(std::move(router), std::move(path), std::move(payload));
    Json answer = co_await std::move(op);
    co_return answer;
}

}  // namespace

bridge::CoreBridgeServices core_bridge_services() {
    bridge::CoreBridgeServices s;
    s.spawn_sibling = [](std::string_view name) { return sibling_program_spawn(name); };
    s.renderer_revision = [] { return renderer_revision_cached(); };
    s.refresh_model_sources = [](bool force, bool snapshot) {
        return ports().catalog->refresh_model_sources(plain_catalog_context(), force, snapshot);
    };
    s.channel_picker_options = [](bool force) {
        return ports().channels->channel_picker_options(plain_channel_context(), force);
    };
    s.channel_picker_monitor_stats = [](std::uint8_t window, bool force) {
        return ports().channels->channel_picker_monitor_stats(plain_channel_context(), window, force);
    };
    s.session_repair_status = [] { return ports().session_repair->session_repair_status_read_in(codex_home()); };
    s.gateway_session_stats = [](std::string session_id) {
        return gateway_session_stats(std::nullopt, codex_home(), std::move(session_id));
    };
    s.zed_worktree = zed_worktree_call;
    return s;
}

BridgeRouter core_bridge_router(std::uint16_t debug_port, fs::path launch_status_file) {
    auto hooks = std::make_shared<bridge::CoreBridgeHooks>(debug_port, std::move(launch_status_file), core_bridge_services());
    return bridge::routes_build_core_router(std::move(hooks), std::make_shared<bridge::CoreLauncherHooks>());
}

devtools::BridgeSessionFactory bridge_session_factory_for(BridgeRouter router) {
    return bridge::bridge_session_factory(app_bridge_request_handler(std::move(router)));
}

void install_bridge() { set_bridge_dispatcher(dispatch); }

}  // namespace vv::app
