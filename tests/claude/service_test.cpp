#include "claude/service.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "claude/claude.h"
#include "claude/route_ids.h"
#include "claude/setup_fixture.h"
#include "common/json_reader.h"

namespace vv::claude {
namespace {

namespace asio = boost::asio;
using testing::ClaudeSetup;

template <class T>
T run(asio::awaitable<T> op) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return f.get();
}

Json parse(std::string_view t) { return json::parse(t).value(); }

TEST(QueryIsBetaOnly, Table) {
    struct Case {
        const char* q;
        bool ok;
    } cases[] = {{"", true},         {"beta=true", true},  {"beta=true&beta=true", true}, {"b%65ta=tru%65", true},
                 {"beta=false", false}, {"beta", false},   {"beta=true&x=1", false},      {"beta=true+", false}};
    for (const auto& c : cases) EXPECT_EQ(query_is_beta_only(c.q), c.ok) << c.q;
}

TEST(ClaudeErrorAnswer, StatusMapping) {
    struct Case {
        int relay;
        bool count;
        int status;
        const char* type;
    } cases[] = {
        {404, true, 400, "invalid_request_error"}, {503, true, 400, "invalid_request_error"},
        {500, true, 500, "api_error"},             {400, false, 400, "invalid_request_error"},
        {401, false, 401, "authentication_error"}, {403, false, 403, "permission_error"},
        {429, false, 429, "rate_limit_error"},     {529, false, 529, "api_error"},
        {302, false, 502, "api_error"},            {102, false, 502, "api_error"},
        {600, false, 502, "api_error"},
    };
    for (const auto& c : cases) {
        auto a = claude_error_answer(c.relay, c.count);
        EXPECT_EQ(a.status, c.status) << c.relay;
        EXPECT_EQ(a.type, c.type) << c.relay;
        EXPECT_EQ(a.message, c.count ? "Token estimation is unavailable for this route." : "Upstream model request failed.");
    }
}

TEST(ClaudeErrorRedact, KeyFirstLineAndCharacters) {
    Json body = Json::object();
    body["error"]["message"] = "bad key sk-1 and sk-1 again\r\nsecond line";
    body["error"]["type"] = std::string(70, 't');
    EXPECT_EQ(claude_error_redact(body, "sk-1", "message", 320), "bad key [redacted] and [redacted] again");
    EXPECT_EQ(claude_error_redact(body, "sk-1", "type", 64), std::string(64, 't'));
    body["error"]["message"] = "密钥错误";
    EXPECT_EQ(claude_error_redact(body, "k", "message", 2), "密钥");
    EXPECT_EQ(claude_error_redact(Json(nullptr), "k", "message", 10), "");
}

// JSON-RPC handling without the network: the routes that read files fail for
// an empty home, so the tool call reports the fixed failure.
TEST(McpHandleRequest, EnvelopeMethodsAndToolArguments) {
    testlib::TempDir home;
    ClaudeTargets t = claude_target_paths(home.path());
    RelayFetchers none;
    auto state = std::make_shared<ClaudeRuntimeState>();
    auto call = [&](const char* text) { return run(mcp_handle_request(parse(text), t, none, state)); };
    struct Case {
        const char* request;
        const char* answer;  // compact JSON, nullptr: no answer
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[1]})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":"x","method":"nope"})",
         R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"null", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vandrel_query","arguments":{"path":"/x"}}})", nullptr},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"vandrel-runtime","version":"0.1.0"}}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vandrel_query","arguments":{"path":"/stats","x":1}}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid tool arguments"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vandrel_query","arguments":{"path":"/stats","payload":null}}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid tool arguments"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"Vandrel_query","arguments":{"path":"/stats"}}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid tool arguments"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vandrel_query","arguments":{"path":"/Stats"}}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid tool arguments"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vandrel_query"}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid tool arguments"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"vandrel_query","arguments":{"path":"/connection"}}})",
         R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"status\":\"failed\",)"
         R"(\"message\":\"Claude 渠道数据暂不可用，请稍后重试\"}"}],"isError":true}})"},
    };
    for (const auto& c : cases) {
        auto a = call(c.request);
        if (!c.answer) {
            EXPECT_FALSE(a) << c.request;
            continue;
        }
        ASSERT_TRUE(a) << c.request;
        EXPECT_EQ(a->dump(), c.answer) << c.request;
    }
    auto list = call(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
    EXPECT_EQ((*list)["result"]["tools"][0]["inputSchema"].dump(),
              R"({"type":"object","properties":{"path":{"type":"string","enum":["/options","/stats","/session-stats",)"
              R"("/connection"]},"payload":{"type":"object"}},"required":["path"],"additionalProperties":false})");
}

