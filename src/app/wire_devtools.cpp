#include "app/wire_devtools.h"

#include <any>

#include <fmt/format.h>

#include "app/bridge_hooks.h"
#include "app/host.h"
#include "app/router.h"
#include "bridge/router.h"
#include "bridge/session.h"
#include "async/spawn.h"
#include "common/json_reader.h"
#include "devtools/evaluate.h"
#include "devtools/injection.h"
#include "devtools/supervision.h"
#include "devtools/targets.h"
#include "launcher/client_profile.h"
#include "launcher/host_process.h"
#include "launcher/launch_status.h"
#include "page/pet_overlay.h"
#include "page/renderer_payload.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::app {

namespace {

// ---- page scripts and session slots ---------------------------------------------------------

devtools::InjectionServices app_services(Port<UserScriptPort> scripts, BridgeRouter router,
                                         std::function<void(std::string)> on_page_chosen) {
    std::optional<UserScriptStore> store;
    if (auto hooks = std::dynamic_pointer_cast<const AppBridgeHooks>(router.bridge)) store = hooks->user_script_store;
    devtools::InjectionServices services;
    services.page_scripts = [store, scripts](const settings::BackendSettings& s, std::uint16_t helper_port) {
        std::vector<std::string> page_scripts{page::build_renderer_payload(helper_port, s)};
        if (store) {
            // A loader that cannot be built is left out.
            auto loader = scripts->user_scripts_build_loader(*store);
            if (loader && !loader->empty()) page_scripts.push_back(std::move(*loader));
        }
        return page_scripts;
    };
    services.sessions = bridge_session_factory_for(std::move(router));
    services.on_page_chosen = std::move(on_page_chosen);
    return services;
}

// The application's session slot (one per process, like its shared state).
// It is never destroyed: the session it holds ends with the runtime, and no
// stop signal may be sent after that.
devtools::SessionSlotPtr app_session_slot() {
    static const auto* slot = new devtools::SessionSlotPtr(std::make_shared<devtools::SessionSlot>());
    return *slot;
}

Task<bool> host_says_gone(std::shared_ptr<LauncherHost> host) {
    ChildCheck check = co_await host->check_codex_child();
    co_return check == ChildCheck::Gone;
}

settings::BackendSettings settings_for(const std::optional<settings::CodexClientProfile>& profile) {
    if (profile) return launcher::settings_resolve_client_profile(profile);
    if (auto path = support::settings_file_path()) {
        if (auto loaded = settings::settings_load(*path)) return std::move(*loaded);
    }
    return settings::settings_default();
}

// ---- the ports -----------------------------------------------------------------------------

Task<Status> inject_through_host(std::shared_ptr<LauncherHost> host, std::uint16_t debug_port, std::uint16_t helper_port,
                                 std::string app_path) {
    BridgeRouter router = co_await host->bridge_router(debug_port, std::move(app_path));
    co_return co_await host->inject_with_router(debug_port, helper_port, std::move(router));
}

Task<std::optional<bool>> child_check_of(std::shared_ptr<LauncherHost> host) {
    // Named before it is looked at: g++ 12 miscompiles a co_await as a switch condition.
    ChildCheck check = co_await host->check_codex_child();
    if (check == ChildCheck::Running) co_return true;
    if (check == ChildCheck::Gone) co_return false;
    co_return std::nullopt;
}

class AppInjectionPort : public InjectionPort {
public:
    explicit AppInjectionPort(Port<UserScriptPort> scripts) : scripts_(std::move(scripts)) {}

    Task<Status> app_try_inject_with_context(settings::BackendSettings settings, BridgeRouter router,
                                             std::uint16_t debug_port, std::uint16_t helper_port,
                                             std::function<void(std::string)> on_page_chosen) override {
        // The host of the launch that injects, when one does: its Codex check ends the attempts early.
        std::function<Task<bool>()> gone;
        if (auto host = launching_host()) gone = [host] { return host_says_gone(host); };
        co_return co_await devtools::app_try_inject_with_context(std::move(settings), debug_port, helper_port,
                                                                 app_services(scripts_, std::move(router), std::move(on_page_chosen)),
                                                                 app_session_slot(), std::move(gone));
    }

