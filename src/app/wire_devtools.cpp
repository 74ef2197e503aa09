#include "app/wire_devtools.h"

#include <any>

#include <fmt/format.h>

#include "app/bridge_hooks.h"
#include "app/host.h"
#include "app/router.h"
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

// ---- the bridge session ------------------------------------------------------------------

// The launcher's own injection: the core router of the bridge, with the launch status file.
devtools::BridgeSessionFactory core_bridge_session_factory(std::uint16_t debug_port) {
    auto status = launcher::launch_status_path(std::nullopt);
    fs::path path = status ? *status : fs::path();
    return [debug_port, path](const devtools::PageInfo& page) {
        return bridge_session_factory_for(core_bridge_router(debug_port, path))(page);
    };
}

// ---- page scripts and session slots ---------------------------------------------------------

std::vector<std::string> payload_only(const settings::BackendSettings& s, std::uint16_t helper_port) {
    return {page::build_renderer_payload(helper_port, s)};
}

devtools::InjectionServices app_services(BridgeRouter router, std::function<void(std::string)> on_page_chosen) {
    std::optional<UserScriptStore> store;
    if (auto hooks = std::dynamic_pointer_cast<const AppBridgeHooks>(router.bridge)) store = hooks->user_script_store;
    devtools::InjectionServices services;
    services.page_scripts = [store](const settings::BackendSettings& s, std::uint16_t helper_port) {
        std::vector<std::string> scripts{page::build_renderer_payload(helper_port, s)};
        if (store) {
            // A loader that cannot be built is left out.
            auto loader = ports().user_scripts->user_scripts_build_loader(*store);
            if (loader && !loader->empty()) scripts.push_back(std::move(*loader));
        }
        return scripts;
    };
    services.sessions = app_bridge_session_factory(std::move(router));
    services.on_page_chosen = std::move(on_page_chosen);
    return services;
}

devtools::InjectionServices core_services(std::uint16_t debug_port) {
    devtools::InjectionServices services;
    services.page_scripts = payload_only;
    services.sessions = core_bridge_session_factory(debug_port);
    return services;
}

// The application's session slot (one per process, like its shared state).
// It is never destroyed: the session it holds ends with the runtime, and no
// stop signal may be sent after that.
devtools::SessionSlotPtr app_session_slot() {
    static const auto* slot = new devtools::SessionSlotPtr(std::make_shared<devtools::SessionSlot>());
    return *slot;
}

// The launcher's session slot lives in the launcher state's injection context.
devtools::SessionSlotPtr launcher_session_slot(const std::shared_ptr<launcher::LauncherProcessState>& process) {
    auto& ctx = *process->injection_context;
    std::lock_guard lock(ctx.m);
    if (auto* slot = std::any_cast<devtools::SessionSlotPtr>(&ctx.value)) return *slot;
    auto slot = std::make_shared<devtools::SessionSlot>();
    ctx.value = slot;
    return slot;
}

