// The second stage: which endpoint serves a request, and the local-only
// Claude paths behind their gate. The model routes answer for themselves; the
// writers every route shares are in served.h, so nothing calls back into the
// router.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "helper/answers.h"
#include "helper/gates.h"
#include "helper/internal.h"
#include "helper/proxy_routes.h"
#include "helper/request_log.h"
#include "helper/routes.h"
#include "helper/served.h"

namespace vv::helper::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Counts what the Messages route writes, so that its failure is answered only
// while nothing has gone out yet.
class TrackedWriter final : public ClaudeWriter {
public:
    explicit TrackedWriter(Connection& conn) : conn_(conn) {}
    // The route's answer has started once a write went out whole; until then
    // the helper may still answer with its own failure.
    awaitable<Status> write(std::string_view bytes) override {
        auto st = co_await conn_.write_all(bytes);
        if (st && !bytes.empty()) started = true;
        co_return st;
    }
    awaitable<Status> write_parts(std::span<const std::string_view> parts) override {
        auto st = co_await conn_.write_all_parts(parts);
        if (st) started = true;
        co_return st;
    }
    std::optional<std::string> local_address() const override {
        if (!conn_.local()) return std::nullopt;
        return endpoint_text(*conn_.local());
    }
    bool started = false;

private:
    Connection& conn_;
};

bool peer_is_loopback(const Connection& conn) {
    return conn.peer() && ip_text_is_loopback(conn.peer()->address().to_string());
}

// The MCP route's one refusal: a JSON-RPC error without an id, never stored.
std::string mcp_rejected_answer() {
    Json rejected = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", Json{{"code", -32600}, {"message", "Request rejected"}}}};
    return claude_no_store_answer("400 Bad Request", helper_write_json_body(rejected));
}

awaitable<Status> claude_branch(Served& s) {
    auto& conn = s.conn;
    if (!conn.local()) co_return fail("failed to read the local address of the connection");
    auto port = conn.local_port();
    auto host = s.req.header("host").value_or("");
    bool gate = peer_is_loopback(conn) &&
                (host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port)) &&
                !s.req.header("origin") && !s.req.header("transfer-encoding");
    if (!gate) co_return co_await conn.write_all(kForbiddenAnswer);

    auto& claude = *s.ctx.services.claude;
    const auto& limits = conn.limits();
    const auto& path = s.req.path;
    const auto& method = s.req.method;
    // Method and path first: a request no Claude route takes gets the canned
    // 405 whatever the state of the Claude configuration.
    const bool connection = method == "GET" && path == "/claude/connection" && s.req.target == path;
    const bool mcp = method == "POST" && path == "/claude/mcp" && s.req.target == path;
    const bool messages = method == "POST" && (path == "/v1/messages" || path == "/v1/messages/count_tokens");
    if (!connection && !mcp && !messages) co_return co_await conn.write_all(kMethodNotAllowedAnswer);

    auto targets = claude.targets_resolve();
    if (!targets) {
        // Each route's own failure form, never a connection closed unanswered.
        std::string answer;
        if (connection) {
            answer = claude_plain_200_answer(helper_write_json_body(Json{{"status", "unavailable"}, {"connected", false}}));
        } else if (mcp) {
            answer = mcp_rejected_answer();
        } else {
            answer = claude_plain_502_answer(kMessagesFailureBody);
        }
        (void)co_await conn.write_within(answer, limits.claude_write_timeout);
        co_return Status{};
    }

    if (connection) {
        auto doc = claude.connection_describe(*targets, fmt::format("http://127.0.0.1:{}", port));
        Json body = doc ? *doc : Json{{"status", "unavailable"}, {"connected", false}};
        co_return co_await conn.write_all(claude_plain_200_answer(helper_write_json_body(body)));
    }
    if (mcp) {
        asio::steady_timer limit(co_await asio::this_coro::executor, limits.mcp_timeout);
        // Shared with the request, not copied.
        helper::SharedBody request_text(s.req.bytes, s.req.text);
        auto outcome = co_await (claude.mcp_serve(request_text, *targets) ||
                                 limit.async_wait(asio::use_awaitable));
        std::string answer;
        auto* result = std::get_if<0>(&outcome);
        if (result && *result && **result) {
            answer = claude_no_store_answer("200 OK", helper_write_json_body(***result));
        } else if (result && *result) {
            answer = claude_no_store_answer("202 Accepted", "");
        } else {
            answer = mcp_rejected_answer();
        }
        (void)co_await conn.write_within(answer, limits.claude_write_timeout);
        co_return Status{};
    }
    if (messages) {
        TrackedWriter writer(conn);
        asio::steady_timer limit(co_await asio::this_coro::executor, limits.messages_timeout);
        // The request's bytes go to the route, which drops them once it has
        // read them; nothing here reads the request after this.
        helper::SharedBody request_text(std::move(s.req.bytes), s.req.text);
        // What the intake's one scan found in the body: the route does not check it again.
        request_text.members = s.req.body_members;
        // A client that leaves ends the route, whose upstream transfer is
        // cancelled with it.
        ClientWatch watch(conn, co_await asio::this_coro::executor);
        asio::steady_timer left(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        watch.departure()->on_leave([&left] { left.cancel(); });
        auto outcome = co_await (claude.native_route(writer, request_text, *targets) ||
                                 limit.async_wait(asio::use_awaitable) ||
                                 left.async_wait(asio::as_tuple(asio::use_awaitable)));
        watch.departure()->close();
        if (outcome.index() == 2) co_return Status{};
        auto* result = std::get_if<0>(&outcome);
        bool ok = result && *result;
        // A refusal only the user can mend (a login or a key missing) is said
        // as the client's error, in the Messages error shape; anything else
        // gets the fixed 502 answer.
        std::string failure = claude_plain_502_answer(kMessagesFailureBody);
        if (result && !*result && result->error().is_user_refusal()) {
            Json inner{{"type", "invalid_request_error"}, {"message", result->error().message()}};
            std::string body = helper_write_json_body(Json{{"type", "error"}, {"error", std::move(inner)}});
            failure = fmt::format("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                  "Connection: close\r\n\r\n{}",
                                  body.size(), body);
        }
        if (!ok && !writer.started) (void)co_await conn.write_within(failure, limits.claude_write_timeout);
        co_return Status{};
    }
    co_return co_await conn.write_all(kMethodNotAllowedAnswer);
}