    Task<bool> ensure_injection_loop(std::shared_ptr<LauncherHost> host, std::uint16_t debug_port,
                                     std::uint16_t helper_port, std::string app_path) override {
        {
            std::lock_guard lock(host_m_);
            launching_host_ = host;
        }
        devtools::EnsureInjectionHost ensure;
        ensure.codex_child_check = [host] { return child_check_of(host); };
        ensure.inject = [host, debug_port, helper_port, app_path] {
            return inject_through_host(host, debug_port, helper_port, app_path);
        };
        co_return co_await devtools::ensure_injection(std::move(ensure), debug_port, helper_port);
    }

    Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t debug_port) override {
        co_return co_await devtools::cdp_list_targets(debug_port);
    }

    Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>& targets) override {
        return devtools::pick_injectable_target(targets);
    }

    Task<Status> evaluate_in_page(std::string websocket_url, std::string expression) override {
        auto r = co_await devtools::cdp_evaluate_once(std::move(websocket_url), std::move(expression), false);
        if (!r) co_return fail(r.error());
        co_return Status{};
    }

    Task<Result<Json>> evaluate_value_in_page(std::string websocket_url, std::string expression) override {
        co_return co_await devtools::cdp_evaluate_value_once(std::move(websocket_url), std::move(expression));
    }

    std::string renderer_revision() override { return page::renderer_revision(); }

private:
    std::shared_ptr<LauncherHost> launching_host() {
        std::lock_guard lock(host_m_);
        return launching_host_.lock();
    }
    Port<UserScriptPort> scripts_;
    std::mutex host_m_;
    std::weak_ptr<LauncherHost> launching_host_;
};

// ---- the watchdog --------------------------------------------------------------------------

Task<Result<std::vector<page::OverlayPage>>> overlay_pages(std::uint16_t debug_port) {
    auto targets = co_await devtools::cdp_list_targets(debug_port);
    if (!targets) co_return fail(targets.error());
    std::vector<page::OverlayPage> pages;
    for (const auto& t : *targets)
        if (devtools::is_avatar_overlay_target(t)) pages.push_back(page::OverlayPage{t.id, *t.webSocketDebuggerUrl});
    co_return pages;
}

page::PetDevtools pet_devtools() {
    page::PetDevtools d;
    d.overlay_pages = overlay_pages;
    d.evaluate = [](std::string url, std::string expression, bool await_promise) {
        return devtools::cdp_evaluate_once(std::move(url), std::move(expression), await_promise);
    };
    return d;
}

Task<bool> reinject_through(std::shared_ptr<ReinjectHook> hook, std::uint16_t debug_port, std::uint16_t helper_port) {
    co_return co_await (*hook)(debug_port, helper_port);
}

Task<Status> overlay_pass(std::optional<settings::CodexClientProfile> profile, std::uint16_t debug_port,
                          std::uint16_t helper_port) {
    bool look = settings_for(profile).codexAppPetRealMouseLook;
    co_return co_await page::pet_overlay_sync(debug_port, helper_port, look, pet_devtools());
}

// The watchdog re-injects through the hook start-up installed last (the
// host installs it before every restart).
devtools::WatchdogParts watchdog_parts(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                                       std::uint16_t helper_port) {
    auto profile = core->client_profile;
    devtools::HealthCheckParts health;
    health.load_settings = [profile] { return settings_for(profile); };
    if (auto hook = core->current_reinject_hook()) {
        health.hook = [hook](std::uint16_t d, std::uint16_t h) { return reinject_through(hook, d, h); };
    }
    devtools::WatchdogParts parts;
    parts.check = [health, debug_port, helper_port] {
        return devtools::bridge_check_and_reinject(health, debug_port, helper_port);
    };
    parts.overlay_sync = [profile, debug_port, helper_port] { return overlay_pass(profile, debug_port, helper_port); };
    parts.overlay_log = [debug_port, helper_port](const Status& outcome) {
        page::pet_overlay_sync_log(debug_port, helper_port, outcome);
    };
    parts.cursor_driver = [debug_port] { return page::pet_cursor_driver(debug_port, pet_devtools(), page::no_cursor_source()); };
    return parts;
}

}  // namespace

devtools::BridgeSessionFactory bridge_session_factory_for(BridgeRouter router) {
    return bridge::bridge_session_factory(bridge::bridge_request_handler(std::move(router)));
}

std::shared_ptr<InjectionPort> make_injection_port(Port<UserScriptPort> scripts) {
    return std::make_shared<AppInjectionPort>(std::move(scripts));
}

// The new watchdog runs before the one it replaces is stopped; the restart
// returns once the old one has ended.
Task<Status> bridge_watchdog_restart(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                                     std::uint16_t helper_port) {
    devtools::WatchdogParts parts = watchdog_parts(core, debug_port, helper_port);
    auto body = [parts, debug_port, helper_port](async::StopToken stop) {
        return devtools::bridge_watchdog(parts, std::move(stop), debug_port, helper_port);
    };
    async::StoppableTask next = async::spawn_stoppable("bridge_watchdog", std::move(body));
    auto held = co_await core->process->bridge_watchdog_task.lock();
    std::optional<async::StoppableTask> previous = std::exchange(*held, std::move(next));
    if (previous) (void)co_await previous->stop();
    co_return Status{};
}

}  // namespace vv::app
