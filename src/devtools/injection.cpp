#include "devtools/injection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "async/timeout.h"
#include "async/timer.h"
#include "common/text.h"
#include "devtools/cdp.h"
#include "http/url.h"
#include "support/event_log.h"

namespace vv::devtools {

std::string_view bridge_helper_template();

namespace {

// A replaced session first answers the calls it has in flight (a slow
// in-order call keeps its answer), then closes; one that has not ended by the
// second limit is aborted.
constexpr auto kSettleLimit = std::chrono::seconds(5);
constexpr auto kRetireLimit = kSettleLimit + std::chrono::seconds(2);

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A page script that threw is not a clean injection: it is logged with what the page reported.
void log_script_exception(const Json& reply, std::string_view what, std::uint64_t id) {
    if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_object()) return;
    const Json& result = reply["result"];
    if (!result.contains("exceptionDetails")) return;
    (void)support::log_event("bridge.page_script_exception", Json{{"script", std::string(what)},
                                                                  {"command_id", id},
                                                                  {"exception_details", compact(result["exceptionDetails"])}});
}

struct EndNotice {
    std::shared_ptr<BridgeSession> bridge;
    std::string reason = "aborted";
    ~EndNotice() {
        if (bridge) bridge->on_session_end(reason);
    }
};

// Owns the page's session after the injection: hands the accepted binding
// calls to the bridge in order, reads until the page goes away or it is told
// to stop (then it sends a close message without a status code).
Task<void> bridge_session_task(std::unique_ptr<CdpSession> session, std::shared_ptr<BridgeSession> bridge,
                               async::StopToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    EndNotice notice{bridge};
    std::unique_ptr<CdpSession> owned = std::move(session);  // gone (and closed) before the notice
    auto channel = owned->channel();
    while (true) {
        auto& queue = owned->queued_binding_calls();
        while (!queue.empty()) {
            Json message = std::move(queue.front());
            queue.pop_front();
            auto call = binding_call_of(message, owned->execution_contexts());
            if (!call) continue;
            auto handled = co_await bridge->on_binding_call(std::move(*call), channel);
            if (!handled) {
                notice.reason = handled.error().message();
                co_return;
            }
        }
        auto next = co_await (stop.wait() || owned->read_message());
        if (next.index() == 0) {
            co_await bridge->settle(std::chrono::duration_cast<std::chrono::milliseconds>(kSettleLimit));
            co_await owned->close();
            notice.reason = "stopped";
            co_return;
        }
        auto& message = std::get<1>(next);
        if (!message) {
            notice.reason = message.error().message();
            co_return;
        }
        if (!*message) {
            notice.reason = "websocket closed";
            co_return;
        }
    }
}

Task<void> retire_previous(BridgeSessionHandle previous) {
    if (!previous.stop) {
        previous.task.abort();
        co_return;
    }
    previous.stop->request_stop();
    auto joined = co_await async::with_timeout(previous.task.join(), kRetireLimit, "bridge session stop");
    if (!joined) previous.task.abort();
}

}  // namespace

Sleep real_sleep() {
    return [](std::chrono::steady_clock::duration d) { return async::sleep_for(d); };
}

std::string bridge_helper_script(std::string_view binding) {
    std::string text(bridge_helper_template());
    const std::string_view token = "__VV_BINDING_NAME__";
    const std::string quoted = Json(std::string(binding)).dump();
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + quoted.size()))
        text.replace(at, token.size(), quoted);
    return text;
}

std::function<bool(std::string_view)> page_origin_rule(std::string_view page_url) {
    std::string lowered = text::to_lower_ascii(text::trim(page_url));
    if (lowered.starts_with("data:")) {
        // A data URL document has an opaque origin; DevTools reports it empty or as "null".
        return [](std::string_view origin) { return origin.empty() || origin == "null" || origin == "://"; };
    }
    auto parsed = http::Url::parse(text::trim(page_url));
    if (!parsed) return [](std::string_view) { return false; };
    std::string expected = parsed->scheme() == "app" ? "app://" + parsed->host() : parsed->origin();
    return [expected](std::string_view origin) { return origin == expected; };
}

