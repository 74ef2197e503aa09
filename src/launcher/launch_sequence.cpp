#include "launcher/launch_sequence.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/timer.h"
#include "common/json.h"
#include "launcher/host_process.h"
#include "launcher/launch_status.h"
#include "launcher/process_state.h"
#include "platform/env.h"

namespace vv::launcher {

// ---- the local-storage clean-up -------------------------------------------------------------

const std::string& codex_local_storage_sanitize_expression() {
    static const std::string expr = R"JS((() => {
  const key = "__codexDailyTokenUsageV1";
  const raw = window.localStorage.getItem(key);
  if (!raw) return { changed: false, cleanedTurns: 0, reason: "not found" };
  let data;
  try { data = JSON.parse(raw); } catch (e) { return { changed: false, cleanedTurns: 0, reason: "parse error" }; }
  let cleanedTurns = 0;
  const days = data && typeof data === "object" ? data.days : null;
  if (days && typeof days === "object") {
    for (const day of Object.values(days)) {
      const turns = day && typeof day === "object" ? day.turns : null;
      if (!turns || typeof turns !== "object") continue;
      for (const turn of Object.values(turns)) {
        if (!turn || typeof turn !== "object" || typeof turn.model !== "string") continue;
        const model = turn.model;
        const open = model.lastIndexOf("[");
        if (open < 0 || !model.endsWith("]")) continue;
        const inner = model.slice(open + 1, -1);
        if (!/[^\]]/.test(inner)) continue;
        turn.model = model.slice(0, open);
        cleanedTurns += 1;
      }
    }
  }
  const changed = cleanedTurns > 0;
  if (changed) window.localStorage.setItem(key, JSON.stringify(data));
  return { changed, cleanedTurns };
})())JS";
    return expr;
}

namespace {

constexpr auto kSanitizeLimit = std::chrono::seconds(5);  // the page's evaluation, whatever the page does

void log_sanitize_failed(std::uint16_t debug_port, const std::string& error) {
    (void)support::log_event("codex_local_storage.sanitize_model_suffixes_failed",
                             Json{{"debug_port", debug_port}, {"error", error}});
}

// The page's answer: `changed` only when it is true; `cleanedTurns` a whole
// number that fits a signed 64-bit integer, else 0.
struct SanitizeCounts {
    bool changed = false;
    std::int64_t cleaned_turns = 0;
};

SanitizeCounts sanitize_counts_of(const Json& result) {
    SanitizeCounts counts;
    const Json* object = json::member(result, "result");
    const Json* value = object ? json::member(*object, "value") : nullptr;
    if (!value || !value->is_object()) return counts;
    const Json* changed = json::member(*value, "changed");
    counts.changed = changed && changed->is_boolean() && changed->get<bool>();
    const Json* cleaned = json::member(*value, "cleanedTurns");
    if (!cleaned || !cleaned->is_number_integer()) return counts;
    if (cleaned->is_number_unsigned()) {
        auto u = cleaned->get<std::uint64_t>();
        counts.cleaned_turns = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    } else {
        counts.cleaned_turns = cleaned->get<std::int64_t>();
    }
    return counts;
}

// The clean-up expression evaluated in the page the app shows on this port.
// The port is the one the app was started with, never another (a test
// instance's own port may be held by a program that is not the app). An
// evaluation error is "CDP Runtime.evaluate failed" over the page's own
// words; running out of time has a text of its own.
Task<Result<Json>> sanitize_in_page(std::shared_ptr<LaunchServices> host, std::uint16_t debug_port) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto targets = co_await host->cdp_list_targets(debug_port);
    if (!targets) co_return fail(std::move(targets.error()).context("failed to list CDP targets"));
    auto target = host->pick_injectable_target(*targets);
    if (!target) co_return fail(target.error().message());
    auto evaluation = host->cdp_evaluate_once(target->webSocketDebuggerUrl.value_or(""),
                                              codex_local_storage_sanitize_expression());
    auto raced = co_await (std::move(evaluation) || async::sleep_for(kSanitizeLimit));
    if (raced.index() == 1) co_return fail("CDP localStorage sanitize timed out");
    Result<Json>& reply = std::get<0>(raced);
    if (!reply) co_return fail(std::move(reply.error()).context("CDP Runtime.evaluate failed"));
    co_return std::move(*reply);
}

}  // namespace