std::function<Task<bool>()> codex_gone_check(std::shared_ptr<launcher::LauncherProcessState> process) {
    return [process]() -> Task<bool> {
        auto present = launcher::launcher_codex_child_exited_check(*process);
        co_return present && !*present;
    };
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

Task<Status> launcher_attempt(std::optional<settings::CodexClientProfile> profile, std::uint16_t debug_port,
                              std::uint16_t helper_port, devtools::SessionSlotPtr slot) {
    co_return co_await devtools::launcher_try_inject(settings_for(profile), debug_port, helper_port, core_services(debug_port),
                                                     std::move(slot));
}

class AppInjectionPort : public InjectionPort {
public:
    Task<Status> app_try_inject_with_context(settings::BackendSettings settings, BridgeRouter router,
                                             std::uint16_t debug_port, std::uint16_t helper_port,
                                             std::function<void(std::string)> on_page_chosen) override {
        // The host of the launch that injects, when one does: its Codex check ends the attempts early.
        std::function<Task<bool>()> gone;
        if (auto host = launching_host()) gone = [host] { return host_says_gone(host); };
        co_return co_await devtools::app_try_inject_with_context(std::move(settings), debug_port, helper_port,
                                                                 app_services(std::move(router), std::move(on_page_chosen)),
                                                                 app_session_slot(), std::move(gone));
    }

    Task<Status> inject_codex(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                              std::uint16_t helper_port) override {
        auto profile = core->client_profile;
        auto slot = launcher_session_slot(core->process);
        // With a client profile the document is resolved once; without one each attempt reads it anew.
        std::optional<settings::BackendSettings> fixed;
        if (profile) fixed = launcher::settings_resolve_client_profile(profile);
        auto attempt = [fixed, profile, debug_port, helper_port, slot]() -> Task<Status> {
            if (fixed)
                return devtools::launcher_try_inject(*fixed, debug_port, helper_port, core_services(debug_port), slot);
            return launcher_attempt(std::nullopt, debug_port, helper_port, slot);
        };
        devtools::RetryRule rule;
        rule.codex_gone = codex_gone_check(core->process);
        co_return co_await devtools::with_injection_retries(std::move(attempt), std::move(rule));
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

devtools::WatchdogParts watchdog_parts(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                                       std::uint16_t helper_port) {
    auto profile = core->client_profile;
    auto slot = launcher_session_slot(core->process);
    devtools::HealthCheckParts health;
    health.load_settings = [profile] { return settings_for(profile); };
    if (auto hook = core->current_reinject_hook()) {
        health.hook = [hook](std::uint16_t d, std::uint16_t h) { return reinject_through(hook, d, h); };
    }
    health.launcher_inject = [debug_port, helper_port, slot](settings::BackendSettings s) {
        return devtools::launcher_try_inject(std::move(s), debug_port, helper_port, core_services(debug_port), slot);
    };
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

// The launch port of start-up with the bridge watchdog behind its restart of
// the background task; everything else goes to the port it wraps.
class WatchdogLaunchPort : public LaunchPort {
public:
    explicit WatchdogLaunchPort(std::shared_ptr<LaunchPort> inner) : inner_(std::move(inner)) {}

    Task<Result<LaunchOutcome>> launch_codex(std::shared_ptr<LaunchContext> context) override {
        co_return co_await inner_->launch_codex(std::move(context));
    }
    Task<Status> computer_use_patch(std::shared_ptr<LauncherCore> core, settings::BackendSettings settings) override {
        co_return co_await inner_->computer_use_patch(std::move(core), std::move(settings));
    }
    Task<Result<LaunchRecord>> launch_or_takeover(std::shared_ptr<LauncherCore> core, fs::path app_dir,
                                                  std::uint16_t debug_port, settings::BackendSettings settings) override {
        co_return co_await inner_->launch_or_takeover(std::move(core), std::move(app_dir), debug_port, std::move(settings));
    }
    Task<ChildCheck> codex_child_check(std::shared_ptr<LauncherCore> core) override {
        co_return co_await inner_->codex_child_check(std::move(core));
    }
    Task<Status> wait_codex_exit(std::shared_ptr<LauncherCore> core, LaunchRecord record) override {
        co_return co_await inner_->wait_codex_exit(std::move(core), std::move(record));
    }
    Task<Status> terminate_codex(std::shared_ptr<LauncherCore> core, LaunchRecord record) override {
        co_return co_await inner_->terminate_codex(std::move(core), std::move(record));
    }

    // The new watchdog runs before the one it replaces is stopped; the restart
    // returns once the old one has ended.
    Task<Status> restart_background_task(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                                         std::uint16_t helper_port) override {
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

private:
    std::shared_ptr<LaunchPort> inner_;
};

}  // namespace

devtools::BridgeSessionFactory app_bridge_session_factory(BridgeRouter router) {
    return bridge_session_factory_for(std::move(router));
}

void install_devtools(Ports& p) {
    p.injection = std::make_shared<AppInjectionPort>();
    p.launch = std::make_shared<WatchdogLaunchPort>(p.launch);
}

}  // namespace vv::app
