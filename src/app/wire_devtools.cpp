#include "app/wire_devtools.h"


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

devtools::InjectionServices app_services(const Port<UserScriptPort>& scripts, const InjectionRequest& request) {
    devtools::InjectionServices services;
    services.page_scripts = [store = request.user_scripts, scripts](const settings::BackendSettings& s,
                                                                    std::uint16_t helper_port) {
        std::vector<std::string> page_scripts{page::build_renderer_payload(helper_port, s)};
        if (store) {
            // A loader that cannot be built is left out.
            auto loader = scripts->user_scripts_build_loader(*store);
            if (loader && !loader->empty()) page_scripts.push_back(std::move(*loader));
        }
        return page_scripts;
    };
    services.sessions = bridge_session_factory_for(request.router);
    services.on_page_chosen = request.on_page_chosen;
    services.listener_check = request.listener_check;
    return services;
}

// The application's session slot (one per process, like its shared state).
// It is never destroyed: the session it holds ends with the runtime, and no
// stop signal may be sent after that.
devtools::SessionSlotPtr app_session_slot() {
    static const auto* slot = new devtools::SessionSlotPtr(std::make_shared<devtools::SessionSlot>());
    return *slot;
}

settings::BackendSettings settings_for(const settings::Store& store,
                                       const std::optional<settings::CodexClientProfile>& profile) {
    if (profile) return launcher::settings_resolve_client_profile(store, profile);
    if (auto path = support::settings_file_path()) {
        if (auto loaded = store.load(*path)) return std::move(*loaded);
    }
    return settings::settings_default();
}

// ---- the ports -----------------------------------------------------------------------------

Task<Status> inject_once(Port<UserScriptPort> scripts, InjectionRequest request) {
    std::function<Task<bool>()> gone;
    if (request.codex_running) {
        gone = [check = request.codex_running]() -> Task<bool> {
            const std::optional<bool> running = co_await check();
            co_return running.has_value() && !*running;
        };
    }
    settings::BackendSettings settings = request.settings ? request.settings() : settings::settings_default();
    devtools::InjectionServices services = app_services(scripts, request);
    co_return co_await devtools::app_try_inject_with_context(std::move(settings), request.debug_port,
                                                             request.helper_port, std::move(services),
                                                             app_session_slot(), std::move(gone));
}

class AppInjectionPort : public InjectionPort {
public:
    explicit AppInjectionPort(Port<UserScriptPort> scripts) : scripts_(std::move(scripts)) {}

    Task<Status> inject(InjectionRequest request) override {
        co_return co_await inject_once(scripts_, std::move(request));
    }

    Task<bool> ensure_injection(InjectionRequest request) override {
        devtools::EnsureInjectionHost ensure;
        ensure.codex_child_check = request.codex_running;
        const std::uint16_t debug_port = request.debug_port, helper_port = request.helper_port;
        ensure.inject = [scripts = scripts_, request = std::move(request)] { return inject_once(scripts, request); };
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
    Port<UserScriptPort> scripts_;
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

Task<bool> reinject_through(std::shared_ptr<const ReinjectHook> hook, std::uint16_t debug_port, std::uint16_t helper_port) {
    co_return co_await (*hook)(debug_port, helper_port);
}

Task<Status> overlay_pass(std::shared_ptr<const settings::Store> store,
                          std::optional<settings::CodexClientProfile> profile, std::uint16_t debug_port,
                          std::uint16_t helper_port) {
    bool look = settings_for(*store, profile).codexAppPetRealMouseLook;
    co_return co_await page::pet_overlay_sync(debug_port, helper_port, look, pet_devtools());
}

// The watchdog re-injects through the hook start-up installed last (the
// host installs it before every restart).
devtools::WatchdogParts watchdog_parts(const launcher::BridgeWatchdogStart& start,
                                       std::shared_ptr<page::OverlaySyncState> overlay,
                                       std::shared_ptr<const settings::Store> store) {
    auto profile = start.client_paths;
    const std::uint16_t debug_port = start.debug_port;
    const std::uint16_t helper_port = start.helper_port;
    devtools::HealthCheckParts health;
    health.load_settings = [store, profile] { return settings_for(*store, profile); };
    if (auto hook = start.reinject_hook) {
        health.hook = [hook](std::uint16_t d, std::uint16_t h) { return reinject_through(hook, d, h); };
    }
    devtools::WatchdogParts parts;
    parts.check = [health, debug_port, helper_port] {
        return devtools::bridge_check_and_reinject(health, debug_port, helper_port);
    };
    parts.overlay_sync = [store, profile, debug_port, helper_port] {
        return overlay_pass(store, profile, debug_port, helper_port);
    };
    parts.overlay_log = [overlay, debug_port, helper_port](const Status& outcome) {
        page::pet_overlay_sync_log(*overlay, debug_port, helper_port, outcome);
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

Task<void> bridge_watchdog_run(launcher::BridgeWatchdogStart start, std::shared_ptr<page::OverlaySyncState> overlay,
                               std::shared_ptr<const settings::Store> store) {
    devtools::WatchdogParts parts = watchdog_parts(start, std::move(overlay), std::move(store));
    co_await devtools::bridge_watchdog(std::move(parts), std::move(start.stop), start.debug_port, start.helper_port);
}

}  // namespace vv::app