Task<void> codex_local_storage_sanitize_model_suffixes(std::shared_ptr<LaunchServices> host,
                                                       std::uint16_t debug_port) {
    auto result = co_await sanitize_in_page(std::move(host), debug_port);
    if (!result) {
        log_sanitize_failed(debug_port, result.error().chain_text("："));
        co_return;
    }
    SanitizeCounts counts = sanitize_counts_of(*result);
    (void)support::log_event("codex_local_storage.sanitize_model_suffixes",
                             Json{{"debug_port", debug_port},
                                  {"changed", counts.changed},
                                  {"cleaned_turns", counts.cleaned_turns}});
}

// ---- the sequence -------------------------------------------------------------------------

namespace {

Status write_status(const fs::path& path, const char* status, const char* message, std::uint16_t debug_port,
                    std::uint16_t helper_port, const fs::path& app_dir) {
    return launch_status_write(path, launch_status_new(status, message, debug_port, helper_port, app_dir));
}

std::uint64_t count_of(const Json& counts, const char* key) {
    const Json* v = json::member(counts, key);
    if (!v || !v->is_number_integer()) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    auto n = v->get<std::int64_t>();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Steps 1 to 5: the relay configuration and the computer-use patch (their
// failures end the launch), then the Codex home's models cache and history
// (their failures are only logged). The configuration points Codex at the
// helper port the caller chose (the test instance's, the command line's, or
// the one it moved to), the port the helper is then started on.
Task<Status> prepare_codex_home(LaunchContext& ctx) {
    auto host = ctx.host;
    const settings::BackendSettings& s = ctx.settings;
    if (s.vandrelOnboardingCompleted) {
        auto apply = host->apply_relay_config(s, ctx.helper_port);  // the settings copy is made outside the await
        if (auto st = co_await std::move(apply); !st) co_return fail(st.error());
    }
    if (s.computerUseGuardEnabled) {
        auto patch = host->patch_computer_use(s);
        if (auto st = co_await std::move(patch); !st) co_return fail(st.error());
    }
    auto services = ctx.services;
    fs::path home = ctx.client_paths ? ctx.client_paths->codexHome : services->codex_home_default();
    if (auto st = services->models_cache_touch(home); !st)
        (void)support::log_event("launcher.touch_models_cache_failed", Json{{"error", st.error().message()}});
    auto counts = services->codex_sqlite_sanitize_model_suffixes(home);
    if (!counts) {
        (void)support::log_event("launcher.sanitize_historical_model_suffixes_failed",
                                 Json{{"error", counts.error().message()}});
    } else if (count_of(*counts, "updated") > 0) {
        (void)support::log_event("launcher.sanitize_historical_model_suffixes",
                                 Json{{"scanned", count_of(*counts, "scanned")}, {"updated", count_of(*counts, "updated")}});
    }
    co_return Status{};
}

// Steps 6 to 8: the helper, when the configuration or the page enhancements
// need it, on the port the caller chose: a port given on the command line is
// kept, and one the caller moved off a busy port stays moved.
Task<Status> start_helper_when_needed(LaunchContext& ctx) {
    const bool helper_needed = ctx.settings_store->active_relay_ready(ctx.settings);
    if (!helper_needed && !launcher_enhancements_active(ctx.settings)) co_return Status{};
    ctx.stage = kStageHelper;
    if (auto st = co_await ctx.host->start_helper(ctx.helper_port); !st) co_return fail(st.error());
    ctx.helper_started = true;
    co_return Status{};
}

// Steps 9 and 10: the Codex app. Until its page runtime is confirmed, a
// failure leaves the app running.
Task<Status> launch_app(LaunchContext& ctx) {
    ctx.stage = kStageLaunch;
    auto launch = ctx.host->launch_codex(ctx.app_dir, ctx.debug_port, ctx.settings);
    auto launched = co_await std::move(launch);
    if (!launched) co_return fail(launched.error());
    ctx.launched = *launched;
    ctx.keep_codex_on_failure = true;
    ctx.stage = kStagePostLaunch;
    co_return Status{};
}

// Steps 11 and 12: the session repair (logged when refused) and the computer-use guard.
Task<Status> start_post_launch_services(LaunchContext& ctx) {
    const settings::BackendSettings& s = ctx.settings;
    if (s.providerSyncEnabled) {
        if (auto st = co_await ctx.host->request_session_repair(); !st)
            (void)support::log_event("launcher.session_repair_start_failed", Json{{"message", st.error().message()}});
    }
    if (s.computerUseGuardEnabled) {
        auto guard = ctx.host->restart_computer_use_guard(s);
        if (auto st = co_await std::move(guard); !st) co_return fail(st.error());
    }
    co_return Status{};
}

enum class PageRuntime { Injected, Degraded };

// Step 13: the page runtime. Injected: the local storage is cleaned and the
// watchdog started. Given up while the app runs: the degraded status is
// written. Given up after the app went away: the launch fails.
Task<Result<PageRuntime>> bring_page_runtime_up(LaunchContext& ctx) {
    auto host = ctx.host;
    bool injected = co_await host->ensure_injection(ctx.debug_port, ctx.helper_port, ctx.app_dir);
    if (injected) {
        ctx.keep_codex_on_failure = false;
        co_await codex_local_storage_sanitize_model_suffixes(ctx.services, ctx.debug_port);
        if (auto st = co_await host->restart_bridge_watchdog(ctx.debug_port, ctx.helper_port, ctx.app_dir); !st)
            co_return fail(st.error());
        co_return PageRuntime::Injected;
    }
    auto alive = co_await host->check_codex_child();
    if (!alive.value_or(true)) {
        ctx.keep_codex_on_failure = false;
        co_return fail(kCodexExitedAfterLaunch);
    }
    if (auto st = write_status(ctx.status_path, "running_degraded", kStatusDegradedMessage, ctx.debug_port,
                               ctx.helper_port, ctx.app_dir);
        !st)
        co_return fail(st.error());
    co_await host->report_status("running_degraded");
    co_return PageRuntime::Degraded;
}

LaunchedCodex launched_of(const LaunchContext& ctx) {
    LaunchedCodex out;
    out.app_dir = ctx.app_dir;
    out.status_path = ctx.status_path;
    out.launch = *ctx.launched;
    out.host = ctx.host;
    out.debug_port = ctx.debug_port;
    out.helper_port = ctx.helper_port;
    out.helper_started = ctx.helper_started;
    return out;
}

}  // namespace

Task<Result<LaunchedCodex>> launcher_launch_codex(std::shared_ptr<LaunchContext> ctx) {
    if (auto st = co_await prepare_codex_home(*ctx); !st) co_return fail(st.error());
    if (auto st = co_await start_helper_when_needed(*ctx); !st) co_return fail(st.error());
    if (auto st = co_await launch_app(*ctx); !st) co_return fail(st.error());
    if (auto st = co_await start_post_launch_services(*ctx); !st) co_return fail(st.error());

    bool degraded = false;
    if (launcher_enhancements_active(ctx->settings)) {
        auto page = co_await bring_page_runtime_up(*ctx);
        if (!page) co_return fail(page.error());
        degraded = *page == PageRuntime::Degraded;
    }
    // Step 14: the status of a run that is not degraded.
    if (!degraded) {
        if (auto st = write_status(ctx->status_path, "running", kStatusReadyMessage, ctx->debug_port, ctx->helper_port,
                                   ctx->app_dir);
            !st)
            co_return fail(st.error());
        co_await ctx->host->report_status("running");
    }
    co_return launched_of(*ctx);
}

Task<Error> launcher_launch_failed_status(Error error, fs::path status_path, std::uint16_t debug_port,
                                          std::uint16_t helper_port, std::shared_ptr<LaunchSteps> host) {
    (void)launch_status_write(status_path, launch_status_new("failed", launch_status_failure_message(error), debug_port,
                                                             helper_port, fs::path()));
    co_await host->report_status("failed");
    co_return error;
}

void launcher_launch_ended_status(const fs::path& status_path, std::uint16_t debug_port, std::uint16_t helper_port,
                                  const fs::path& app_dir) {
    (void)write_status(status_path, kStatusEnded, kStatusEndedMessage, debug_port, helper_port, app_dir);
}

}  // namespace vv::launcher
