#include <gtest/gtest.h>

#include <string>

#include "proxy/diagnostics.h"
#include "proxy/upstream_errors.h"
#include "proxy/upstream_urls.h"

namespace vv::proxy {
namespace {

TEST(ProxyPaths, AcceptedSpellings) {
    for (const char* p : {"/responses", "/v1/responses", "/v1/v1/responses", "/codex/v1/responses", "/responses/compact",
                          "/v1/responses/compact", "/v1/v1/responses/compact", "/codex/v1/responses/compact",
                          "/v1/responses?stream=true"})
        EXPECT_TRUE(is_responses_path(p)) << p;
    for (const char* p : {"/V1/responses", "/v1/responses/", "/v2/responses", "/api/v1/responses", "/v1/responses/x"})
        EXPECT_FALSE(is_responses_path(p)) << p;
    for (const char* p : {"/chat/completions", "/v1/chat/completions", "/v1/v1/chat/completions",
                          "/codex/v1/chat/completions?x=1"})
        EXPECT_TRUE(is_chat_completions_path(p)) << p;
    EXPECT_FALSE(is_chat_completions_path("/v1/chat/completions/x"));
    for (const char* p : {"/models", "/v1/models", "/v1/v1/models", "/codex/v1/models"}) EXPECT_TRUE(is_models_path(p)) << p;
    EXPECT_FALSE(is_models_path("/v1/models/gpt-5"));
    EXPECT_TRUE(is_compact_responses_path("/v1/responses/compact?x=1"));
    EXPECT_FALSE(is_compact_responses_path("/v1/responses"));
}

TEST(UpstreamUrls, WorkedTable) {
    struct Row {
        const char* base;
        const char* responses;
        const char* chat;
        const char* models;
    } rows[] = {
        {"https://relay.example", "https://relay.example/v1/responses", "https://relay.example/v1/chat/completions",
         "https://relay.example/v1/models"},
        {"https://relay.example/v1", "https://relay.example/v1/responses", "https://relay.example/v1/chat/completions",
         "https://relay.example/v1/models"},
        {" https://relay.example/v1/ ", "https://relay.example/v1/responses", "https://relay.example/v1/chat/completions",
         "https://relay.example/v1/models"},
        {"https://relay.example/api/v3", "https://relay.example/api/v3/responses",
         "https://relay.example/api/v3/chat/completions", "https://relay.example/api/v3/models"},
        {"https://relay.example/v1/chat/completions", "https://relay.example/v1/chat/completions/responses",
         "https://relay.example/v1/chat/completions", "https://relay.example/v1/models"},
        {"https://relay.example#", "https://relay.example/responses", "https://relay.example/chat/completions",
         "https://relay.example/models"},
        {"https://relay.example/v1/v1", "https://relay.example/v1/responses", "https://relay.example/v1/chat/completions",
         "https://relay.example/v1/models"},
        {"https://relay.example/v1/Responses", "https://relay.example/v1/Responses",
         "https://relay.example/v1/Responses/chat/completions", "https://relay.example/v1/Responses/models"},
        {"https://relay.example/chat/completions", "https://relay.example/chat/completions/responses",
         "https://relay.example/chat/completions", "https://relay.example/v1/models"},
        // A host that begins with "v" and a digit counts as versioned.
        {"https://v2api.example", "https://v2api.example/responses", "https://v2api.example/chat/completions",
         "https://v2api.example/models"},
        {"https://relay.example/v1/v1/v1", "https://relay.example/v1/responses", "https://relay.example/v1/chat/completions",
         "https://relay.example/v1/models"},
        // A query the relay asks for stays after the endpoint.
        {"https://relay.example/openai?api-version=1", "https://relay.example/openai/responses?api-version=1",
         "https://relay.example/openai/chat/completions?api-version=1", "https://relay.example/openai/models?api-version=1"},
        {"https://relay.example?api-version=1", "https://relay.example/v1/responses?api-version=1",
         "https://relay.example/v1/chat/completions?api-version=1", "https://relay.example/v1/models?api-version=1"},
        {"", "/v1/responses", "/v1/chat/completions", "/v1/models"},
        {"/chat/completions", "/chat/completions/responses", "/chat/completions", "/v1/models"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(build_responses_url(r.base), r.responses) << r.base;
        EXPECT_EQ(build_chat_completions_url(r.base), r.chat) << r.base;
        EXPECT_EQ(build_models_url(r.base), r.models) << r.base;
    }
    EXPECT_TRUE(upstream_url_has_version_suffix("https://h/api/v3"));
    EXPECT_FALSE(upstream_url_has_version_suffix("https://h/api/V3"));
    EXPECT_FALSE(upstream_url_has_version_suffix("https://h/api/v"));
}

TEST(UpstreamUrls, LoggedUrlsHideCredentials) {
    EXPECT_EQ(redact_url_for_log("https://user:pw@relay.example/v1/responses?key=sk-1"),
              "https://***@relay.example/v1/responses?…");
    EXPECT_EQ(redact_url_for_log("https://relay.example/v1/responses"), "https://relay.example/v1/responses");
}

TEST(UpstreamErrors, ClientErrorTable) {
    struct Case {
        std::uint16_t status;
        const char* content_type;
        std::string body;
        const char* expected;
    } cases[] = {
        {429, "application/json", R"({"error":{"message":"slow down","type":"rate_limit","code":1234}})",
         R"({"error":{"message":"slow down","type":"rate_limit","code":1234}})"},
        {404, "application/json; charset=utf-8", R"({"detail":"  no such model "})",
         R"({"error":{"detail":"  no such model ","message":"no such model"}})"},
        {400, "application/json", R"({"error":"bad thing"})", R"({"error":{"message":"bad thing"}})"},
        {400, "application/json", R"({"error":{"message":"   "}})",
         R"({"error":{"message":"{\"error\":{\"message\":\"   \"}}"}})"},
        {502, "text/html", "<html>Bad gateway</html>",
         R"({"error":{"message":"供应商服务器返回 502，请稍后重试；如持续失败，请联系供应商。","type":"upstream_error","code":"502"}})"},
        {502, "text/plain", "relay down", R"({"error":{"message":"供应商服务器返回 502：relay down","type":"upstream_error","code":"502"}})"},
        {503, "application/json", "", R"({"error":{"message":"Upstream returned HTTP 503","type":"upstream_error","code":"503"}})"},
        {400, "application/json", R"({"error":{"message":"Prompt is too long","type":"x"}})",
         R"({"error":{"message":"Prompt is too long","type":"invalid_request_error","code":"context_length_exceeded"}})"},
        {500, "application/json", R"([1,2])", R"({"error":{"message":"[1,2]","type":"upstream_error"}})"},
        {401, "text/plain", "\xff\xfe bad", R"({"error":{"message":"\ufffd\ufffd bad","type":"upstream_error","code":"401"}})"},
    };
    for (const Case& c : cases) {
        Json got = upstream_error_to_client_error(c.status, c.content_type, c.body);
        EXPECT_EQ(got, Json::parse(c.expected)) << c.body << "\n" << got.dump();
    }
    // Long plain bodies keep 1024 characters (not bytes).
    std::string long_body;
    for (int i = 0; i < 5000; ++i) long_body += "界";
    Json got = upstream_error_to_client_error(500, "text/plain", long_body);
    EXPECT_EQ(got["error"]["message"].get<std::string>().size(), 1024u * 3);
}

TEST(UpstreamErrors, ParsedFields) {
    auto p = parse_upstream_error(400, "application/json", R"({"error":{"message":"m","error_type":"t","code":400,"param":"p"}})");
    EXPECT_EQ(p.message, "m");
    EXPECT_EQ(p.type, "t");
    EXPECT_EQ(p.code, "400");
    EXPECT_EQ(p.param, "p");
    auto q = parse_upstream_error(400, "application/json", R"({"message":"m","type":5,"error_type":"t","code":1.5})");
    EXPECT_FALSE(q.type);  // a `type` of another kind hides `error_type`
    EXPECT_FALSE(q.code);
    auto big = parse_upstream_error(400, "application/json", R"({"code":18446744073709551615})");
    EXPECT_FALSE(big.code);
}

TEST(UpstreamErrors, TransportTexts) {
    EXPECT_EQ(upstream_error_text({Error("x"), true, true}), "连接上游服务器超时，未收到服务器响应");
    EXPECT_EQ(upstream_error_text({Error("x"), true, false}), "无法连接上游服务器，未收到服务器响应");
    EXPECT_EQ(upstream_error_text({Error("x"), false, true}), "等待上游服务器响应超时，未收到服务器响应");
    EXPECT_EQ(upstream_error_text({Error("x"), false, false}), "请求上游服务器时连接中断或请求失败，未收到服务器响应");
    EXPECT_EQ(upstream_error_text({Error("x"), true, false, true}), "与上游服务器的 TLS 握手或证书验证失败");
    EXPECT_EQ(upstream_error_text({Error("x"), true, false, false, true}),
              "本机可用的连接数（文件描述符）已用尽，未能连接上游服务器");

    // The provider's message keeps the cause: the HTTP client's words, or the
    // header timeout's own text; descriptors running out blame no network.
    struct Case {
        SendFailure failure;
        const char* expected;
    } cases[] = {
        {{Error("Operation timed out after 15000 milliseconds with 0 bytes received").context("上游请求失败：…"), true, true},
         "供应商「Relay A」请求上游失败：连接上游服务器超时，未收到服务器响应：Operation timed out after 15000 milliseconds "
         "with 0 bytes received。请检查网络、代理和供应商地址，稍后重试；如持续失败，请联系供应商。"},
        {{Error("timed out waiting for the response head").context("上游请求超过 120 秒未返回响应头"), false, true, false,
          false, true},
         "供应商「Relay A」请求上游失败：等待上游服务器响应超时，未收到服务器响应：上游请求超过 120 秒未返回响应头。"
         "请检查网络、代理和供应商地址，稍后重试；如持续失败，请联系供应商。"},
        {{Error("socket failure: Too many open files").context("上游请求失败：…"), true, false, false, true},
         "供应商「Relay A」请求上游失败：本机可用的连接数（文件描述符）已用尽，未能连接上游服务器：socket failure: Too many "
         "open files。请关闭不用的程序或稍后重试。"},
    };
    for (const Case& c : cases) {
        SendFailure wrapped =
            upstream_request_error_context(c.failure, "Relay A", upstream_error_text(c.failure), false);
        EXPECT_EQ(wrapped.error.message(), c.expected);
        ASSERT_NE(wrapped.error.cause(), nullptr);
        EXPECT_EQ(wrapped.error.cause()->message(), c.failure.error.message());
    }
    EXPECT_EQ(upstream_failure_message("R", "ignored", true),
              "供应商「R」请求上游失败：当前 API 代理线路连接失败或未响应，可能导致本次请求失败。请在网络诊断中切换代理线路或选择不使用代理后重试。");
}

TEST(Diagnostics, OncePerWindowPerName) {
    DiagnosticRateLimit limit;
    using std::chrono::seconds;
    MonotonicTime t0{};
    const std::chrono::nanoseconds w = kDiagnosticWindow;
    EXPECT_TRUE(limit.admit("protocol_proxy.upstream_request", w, t0 + seconds(100)));
    EXPECT_FALSE(limit.admit("protocol_proxy.upstream_request", w, t0 + seconds(110)));
    EXPECT_TRUE(limit.admit("protocol_proxy.upstream_response", w, t0 + seconds(110)));
    EXPECT_FALSE(limit.admit("protocol_proxy.upstream_request", w, t0 + seconds(140)));
    // 70 s after the last written one (the dropped one at 40 s does not count).
    EXPECT_TRUE(limit.admit("protocol_proxy.upstream_request", w, t0 + seconds(170)));
    EXPECT_TRUE(limit.admit("protocol_proxy.upstream_request", w, t0 + seconds(230)));  // exactly 60 s
    // A stored time later than now counts as no time passed.
    EXPECT_FALSE(limit.admit("protocol_proxy.upstream_request", w, t0 + seconds(200)));
    // Another limit has written nothing yet.
    DiagnosticRateLimit other;
    EXPECT_TRUE(other.admit("protocol_proxy.upstream_request", w, t0 + seconds(200)));
}

}  // namespace
}  // namespace vv::proxy
