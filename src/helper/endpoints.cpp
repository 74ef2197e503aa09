// The service endpoints: backend status, the page's diagnostics sink, session
// repair, the channel picker and the network-quality samples. Each computes a
// service answer (status text, JSON body, event name) that the router writes.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "common/json_reader.h"
#include "helper/gates.h"
#include "helper/internal.h"
#include "helper/records.h"
#include "helper/request_log.h"
#include "service/network_quality.h"
#include "support/event_log.h"

namespace vv::helper::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

ServiceAnswer ok(Json body, std::string event) { return {"200 OK", std::move(body), std::move(event)}; }

ServiceAnswer failed(std::string_view message, std::string event) {
    Json body = Json::object();
    body["status"] = "failed";
    body["message"] = std::string(message);
    return {"400 Bad Request", std::move(body), std::move(event)};
}

// The body as one JSON value, or "JSON parse error: " and the reader's reason.
Result<Json> parse_body(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return fail(fmt::format("JSON parse error: {}", parsed.error().message()));
    return parsed;
}

// A local request: a loopback peer and no Origin.
bool is_local(const Served& s) {
    return s.conn.peer() && ip_text_is_loopback(s.conn.peer()->address().to_string()) && !s.req.header("origin");
}

// Replaces the control characters of every text in the value (keys included),
// so that a page cannot forge or break lines of the event log.
std::string without_controls(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp = text::decode_utf8(in, i);
        bool control = cp < 32 || (cp >= 127 && cp <= 159);
        text::append_utf8(out, control ? U'\uFFFD' : cp);
    }
    return out;
}

Json clean_value(const Json& v) {
    if (v.is_string()) return without_controls(v.get_ref<const std::string&>());
    if (v.is_array()) {
        Json out = Json::array();
        for (auto& e : v) out.push_back(clean_value(e));
        return out;
    }
    if (v.is_object()) {
        Json out = Json::object();
        for (auto& [k, e] : v.items()) out[without_controls(k)] = clean_value(e);
        return out;
    }
    return v;
}

awaitable<bool> port_listening(std::uint16_t port) {
    if (port == 0) co_return false;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer limit(ex, std::chrono::milliseconds(200));
    auto outcome = co_await (socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                  asio::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait(asio::use_awaitable));
    if (outcome.index() != 0) co_return false;
    auto [ec] = std::get<0>(outcome);
    co_return !ec;
}

awaitable<Result<ServiceAnswer>> backend_status(Served& s) {
    auto status_source = s.ctx.services.status;
    auto paths = s.ctx.client_paths;
    // (The job is a named value: GCC 12 destroys a temporary lambda inside a
    // co_await expression twice.)
    auto job = [status_source, paths] { return status_source->inputs(paths); };
    auto inputs = co_await run_blocking(blocking_executor(s.opts), std::move(job));
    std::vector<std::uint16_t> candidates;
    std::uint16_t local = s.conn.local_port();
    if (paths) {
        candidates.push_back(local);
    } else {
        if (local != 0) candidates.push_back(local);
        auto fallback = status_source->default_helper_port();
        if (std::find(candidates.begin(), candidates.end(), fallback) == candidates.end())
            candidates.push_back(fallback);
    }
    std::vector<PortProbe> probes;
    for (auto port : candidates) {
        bool listening = co_await port_listening(port);
        probes.push_back({port, listening});
        if (listening) break;
    }
    Json doc = Json::object();
    doc["status"] = "ok";
    doc["message"] = "后端已连接";
    doc["version"] = kHelperVersion;
    doc["rendererRevision"] = s.ctx.services.renderer_revision ? s.ctx.services.renderer_revision() : "";
    doc["transport"] = "http-helper";
    doc["claudeGateway"] = "claude-messages-mcp-v1";
    doc["localService"] = local_service_status_serialize(local_service_status_compute(inputs, probes));
    co_return ok(std::move(doc), "helper.backend_status_ok");
}

ServiceAnswer diagnostics_log(Served& s) {
    if (s.req.method == "POST") {
        Json fields;
        if (auto parsed = parse_body(s.req.body)) {
            fields = clean_value(*parsed);
        } else {
            fields = Json::object();
            fields["parse_error"] = parsed.error().message();
            fields["raw"] = without_controls(s.req.body);
        }
        std::string name = "event";
        if (fields.is_object())
            if (auto e = fields.find("event"); e != fields.end() && e->is_string())
                name = helper_sanitize_renderer_event(e->get_ref<const std::string&>());
        (void)support::log_event(fmt::format("renderer.{}", name), fields);
    }
    Json body = Json::object();
    body["status"] = "ok";
    body["message"] = "日志已记录";
    return ok(std::move(body), "helper.diagnostics_log_ok");
}