TEST(McpServe, RequestTextRules) {
    testlib::TempDir home;
    ClaudeIntegration svc(std::make_shared<ClaudeRuntimeState>(), std::make_shared<service::ApiClients>());
    Json t = claude_targets_to_json(claude_target_paths(home.path()));
    auto serve = [&](std::string text) {
        const helper::SharedBody request(std::move(text));
        return run(svc.mcp_serve(request, t));
    };
    std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    EXPECT_TRUE(serve("POST /claude/mcp HTTP/1.1\r\nHost: x\r\n\r\n" + ping));
    std::string padded = ping + std::string(8192 - ping.size(), ' ');
    EXPECT_TRUE(serve("POST /claude/mcp HTTP/1.1\r\n\r\n" + padded));
    EXPECT_FALSE(serve("POST /claude/mcp HTTP/1.1\r\n\r\n" + padded + " "));
    EXPECT_FALSE(serve("POST /claude/mcp HTTP/1.0\r\n\r\n" + ping));
    EXPECT_FALSE(serve("POST /claude/mcp?x=1 HTTP/1.1\r\n\r\n" + ping));
    EXPECT_FALSE(serve("POST /claude/mcp HTTP/1.1\r\n" + ping));
    EXPECT_FALSE(serve("POST /claude/mcp HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(serve("POST /claude/mcp HTTP/1.1\r\n\r\n" + ping + "x"));
}

class RecordingWriter final : public helper::ClaudeWriter {
public:
    asio::awaitable<Status> write(std::string_view bytes) override {
        written += bytes;
        co_return Status{};
    }
    std::optional<std::string> local_address() const override { return "127.0.0.1:57321"; }
    std::string written;
};

// Requests the intake refuses: the route ends with its error and writes
// nothing, so the helper answers with its fixed 502.
TEST(NativeRoute, IntakeRefusals) {
    ClaudeSetup s;
    s.write();
    std::string model = claude_route_model_id("m-a");
    std::string body = R"({"model":")" + model + R"(","max_tokens":1,"messages":[{"role":"user","content":"x"}]})";
    auto with_length = [&](std::string head, const std::string& b) {
        return head + "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    };
    struct Case {
        std::string request;
        const char* error;
    } cases[] = {
        {"POST /v1/messages HTTP/1.1\r\nContent-Length: 2\r\n{}", "invalid request"},
        {with_length("GET /v1/messages HTTP/1.1\r\n", body), "method denied"},
        {with_length("post /v1/messages HTTP/1.1\r\n", body), "method denied"},
        {with_length("POST  /v1/messages HTTP/1.1\r\n", body), "method denied"},
        {with_length("POST /v1/messages HTTP/1.0\r\n", body), "method denied"},
        {with_length("POST /v1/messages/ HTTP/1.1\r\n", body), "route denied"},
        {with_length("POST /v1/messages/count_tokens/x HTTP/1.1\r\n", body), "route denied"},
        {with_length("POST /v1/messages?beta=false HTTP/1.1\r\n", body), "query denied"},
        {with_length("POST /v1/messages?beta HTTP/1.1\r\n", body), "query denied"},
        {with_length("POST /v1/messages HTTP/1.1\r\nbroken line\r\n", body), "header"},
        {with_length("POST /v1/messages HTTP/1.1\r\nOrigin: null\r\n", body), "unsupported request"},
        {with_length("POST /v1/messages HTTP/1.1\r\nTransfer-Encoding: identity\r\n", body), "unsupported request"},
        {with_length("POST /v1/messages HTTP/1.1\r\nContent-Length: 5\r\n", body), "duplicate length"},
        {"POST /v1/messages HTTP/1.1\r\nContent-Length : 5\r\n\r\n" + body, "length required"},
        {"POST /v1/messages HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + body, "invalid content length"},
        {"POST /v1/messages HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body,
         "invalid body length"},
        {with_length("POST /v1/messages HTTP/1.1\r\nanthropic-beta: a\rb\r\n", body), "invalid header value"},
        {with_length("POST /v1/messages HTTP/1.1\r\n", R"({"model":"m-a"})"), "unknown native model route"},
        {with_length("POST /v1/messages HTTP/1.1\r\n", R"({"messages":[]})"), "model required"},
    };
    ClaudeIntegration svc(std::make_shared<ClaudeRuntimeState>(), std::make_shared<service::ApiClients>());
    Json t = claude_targets_to_json(s.targets);
    for (const auto& c : cases) {
        RecordingWriter w;
        helper::SharedBody request(c.request);
        auto r = run(svc.native_route(w, request, t));
        ASSERT_FALSE(r) << c.request;
        EXPECT_EQ(r.error().message(), c.error) << c.request;
        EXPECT_EQ(w.written, "") << c.request;
    }
}

TEST(NativeRoute, GatewayKeyNeverGoesToAPlainRemoteAddress) {
    ClaudeSetup s;
    s.config["baseUrl"] = "http://relay.example";
    s.write();
    std::string body = R"({"model":")" + claude_route_model_id("m-a") + R"(","messages":[]})";
    std::string request =
        "POST /v1/messages HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ClaudeIntegration svc(std::make_shared<ClaudeRuntimeState>(), std::make_shared<service::ApiClients>());
    RecordingWriter w;
    helper::SharedBody shared(request);
    auto r = run(svc.native_route(w, shared, claude_targets_to_json(s.targets)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the gateway key goes only over HTTPS or to loopback");
    EXPECT_EQ(w.written, "");
}

}  // namespace
}  // namespace vv::claude