Task<Status> bridge_inject(PageInfo page, std::string binding, BridgeSessionFactory sessions,
                           std::vector<std::string> scripts, SessionSlotPtr slot) {
    auto connected = co_await cdp_connect_websocket(page.websocket_url);
    if (!connected) co_return fail(connected.error());
    std::unique_ptr<CdpSession> session = std::move(*connected);
    BindingGate gate;
    gate.binding = binding;
    gate.main_frame_id = page.target_id;
    gate.origin_ok = page_origin_rule(page.url);
    session->set_binding_gate(std::move(gate));
    std::shared_ptr<BridgeSession> bridge = sessions ? sessions(page) : nullptr;
    if (!bridge) co_return fail("no bridge session is available for the page");

    Json name = Json::object();
    name["name"] = binding;
    if (auto r = co_await session->send_command_await(1, "Runtime.enable", Json::object()); !r) co_return fail(r.error());
    if (auto r = co_await session->send_command_await(2, "Runtime.removeBinding", name); !r) co_return fail(r.error());
    if (auto r = co_await session->send_command_await(3, "Runtime.addBinding", name); !r) co_return fail(r.error());
    std::string helper = bridge_helper_script(binding);
    Json source = Json::object();
    source["source"] = helper;
    if (auto r = co_await session->send_command_await(4, "Page.addScriptToEvaluateOnNewDocument", source); !r)
        co_return fail(r.error());
    auto evaluated = co_await session->send_command_await(5, "Runtime.evaluate", cdp_evaluate_params(helper));
    if (!evaluated) co_return fail(evaluated.error());
    log_script_exception(*evaluated, "bridge_helper", 5);
    // Chromium runs the scripts registered for new documents only while the
    // page domain is enabled on the session that registered them.
    if (auto r = co_await session->send_command_await(next_cdp_command_id(), "Page.enable", Json::object()); !r)
        co_return fail(r.error());

    for (std::size_t i = 0; i < scripts.size(); ++i) {
        Json registration = Json::object();
        registration["source"] = scripts[i];
        std::uint64_t id = next_cdp_command_id();
        if (auto r = co_await session->send_command_await(id, "Page.addScriptToEvaluateOnNewDocument", registration); !r)
            co_return fail(r.error());
        id = next_cdp_command_id();
        auto run = co_await session->send_command_await(id, "Runtime.evaluate", cdp_evaluate_params(scripts[i]));
        if (!run) co_return fail(run.error());
        log_script_exception(*run, i == 0 ? "renderer_payload" : "user_script_loader", id);
    }

    // The calls the page made while the commands were in flight, in arrival order.
    auto channel = session->channel();
    auto& queue = session->queued_binding_calls();
    while (!queue.empty()) {
        Json message = std::move(queue.front());
        queue.pop_front();
        auto call = binding_call_of(message, session->execution_contexts());
        if (!call) continue;
        if (auto handled = co_await bridge->on_binding_call(std::move(*call), channel); !handled)
            co_return fail(handled.error());
    }

    async::StopSource stop;
    async::StopToken token = stop.token();
    async::TaskHandle task = async::spawn("bridge_session", bridge_session_task(std::move(session), bridge, token));
    std::optional<BridgeSessionHandle> previous;
    {
        std::lock_guard lock(slot->m);
        previous = std::exchange(slot->handle, std::nullopt);
        slot->handle.emplace();
        slot->handle->stop.emplace(std::move(stop));
        slot->handle->task = task;
    }
    if (!previous) co_return Status{};
    co_await retire_previous(std::move(*previous));
    (void)support::log_event("bridge.session_replaced");
    co_return Status{};
}

Task<Status> try_inject_once(settings::BackendSettings settings, std::uint16_t debug_port, std::uint16_t helper_port,
                             InjectionServices services, SessionSlotPtr slot, std::string skip_event) {
    if (settings::settings_selection_is_official(settings)) {
        (void)support::log_event(skip_event, Json{{"debug_port", debug_port}, {"helper_port", helper_port}});
        co_return Status{};
    }
    if (services.listener_check) {
        if (auto owned = services.listener_check(debug_port); !owned) co_return fail(owned.error());
    }
    auto target = co_await codex_page_target(debug_port);
    if (!target) co_return fail(target.error());
    if (services.on_page_chosen) services.on_page_chosen(*target->webSocketDebuggerUrl);
    std::vector<std::string> scripts;
    if (services.page_scripts) scripts = services.page_scripts(settings, helper_port);
    PageInfo page;
    page.target_id = target->id;
    page.websocket_url = *target->webSocketDebuggerUrl;
    page.url = target->url;
    page.debug_port = debug_port;
    page.helper_port = helper_port;
    co_return co_await bridge_inject(std::move(page), kBindingName, services.sessions, std::move(scripts), slot);
}

Task<Status> with_injection_retries(std::function<Task<Status>()> attempt, RetryRule rule) {
    Sleep sleep = rule.sleep ? rule.sleep : real_sleep();
    Status kept = fail("no injection attempt was made");
    for (unsigned n = 1; n <= rule.attempts; ++n) {
        auto r = co_await attempt();
        if (r) co_return r;
        kept = std::move(r);
        // Not `codex_gone && co_await ...`: GCC 12 lays out a co_await in an
        // operand of && too small a coroutine frame (a read past its end).
        if (rule.codex_gone) {
            bool gone = co_await rule.codex_gone();
            if (gone) co_return kept;
        }
        co_await sleep(rule.pause);
    }
    co_return kept;
}

Task<Status> app_try_inject_with_context(settings::BackendSettings settings, std::uint16_t debug_port,
                                         std::uint16_t helper_port, InjectionServices services, SessionSlotPtr slot,
                                         std::function<Task<bool>()> codex_gone) {
    auto attempt = [settings, debug_port, helper_port, services, slot]() -> Task<Status> {
        return try_inject_once(settings, debug_port, helper_port, services, slot,
                               "launcher.try_inject_with_context_skipped_official_mode");
    };
    RetryRule rule;
    rule.codex_gone = std::move(codex_gone);
    co_return co_await with_injection_retries(std::move(attempt), std::move(rule));
}

}  // namespace vv::devtools
