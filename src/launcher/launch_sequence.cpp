#include "launcher/launch_sequence.h"

#include <chrono>

#include "async/timeout.h"
#include "launcher/host_process.h"
#include "launcher/launch_status.h"
#include "launcher/process_state.h"
#include "platform/env.h"
#include "support/codex_home.h"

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

Task<void> codex_local_storage_sanitize_model_suffixes(std::shared_ptr<LaunchSequenceHost> host,
                                                       std::uint16_t debug_port) {
    auto fail_event = [debug_port](const std::string& error) {
        (void)support::log_event("codex_local_storage.sanitize_model_suffixes_failed",
                                 Json{{"debug_port", debug_port}, {"error", error}});
    };
    std::uint16_t port = support::test_instance_debug_port(debug_port);
    auto targets = co_await host->cdp_list_targets(port);
    if (!targets) {
        fail_event("failed to list CDP targets");
        co_return;
    }
    auto target = host->pick_injectable_target(*targets);
    if (!target) {
        fail_event(target.error().message());
        co_return;
    }
    auto evaluation = host->cdp_evaluate_once(target->webSocketDebuggerUrl.value_or(""), codex_local_storage_sanitize_expression());
    auto reply = co_await async::with_timeout(std::move(evaluation), std::chrono::seconds(5), "CDP localStorage sanitize");
    if (!reply) {
        bool timed_out = reply.error().message().starts_with("CDP localStorage sanitize timed out");
        fail_event(timed_out ? "CDP localStorage sanitize timed out" : "CDP Runtime.evaluate failed");
        co_return;
    }
    bool changed = false;
    std::int64_t cleaned = 0;
    const Json& r = *reply;
    if (r.is_object() && r.contains("result") && r["result"].is_object() && r["result"].contains("value")) {
        const Json& v = r["result"]["value"];
        if (v.is_object()) {
            changed = v.contains("changed") && v["changed"].is_boolean() && v["changed"].get<bool>();
            if (v.contains("cleanedTurns") && v["cleanedTurns"].is_number_integer()) {
                if (v["cleanedTurns"].is_number_unsigned()) {
                    auto u = v["cleanedTurns"].get<std::uint64_t>();
                    cleaned = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
                } else {
                    cleaned = v["cleanedTurns"].get<std::int64_t>();
                }
            }
        }
    }
    (void)support::log_event("codex_local_storage.sanitize_model_suffixes",
                             Json{{"debug_port", debug_port}, {"changed", changed}, {"cleaned_turns", cleaned}});
}

// ---- the sequence -------------------------------------------------------------------------

namespace {

Status write_status(const fs::path& path, const char* status, const char* message, std::uint16_t debug_port,
                    std::uint16_t helper_port, const fs::path& app_dir) {
    return launch_status_write(path, launch_status_new(status, message, debug_port, helper_port, app_dir));
}

}  // namespace

