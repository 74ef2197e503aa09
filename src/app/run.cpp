#include "app/run.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/entrypoint.h"
#include "app/guard.h"
#include "app/names.h"
#include "app/process_checks.h"
#include "app/thread_hooks.h"
#include "common/json.h"
#include "launcher/host_process.h"
#include "launcher/launch_sequence.h"
#include "launcher/launch_status.h"
#include "launcher/watcher.h"
#include "app/siblings.h"
#include "async/timer.h"
#include "platform/fs.h"
#include "support/event_log.h"
#include "service/fault_reporting.h"
#include "support/paths.h"

namespace vv::app {

RunEnv::RunEnv(Ports ports_in)
    : ports(std::move(ports_in)),
      host_factory([p = ports](const LauncherState& s) { return launcher_host_new(s, p); }),
      shutdown(ports.shutdown),
      app_pids(launcher::codex_process_ids_from_app_dir) {}

std::optional<std::int32_t> error_raw_os_code(const Error& e) { return e.first_os_code(); }

namespace {

using namespace boost::asio::experimental::awaitable_operators;

void fault(const settings::Store& store, std::string_view code, const Error& e) {
    service::write_fault_queue(store, code, error_raw_os_code(e));
}

// Waits for one result of `op`, or for the shutdown request: none then.
template <class T>
async::Task<std::optional<T>> unless_shutdown(async::Task<T> op, std::shared_ptr<async::Event> shutdown) {
    auto r = co_await (std::move(op) || shutdown->wait());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

void log_shutdown(std::string_view road) {
    (void)support::log_event("launcher.shutdown_requested", Json{{"road", road}});
}

async::Task<Status> helper_only(LauncherOptions options, RunEnv env) {
    LauncherState state = launcher_state_new(env.ports, options.client_profile);
    launcher_state_install_session_repair_route(state, env.ports);
    co_await state.thread_hooks->finish_interrupted_edits();
    // The bind waits out a busy port with growing pauses; a stop request ends
    // that wait at once.
    auto bind = env.ports.helper->helper_only_bind_and_serve(state, options.helper_port);
    auto served = co_await unless_shutdown(std::move(bind), env.shutdown);
    if (!served) {
        log_shutdown("helper_only");
        co_return Status{};
    }
    if (!*served) co_return std::unexpected(served->error());
    auto host = env.host_factory(state);
    auto settings = co_await host->resolve_profile();
    if (!settings) co_return std::unexpected(settings.error());
    if (!settings::settings_selection_is_official(*settings) && settings->enhancementsEnabled) {
        if (auto dir = host->resolve_app_dir(options.app_path, *settings)) {
            auto restarted = co_await host->restart_bridge_watchdog(options.debug_port, options.helper_port, *dir);
            if (!restarted) co_return std::unexpected(restarted.error());
        }
    }
    // Serves until the process is asked to end.
    co_await env.shutdown->wait();
    log_shutdown("helper_only");
    co_await host->stop_background_tasks(options.helper_port);
    co_return Status{};
}

// Until the app folder's processes are gone: three checks in a row, 2 s apart, find none.
async::Task<Status> app_processes_gone(fs::path app_dir, RunEnv env) {
    co_await launcher::processes_gone_wait([&] { return env.app_pids(app_dir); });
    co_return Status{};
}

async::Task<Status> take_over(LauncherOptions options, RunEnv env) {
    LauncherState state = launcher_state_new(env.ports, options.client_profile);
    auto host = env.host_factory(state);
    auto settings_r = co_await host->resolve_profile();
    if (!settings_r) co_return std::unexpected(settings_r.error());
    settings::BackendSettings settings = std::move(*settings_r);
    bool enhancements = launcher::launcher_enhancements_active(settings);
    auto dir = host->resolve_app_dir(options.app_path, settings);
    if (!dir) co_return std::unexpected(dir.error());
    std::string app_dir = platform::display(*dir);
    auto launched = co_await host->launch_codex(*dir, options.debug_port, settings);
    bool helper_started = false;
    if (enhancements) {
        auto helper = co_await host->start_helper(options.helper_port);
        if (!helper) co_return std::unexpected(helper.error());
        helper_started = true;
    }
    std::vector<std::uint32_t> pids = env.app_pids(*dir);
    bool activated = false;
    for (auto pid : pids) {
        if (env.ports.desktop->window_activate_for_process(pid)) {
            activated = true;
            break;
        }
    }
    bool injection_ready = false;
    if (enhancements) injection_ready = co_await host->ensure_injection(options.debug_port, options.helper_port, *dir);
    if (injection_ready) {
        auto restarted = co_await host->restart_bridge_watchdog(options.debug_port, options.helper_port, *dir);
        if (!restarted) co_return std::unexpected(restarted.error());
        co_await host->report_status("running");
    } else if (enhancements) {
        co_await host->report_status("running_degraded");
    } else if (settings::settings_selection_is_official(settings)) {
        co_await host->report_status("running");
    }
    Json ids = Json::array();
    for (auto pid : pids) ids.push_back(pid);
    (void)support::log_event("launcher.activate_existing_codex",
                             Json{{"app_dir", app_dir},
                                  {"debug_port", options.debug_port},
                                  {"helper_port", options.helper_port},
                                  {"process_ids", ids},
                                  {"activated", activated},
                                  {"injection_ready", injection_ready},
                                  {"launch_ok", launched.has_value()},
                                  {"launch_error", launched ? Json(nullptr) : Json(launched.error().message())}});
    (void)sibling_program_spawn(kManagerProgram);
    if (!helper_started) co_return Status{};
    // Services started here live as long as the Codex app they serve: ending
    // now would take down the helper, watchdog and bridge sessions just
    // reported as running. The app is the one running from the folder, not
    // the child this start may have launched: a second copy of the app hands
    // its start over to the running one and ends at once, and the launcher
    // that started the running one may have been ended by this start's
    // helper (the port-conflict resolution ends an older copy of the program).
    Status kept{};
    std::optional<Status> waited = co_await unless_shutdown(app_processes_gone(*dir, env), env.shutdown);
    if (waited)
        kept = std::move(*waited);
    else
        log_shutdown("take_over");
    co_await host->stop_background_tasks(options.helper_port);
    co_return kept;
}

// Opens the manager's onboarding when this start's settings need it, which
// ends the start with that answer; none when the launch goes on.
std::optional<Status> onboarding_instead_of_launch(const settings::Store& store, const LauncherOptions& options) {
    fs::path settings_path = support::settings_file_path().value_or(fs::path());
    auto loaded = store.load(settings_path);
    // A settings file that exists but cannot be read is kept: the defaults
    // serve this start, and nothing below may save them over the user's file.
    bool settings_unreadable = !loaded.has_value();
    settings::BackendSettings settings = loaded ? std::move(*loaded) : settings::settings_default();
    std::optional<settings::ActiveSelection> client_selection;
    if (options.client_profile) client_selection = options.client_profile->activeSelection;
    if (!settings::settings_needs_onboarding(settings, client_selection)) return std::nullopt;
    if (settings_unreadable) {
        (void)support::log_event("launcher.onboarding_settings_kept", Json{{"message", loaded.error().chain_text()}});
    } else {
        settings::settings_select_vandrel_preset(settings);
        if (auto saved = store.save(settings_path, settings); !saved)
            return std::unexpected(saved.error());
    }
    return manager_open_onboarding();
}

struct LaunchPorts {
    std::uint16_t debug = 0;
    std::uint16_t helper = 0;
};

// The ports of this launch. A port asked for on the command line and held by
// another program ends the start here, before anything is written or
// started; the error is the one the launch status was written with.
async::Task<Result<LaunchPorts>> launch_ports(std::shared_ptr<LauncherHost> host, const LauncherOptions& options) {
    auto debug_chosen = host->effective_debug_port(options.debug_port, options.debug_port_origin);
    auto helper_chosen = host->effective_helper_port(options.helper_port, options.helper_port_origin);
    if (debug_chosen && helper_chosen) co_return LaunchPorts{*debug_chosen, *helper_chosen};
    Error e = !debug_chosen ? debug_chosen.error() : helper_chosen.error();
    co_return std::unexpected(co_await launcher::launcher_launch_failed_status(e, options.status_path, options.debug_port,
                                                                               options.helper_port, host));
}

// The settings and the Codex app folder this launch runs with, lent to the
// launch coordinator; a failure is reported, written as the launch status
// and answered.
async::Task<Result<std::shared_ptr<LaunchContext>>> launch_context_for(std::shared_ptr<LauncherHost> host,
                                                                        const LauncherOptions& options,
                                                                        LaunchPorts ports,
                                                                        const settings::Store& store) {
    auto resolved = co_await host->resolve_profile();
    if (!resolved) {
        fault(store, "codex_settings", resolved.error());
        co_return std::unexpected(co_await launcher::launcher_launch_failed_status(
            resolved.error(), options.status_path, ports.debug, ports.helper, host));
    }
    auto dir = host->resolve_app_dir(options.app_path, *resolved);
    if (!dir) {
        fault(store, "codex_app_not_found", dir.error());
        (void)support::log_event("launcher.resolve_app_dir_failed",
                                 Json{{"saved_app_path", resolved->codexAppPath}, {"message", dir.error().message()}});
        co_return std::unexpected(co_await launcher::launcher_launch_failed_status(
            dir.error(), options.status_path, ports.debug, ports.helper, host));
    }
    auto ctx = std::make_shared<LaunchContext>();
    ctx->settings = *resolved;
    ctx->options = options;
    ctx->host = host;
    ctx->app_dir = *dir;
    ctx->debug_port = ports.debug;
    ctx->status_path = options.status_path;
    ctx->helper_port = ports.helper;
    co_return ctx;
}

// A launch that failed: what it had started is stopped, and the failure is
// reported and written as the launch status.
async::Task<Status> launch_failed(std::shared_ptr<LauncherHost> host, const LaunchContext& ctx, Error e,
                                  const settings::Store& store) {
    fault(store, ctx.fault_code, e);
    if (ctx.helper_started) co_await host->stop_background_tasks(ctx.helper_port);
    if (ctx.launch_record && !ctx.codex_alive) (void)co_await host->terminate_codex(*ctx.launch_record);
    (void)launcher::launch_status_write(ctx.status_path,
                                        launcher::launch_status_new("failed", launcher::launch_status_failure_message(e),
                                                                    ctx.debug_port, ctx.helper_port, ctx.app_dir));
    co_await host->report_status("failed");
    co_return std::unexpected(std::move(e));
}

// The launcher is ending: its launch's "running" no longer holds.
void launch_ended(const LaunchContext& ctx) {
    launcher::launcher_launch_ended_status(ctx.status_path, ctx.debug_port, ctx.helper_port, ctx.app_dir);
}

// Keep-alive: the process lives as long as the Codex app, or until it is
// asked to end; then the services the launch started stop.
async::Task<Status> keep_alive(std::shared_ptr<LauncherHost> host, const LaunchOutcome& outcome, const RunEnv& env) {
    Status waited{};
    auto exited = co_await unless_shutdown(host->wait_codex_exit(outcome.record), env.shutdown);
    if (exited)
        waited = std::move(*exited);
    else
        log_shutdown("full");
    if (outcome.helper_started) co_await host->stop_background_tasks(outcome.helper_port);
    co_return waited;
}

async::Task<Status> launch_with_guard(std::vector<std::string> args, LauncherOptions options, RunEnv env,
                                      LauncherGuard* guard) {
    bool foreground = !args_have_flag(args, "--background");
    launcher_ensure_entrypoint(*env.ports.desktop);
    if (auto onboarding = onboarding_instead_of_launch(*env.ports.settings_store, options))
        co_return std::move(*onboarding);
    if (foreground) {
        if (auto opened = manager_open(); !opened) co_return std::unexpected(opened.error());
    }
    LauncherState state = launcher_state_new(env.ports, options.client_profile);
    state.repair_recent_sessions = args_have_flag(args, "--repair-recent-sessions");
    co_await state.thread_hooks->finish_interrupted_edits();
    auto host = env.host_factory(state);

    auto ports = co_await launch_ports(host, options);
    if (!ports) co_return std::unexpected(ports.error());
    auto ctx = co_await launch_context_for(host, options, *ports, *env.ports.settings_store);
    if (!ctx) co_return std::unexpected(ctx.error());
    // Every wait of the launch (the helper's start lock and port conflict,
    // the app's start, the injection's tries) ends when the process is asked
    // to end; what the launch started by then is stopped.
    auto launched = co_await unless_shutdown(env.ports.launch->launch_codex(*ctx), env.shutdown);
    if (!launched) {
        log_shutdown("full");
        co_await host->stop_background_tasks((*ctx)->helper_port);
        launch_ended(**ctx);
        co_return Status{};
    }
    if (!*launched) co_return co_await launch_failed(host, **ctx, launched->error(), *env.ports.settings_store);
    (void)guard;  // released by the caller, after this
    Status kept = co_await keep_alive(host, **launched, env);
    launch_ended(**ctx);
    co_return kept;
}

async::Task<Status> full_mode(std::vector<std::string> args, LauncherOptions options, RunEnv env) {
    GuardOutcome acquired = launcher_guard_acquire(options.debug_port, options.client_profile, true);
    if (auto* failed = std::get_if<GuardFailed>(&acquired)) co_return std::unexpected(failed->error);
    if (std::holds_alternative<GuardAlreadyRunning>(acquired)) {
        if (args_have_flag(args, "--background")) co_return Status{};
        co_return co_await take_over(std::move(options), std::move(env));
    }
    LauncherGuard guard = std::move(std::get<GuardAcquired>(acquired).guard);
    Status result = co_await launch_with_guard(std::move(args), std::move(options), std::move(env), &guard);
    guard.release();  // on every road that took it, errors included
    co_return result;
}

}  // namespace

async::Task<Status> launcher_run(std::vector<std::string> args, LauncherOptions options, RunEnv env) {
    // Before the first log line or file: everything below lands in this folder.
    if (auto st = support::app_data_dir_prepare(); !st)
        (void)support::log_event("launcher.data_dir_prepare_failed", Json{{"error", st.error().chain_text()}});
    if (args_have_flag(args, "--helper-only")) co_return co_await helper_only(std::move(options), std::move(env));
    co_return co_await full_mode(std::move(args), std::move(options), std::move(env));
}

}  // namespace vv::app
