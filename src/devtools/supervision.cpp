#include "devtools/supervision.h"

#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "async/spawn.h"
#include "async/timer.h"
#include "devtools/evaluate.h"
#include "devtools/targets.h"
#include "support/event_log.h"

namespace vv::devtools {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The probe's verdict: the remote object's value is exactly the boolean true.
bool probe_healthy(const Json& reply) {
    if (!reply.is_object()) return false;
    auto outer = reply.find("result");
    if (outer == reply.end() || !outer->is_object()) return false;
    auto object = outer->find("result");
    if (object == outer->end() || !object->is_object()) return false;
    auto value = object->find("value");
    return value != object->end() && value->is_boolean() && value->get<bool>();
}

Task<Status> probe_error_or_verdict(HealthCheckParts& parts, std::uint16_t debug_port, bool& healthy) {
    auto target = co_await codex_page_target(debug_port);
    if (!target) co_return fail(target.error());
    Result<Json> reply = fail("no probe evaluation");
    if (parts.evaluate) {
        reply = co_await parts.evaluate(*target->webSocketDebuggerUrl, bridge_probe_expression());
    } else {
        reply = co_await cdp_evaluate_once(*target->webSocketDebuggerUrl, bridge_probe_expression(), true);
    }
    if (!reply) co_return fail(reply.error());
    healthy = probe_healthy(*reply);
    co_return Status{};
}

}  // namespace

// ---- ensure injection ------------------------------------------------------------------

Task<bool> ensure_injection(EnsureInjectionHost host, std::uint16_t debug_port, std::uint16_t helper_port) {
    Sleep sleep = host.sleep ? host.sleep : real_sleep();
    unsigned missing = 0;
    for (unsigned attempt = 1; attempt <= host.tries; ++attempt) {
        if (attempt > 1) {
            std::optional<bool> present = co_await host.codex_child_check();
            if (present && !*present) {
                if (++missing >= 3) {
                    (void)support::log_event("launcher.ensure_injection_aborted_codex_exited",
                                             Json{{"debug_port", debug_port}, {"helper_port", helper_port}, {"attempt", attempt}});
                    co_return false;
                }
            } else {
                missing = 0;
            }
        }
        auto started = Clock::now();
        auto injected = co_await host.inject();
        if (injected) co_return true;
        (void)support::log_event("launcher.ensure_injection_retry_failed", Json{{"debug_port", debug_port},
                                                                                {"helper_port", helper_port},
                                                                                {"attempt", attempt},
                                                                                {"elapsed_ms", elapsed_ms(started)},
                                                                                {"message", injected.error().message()}});
        co_await sleep(host.pause);
    }
    co_return false;
}

// ---- the health check --------------------------------------------------------------------

const std::string& bridge_probe_expression() {
    static const std::string expression = R"JS((async () => {
  const bridge = window.__codexSessionDeleteBridge;
  if (typeof bridge !== "function") return false;
  try {
    const answer = Promise.resolve(bridge("/backend/status", {})).then((a) => !!a && a.status === "ok", () => false);
    const late = new Promise((resolve) => setTimeout(() => resolve(false), 2000));
    return await Promise.race([answer, late]);
  } catch (error) {
    return false;
  }
})())JS";
    return expression;
}

Task<bool> bridge_check_and_reinject(HealthCheckParts parts, std::uint16_t debug_port, std::uint16_t helper_port) {
    settings::BackendSettings settings = parts.load_settings ? parts.load_settings() : settings::settings_default();
    if (settings::settings_selection_is_official(settings)) co_return false;

    bool healthy = false;
    auto probed = co_await probe_error_or_verdict(parts, debug_port, healthy);
    if (probed && healthy) co_return true;
    if (!probed)
        (void)support::log_event("bridge.health_check_failed", Json{{"debug_port", debug_port},
                                                                    {"helper_port", helper_port},
                                                                    {"message", probed.error().message()}});
    const bool via_hook = static_cast<bool>(parts.hook);
    (void)support::log_event("bridge.reinject_start",
                             Json{{"debug_port", debug_port}, {"helper_port", helper_port}, {"via_hook", via_hook}});
    Status reinjected;
    if (via_hook) {
        bool ok = co_await parts.hook(debug_port, helper_port);
        if (!ok) reinjected = fail("bridge reinjection via launcher hooks failed");
    } else {
        auto attempt = [&parts, settings]() -> Task<Status> {
            if (!parts.launcher_inject) return [] () -> Task<Status> { co_return fail("launcher injection is not available"); }();
            return parts.launcher_inject(settings);
        };
        RetryRule rule;
        rule.sleep = parts.sleep;
        reinjected = co_await with_injection_retries(std::move(attempt), std::move(rule));
    }
    if (reinjected) {
        (void)support::log_event("bridge.reinject_ok", Json{{"debug_port", debug_port}, {"helper_port", helper_port}});
        co_return true;
    }
    (void)support::log_event("bridge.reinject_failed", Json{{"debug_port", debug_port},
                                                            {"helper_port", helper_port},
                                                            {"message", reinjected.error().message()}});
    co_return false;
}

// ---- the watchdog -----------------------------------------------------------------------

unsigned watchdog_backoff_secs(std::uint32_t n) {
    if (n < 5) return 0;
    if (n >= 9) return 60;
    return std::min(60u, 5u << (n - 5));
}

Task<void> bridge_watchdog(WatchdogParts parts, async::StopToken stop, std::uint16_t debug_port, std::uint16_t helper_port) {
    using namespace boost::asio::experimental::awaitable_operators;
    async::TaskHandle cursor;
    if (parts.cursor_driver) cursor = async::spawn("pet_cursor_driver", parts.cursor_driver);
    struct AbortOnExit {
        async::TaskHandle task;
        ~AbortOnExit() { task.abort(); }
    } abort_cursor{cursor};

    const auto period = 5 * parts.second;
    auto next_tick = Clock::now();
    std::uint32_t failures = 0;
    bool suspended_logged = false;
    while (!stop.stop_requested()) {
        auto now = Clock::now();
        if (next_tick > now) {
            auto waited = co_await (stop.wait() || async::sleep_for(next_tick - now));
            if (waited.index() == 0) break;
        }
        next_tick += period;  // missed ticks follow one another until the schedule is ahead again

        auto round = co_await ((parts.check() && parts.overlay_sync()) || stop.wait());
        if (round.index() == 1) break;
        auto& [healthy, overlay] = std::get<0>(round);
        if (parts.overlay_log) parts.overlay_log(overlay);
        if (healthy) {
            failures = 0;
            suspended_logged = false;
            continue;
        }
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        if (failures >= 5 && failures <= 9) {
            unsigned backoff = watchdog_backoff_secs(failures);
            (void)support::log_event("bridge.watchdog_backoff", Json{{"debug_port", debug_port},
                                                                    {"consecutive_failures", failures},
                                                                    {"backoff_secs", backoff}});
            if (backoff > 5) {
                auto paused = co_await (stop.wait() || async::sleep_for((backoff - 5) * parts.second));
                if (paused.index() == 0) break;
            }
        } else if (failures >= 10 && !suspended_logged) {
            (void)support::log_event("bridge.watchdog_suspended",
                                     Json{{"debug_port", debug_port},
                                          {"helper_port", helper_port},
                                          {"consecutive_failures", failures},
                                          {"reason", "too many consecutive failures, waiting for manager restart"}});
            suspended_logged = true;
        }
    }
    cursor.abort();
    (void)co_await cursor.join();
}

}  // namespace vv::devtools