std::filesystem::path codex_home_for(const Served& s) {
    if (s.ctx.client_paths && !s.ctx.client_paths->codex_home.empty()) return s.ctx.client_paths->codex_home;
    if (s.ctx.services.codex_home_default) return s.ctx.services.codex_home_default();
    return codex_home_fallback();
}

awaitable<Status> responses_dispatch(Served& s) {
    auto session_id = helper_request_session_id(s.req.text);
    std::optional<std::string> title;
    if (session_id && s.ctx.services.thread_title) {
        auto home = codex_home_for(s);
        auto lookup = s.ctx.services.thread_title;
        auto id = *session_id;
        auto job = [lookup, home, id] { return lookup(home, id); };
        title = co_await run_blocking(blocking_executor(s.opts), std::move(job));
    }
    Json fields = Json::object();
    fields["message"] = "实际请求已进入 VerorirOveruz 本地代理";
    fields["local_proxy"] = true;
    fields["local_endpoint"] = s.conn.local()
                                   ? Json(fmt::format("http://{}{}", endpoint_text(*s.conn.local()), s.req.path))
                                   : Json(nullptr);
    fields["method"] = s.req.method;
    fields["path"] = s.req.path;
    fields["client_addr"] = nullable(s.req.remote_addr);
    fields["session_id"] = session_id.value_or("");
    fields["session_title"] = title.value_or("");
    log_fields_to_json(fields, helper_request_summary_from(request_context(s)));
    s.deferred_events.emplace_back("helper.request_route", std::move(fields));
    co_return co_await responses_route(s, std::move(session_id));
}

}  // namespace

awaitable<Status> route_request(Served& s) {
    const auto& req = s.req;
    if (is_claude_path(req.path)) co_return co_await claude_branch(s);

    Json fields = Json::object();
    fields["method"] = req.method;
    fields["path"] = req.path;
    fields["request_line"] = req.request_line;
    fields["remote_addr"] = nullable(req.remote_addr);
    fields["body_bytes"] = req.body.size();
    // A model route writes it once its upstream request is sent.
    s.deferred_events.emplace_back("helper.request", std::move(fields));

    if (req.method == "POST" && is_responses_path(req.path)) co_return co_await responses_dispatch(s);
    if (req.method == "POST" && is_chat_completions_path(req.path))
        co_return co_await chat_completions_route(s, helper_request_session_id(req.text));
    if ((req.method == "GET" || req.method == "OPTIONS") && is_models_path(req.path))
        co_return co_await models_route(s);
    log_deferred_events(s);

    if (auto answer = co_await service_endpoint(s)) {
        if (!*answer) co_return fail(answer->error());
        co_return co_await write_service_answer(s, (*answer)->status, (*answer)->body, (*answer)->event);
    }
    Json unknown = Json::object();
    unknown["status"] = "failed";
    unknown["message"] = "未知后端路径";
    co_return co_await write_service_answer(s, "404 Not Found", unknown, "helper.unknown_path");
}

}  // namespace vv::helper::detail