awaitable<Result<ServiceAnswer>> session_repair(Served& s) {
    constexpr const char* kEvent = "helper.session_repair";
    auto parsed = parse_body(s.req.body);
    if (!is_local(s)) co_return failed("session repair requires a local request", kEvent);
    if (!s.ctx.session_repair) co_return failed("session repair integration unavailable", kEvent);
    if (!parsed) co_return failed(parsed.error().message(), kEvent);
    auto hook = s.ctx.session_repair;
    auto path = s.req.path;
    auto body = std::move(*parsed);
    Result<Json> answer = fail("session repair did not complete");
    try {
        auto job = [hook, path, body] { return (*hook)(path, body); };
        answer = co_await run_blocking(blocking_executor(s.opts), std::move(job));
    } catch (const std::exception& e) {
        // The integration broke down: no answer; the connection task reports it.
        co_return fail(fmt::format("session repair task failed: {}", e.what()));
    }
    if (!answer) co_return failed(answer.error().message(), kEvent);
    co_return ok(std::move(*answer), kEvent);
}

awaitable<Result<ServiceAnswer>> session_repair_status(Served& s) {
    // The repair writes its status into the tmp folder of the Codex home it
    // works on; the repair's reader judges it there (a broken, unknown or
    // abandoned record reads as "idle"), the same reader the bridge uses.
    std::filesystem::path home;
    if (s.ctx.client_paths && !s.ctx.client_paths->codex_home.empty())
        home = s.ctx.client_paths->codex_home;
    else
        home = s.ctx.services.codex_home_default ? s.ctx.services.codex_home_default() : codex_home_fallback();
    auto reader = s.ctx.services.session_repair_status;
    if (!reader) co_return ok(Json{{"state", "idle"}}, "helper.session_repair_status_ok");
    auto job = [reader, home]() -> Json { return reader(home); };
    auto doc = co_await run_blocking(blocking_executor(s.opts), std::move(job));
    co_return ok(std::move(doc), "helper.session_repair_status_ok");
}

awaitable<Result<ServiceAnswer>> channel_picker(Served& s) {
    constexpr const char* kEvent = "helper.channel_picker";
    if (!is_local(s)) co_return failed("channel picker requires a local request", kEvent);
    if (s.req.method == "OPTIONS") co_return ok(Json{{"status", "ok"}}, kEvent);
    auto parsed = parse_body(s.req.body);
    // A body that is not JSON is the caller's mistake: it gets an answer.
    if (!parsed) co_return failed("请求体不是有效的 JSON", kEvent);
    auto& picker = *s.ctx.services.channel_picker;
    Result<Json> doc = fail("");
    if (s.req.path == "/channel-picker/options") {
        bool force = parsed->is_object() && parsed->value("forceRefresh", Json(false)) == Json(true);
        doc = co_await picker.options(force);
    } else {
        doc = co_await picker.stats(*parsed);
        if (doc && doc->is_object()) (*doc)["status"] = "ok";
    }
    // The page shows this one text: the cause (the service's own words) stays in it.
    if (!doc) co_return failed(doc.error().chain_text("："), kEvent);
    co_return ok(std::move(*doc), kEvent);
}

bool method_in(std::string_view method, std::initializer_list<std::string_view> accepted) {
    for (auto m : accepted)
        if (method == m) return true;
    return false;
}

}  // namespace

awaitable<std::optional<Result<ServiceAnswer>>> service_endpoint(Served& s) {
    const auto& path = s.req.path;
    const auto& m = s.req.method;
    if (path == "/backend/status" && method_in(m, {"GET", "POST", "OPTIONS"})) co_return co_await backend_status(s);
    if (path == "/diagnostics/log" && method_in(m, {"POST", "OPTIONS"})) co_return diagnostics_log(s);
    if ((path == "/session-repair/run" || path == "/session-repair/inspect") && m == "POST")
        co_return co_await session_repair(s);
    if (path == "/session-repair/status" && method_in(m, {"GET", "OPTIONS"}))
        co_return co_await session_repair_status(s);
    if ((path == "/channel-picker/options" || path == "/channel-picker/stats") && method_in(m, {"POST", "OPTIONS"}))
        co_return co_await channel_picker(s);
    if (path == "/network-quality/snapshot" && method_in(m, {"GET", "POST", "OPTIONS"})) {
        co_return ok(s.ctx.services.network_quality->snapshot(), "helper.network_quality_snapshot_ok");
    }
    co_return std::nullopt;
}

}  // namespace vv::helper::detail