Task<Result<LaunchedCodex>> launcher_launch_codex(std::shared_ptr<LaunchContext> ctx) {
    auto host = ctx->host;
    const settings::BackendSettings& s = ctx->settings;

    // 1-2. Relay configuration and the computer-use patch.
    if (s.vandrelOnboardingCompleted) {
        std::uint16_t port = ctx->client_paths ? ctx->helper_port : support::test_instance_helper_port(kDefaultHelperPort);
        auto apply = host->apply_relay_config(s, port);  // the settings copy is made outside the await
        if (auto st = co_await std::move(apply); !st) co_return fail(st.error());
    }
    if (s.computerUseGuardEnabled) {
        auto patch = host->patch_computer_use(s);
        if (auto st = co_await std::move(patch); !st) co_return fail(st.error());
    }

    // 3-5. The Codex home's models cache and history; their failures are only logged.
    fs::path home = ctx->client_paths ? ctx->client_paths->codexHome : host->codex_home_default();
    if (auto st = host->models_cache_touch(home); !st)
        (void)support::log_event("launcher.touch_models_cache_failed", Json{{"error", st.error().message()}});
    if (auto counts = host->codex_sqlite_sanitize_model_suffixes(home); !counts) {
        (void)support::log_event("launcher.sanitize_historical_model_suffixes_failed",
                                 Json{{"error", counts.error().message()}});
    } else {
        auto count = [&](const char* key) -> std::uint64_t {
            if (!counts->is_object() || !counts->contains(key) || !(*counts)[key].is_number_integer()) return 0;
            if ((*counts)[key].is_number_unsigned()) return (*counts)[key].get<std::uint64_t>();
            auto v = (*counts)[key].get<std::int64_t>();
            return v > 0 ? static_cast<std::uint64_t>(v) : 0;
        };
        if (count("updated") > 0)
            (void)support::log_event("launcher.sanitize_historical_model_suffixes",
                                     Json{{"scanned", count("scanned")}, {"updated", count("updated")}});
    }

    // 6-8. The helper, when the configuration or the page enhancements need it.
    const bool helper_needed = settings::settings_active_relay_ready(s);
    if (helper_needed && !ctx->client_paths) ctx->helper_port = support::test_instance_helper_port(kDefaultHelperPort);
    const bool enhancements = launcher_enhancements_active(s);
    if (helper_needed || enhancements) {
        ctx->stage = kStageHelper;
        if (auto st = co_await host->start_helper(ctx->helper_port); !st) co_return fail(st.error());
        ctx->helper_started = true;
    }

    // 9-10. The Codex app.
    ctx->stage = kStageLaunch;
    auto launch = host->launch_codex(ctx->app_dir, ctx->debug_port, s);
    auto launched = co_await std::move(launch);
    if (!launched) co_return fail(launched.error());
    ctx->launched = *launched;
    // Until the page runtime is confirmed, a failure leaves the app running.
    ctx->keep_codex_on_failure = true;
    ctx->stage = kStagePostLaunch;

    // 11-12. Session repair and the computer-use guard.
    if (s.providerSyncEnabled) {
        if (auto st = co_await host->request_session_repair(); !st)
            (void)support::log_event("launcher.session_repair_start_failed", Json{{"message", st.error().message()}});
    }
    if (s.computerUseGuardEnabled) {
        auto guard = host->restart_computer_use_guard(s);
        if (auto st = co_await std::move(guard); !st) co_return fail(st.error());
    }

    // 13. The page runtime.
    bool degraded = false;
    if (launcher_enhancements_active(s)) {
        bool injected = co_await host->ensure_injection(ctx->debug_port, ctx->helper_port, ctx->app_dir);
        if (injected) {
            ctx->keep_codex_on_failure = false;
            co_await codex_local_storage_sanitize_model_suffixes(host, ctx->debug_port);
            if (auto st = co_await host->restart_bridge_watchdog(ctx->debug_port, ctx->helper_port, ctx->app_dir); !st)
                co_return fail(st.error());
        } else {
            auto alive = co_await host->check_codex_child();
            if (alive.value_or(true)) {
                if (auto st = write_status(ctx->status_path, "running_degraded", kStatusDegradedMessage, ctx->debug_port,
                                           ctx->helper_port, ctx->app_dir);
                    !st)
                    co_return fail(st.error());
                co_await host->report_status("running_degraded");
                degraded = true;
            } else {
                ctx->keep_codex_on_failure = false;
                co_return fail(kCodexExitedAfterLaunch);
            }
        }
    }

    // 14. The status.
    if (!degraded) {
        if (auto st = write_status(ctx->status_path, "running", kStatusReadyMessage, ctx->debug_port, ctx->helper_port,
                                   ctx->app_dir);
            !st)
            co_return fail(st.error());
        co_await host->report_status("running");
    }

    LaunchedCodex out;
    out.app_dir = ctx->app_dir;
    out.status_path = ctx->status_path;
    out.launch = *ctx->launched;
    out.host = host;
    out.debug_port = ctx->debug_port;
    out.helper_port = ctx->helper_port;
    out.helper_started = ctx->helper_started;
    co_return out;
}

Task<Error> launcher_launch_failed_status(Error error, fs::path status_path, std::uint16_t debug_port,
                                          std::uint16_t helper_port, std::shared_ptr<LaunchSequenceHost> host) {
    (void)launch_status_write(status_path, launch_status_new("failed", error.message(), debug_port, helper_port, fs::path()));
    co_await host->report_status("failed");
    co_return error;
}

}  // namespace vv::launcher
