#include "service/composer_stats.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/time.h"
#include "settings/settings.h"
#include "service/network_quality.h"
#include "service/transport_fixture.h"
#include "testlib/profiles_as_read.h"

namespace vv::service {
namespace {

using nlohmann::json;
using testlib::ScopedHome;

class FixedWallClock {
public:
    explicit FixedWallClock(std::uint64_t ms) { set(ms); }
    ~FixedWallClock() { timefmt::set_clock_for_tests({}); }
    void set(std::uint64_t ms) {
        timefmt::set_clock_for_tests([ms] { return timefmt::SystemTime(std::chrono::milliseconds(ms)); });
    }
};

// A log of its own with a store of samples of its own, reading the settings
// through `store`.
std::shared_ptr<ComposerStats> fresh_stats(
    std::shared_ptr<const settings::Store> store = testlib::profiles_as_read_store()) {
    return std::make_shared<ComposerStats>(std::make_shared<NetworkQuality>(), std::move(store));
}

http::ResponseHead head_with(std::vector<std::pair<std::string, std::string>> headers,
                             std::string url = "https://api-a.test/v1/responses") {
    http::ResponseHead h;
    h.status = 200;
    h.url = std::move(url);
    h.headers = std::move(headers);
    return h;
}

TEST(ComposerSessionId, Normalize) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"  local:abc-123  ", "abc-123"},
        {"local: abc", " abc"},
        {"abc", "abc"},
        {"local:", std::nullopt},
        {"   ", std::nullopt},
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(256, 'x'), std::nullopt},
        {"a\tb", std::nullopt},
        {"a\xc2\x85" "b", std::nullopt},  // U+0085
        {"会话-1", "会话-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::session_id_normalize(c.in), c.out) << c.in;
}

TEST(ComposerTelemetry, NonceAndRequestHeaders) {
    ScopedHome home;
    testlib::transport_peers();
    auto n = composer_telemetry_nonce();
    ASSERT_EQ(n.nonce.size(), 32u);
    EXPECT_EQ(n.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(n.nonce[12], '4');
    ASSERT_EQ(n.client_attempt_id.size(), 36u);
    EXPECT_EQ(n.client_attempt_id[14], '4');
    EXPECT_NE(n.nonce, composer_telemetry_nonce().nonce);

    http::Request plain("POST", "https://relay.example/v1/responses");
    composer_attach_request_headers(plain, nullptr);
    ASSERT_EQ(plain.headers.size(), 4u);
    EXPECT_EQ(plain.headers[0].name, "X-Vandrel-Telemetry-Version");
    EXPECT_EQ(plain.headers[0].value, "1");
    EXPECT_EQ(plain.headers[1].name, "X-Vandrel-Telemetry-Nonce");
    EXPECT_EQ(plain.headers[2].name, "X-Vandrel-Client-Sent-At");
    EXPECT_EQ(plain.headers[3].name, "X-Vandrel-Client-Attempt-Id");
    EXPECT_FALSE(plain.find_header_for_tests("X-Vandrel-Session-Id"));

    std::filesystem::create_directories(home.data_dir());
    testlib::write_text(home.data_dir() / "api-route.json", R"({"routeId":"hk"})");
    ComposerRequestContext ctx;
    ctx.session_id = "s-1";
    http::Request routed("POST", "https://api-a.test/v1/responses");
    routed.set_header("X-Vandrel-Telemetry-Nonce", "stale");
    composer_attach_request_headers(routed, &ctx);
    ASSERT_EQ(routed.headers.size(), 5u);
    EXPECT_EQ(routed.headers[0].name, "X-Vandrel-Session-Id");
    EXPECT_EQ(routed.headers[0].value, "s-1");
    EXPECT_EQ(routed.find_header_for_tests("X-Vandrel-Telemetry-Nonce")->value, ctx.nonce);
    EXPECT_EQ(routed.find_header_for_tests("X-Vandrel-Client-Sent-At")->value, std::to_string(ctx.client_sent_at_ms));
    EXPECT_EQ(ctx.route_id, "hk");
    testlib::write_text(home.data_dir() / "api-route.json", "{broken");
    composer_attach_request_headers(routed, &ctx);
    EXPECT_EQ(ctx.route_id, "");
}

TEST(ComposerReceipt, ReadAndMatch) {
    testlib::transport_peers();
    auto r = composer_receipt_read(head_with({{"x-request-id", "req-9"}, {"X-Vandrel-Clock-Id", "gw"},
                                              {"X-Vandrel-Server-Received-At", "+5000"}}),
                                   "fallback");
    EXPECT_EQ(r.request_id, "req-9");
    EXPECT_EQ(r.clock_id, "gw");
    EXPECT_EQ(r.server_received_at_ms, 5000u);
    auto absent = composer_receipt_read(head_with({{"X-Request-ID", "bad\x01"}, {"X-Vandrel-Server-Received-At", "1ms"}}),
                                        "fallback");
    EXPECT_EQ(absent.request_id, "fallback");
    EXPECT_EQ(absent.clock_id, "");
    EXPECT_FALSE(absent.server_received_at_ms);

    NetworkQuality quality;
    FixedWallClock clock(100'000);
    quality.store("hk", "https://api-a.test", 20, true, ClockEstimate{"gw", 300, 7});
    GatewayReceipt receipt{40'350, "", "gw"};
    const std::string url = "https://api-a.test/v1/responses";
    // latency = 40350 - (40000 + 300) = 50, sampled 60000 ms after the send.
    EXPECT_EQ(composer_receipt_match(quality, "hk", url, receipt, 40'000), (ReceiptLatency{50, 7}));
    EXPECT_EQ(composer_receipt_match(quality, "hk", url, GatewayReceipt{40'300, "", "gw"}, 40'000), (ReceiptLatency{0, 7}));
    EXPECT_FALSE(composer_receipt_match(quality, "hk", url, GatewayReceipt{40'299, "", "gw"}, 40'000));  // -1 ms
    EXPECT_FALSE(composer_receipt_match(quality, "hk", url, GatewayReceipt{40'349, "", "gw"}, 39'999));  // 60001 ms old
    EXPECT_TRUE(composer_receipt_match(quality, "hk", url, GatewayReceipt{200'000, "", "gw"}, 160'000));  // 60000 ms ahead
    EXPECT_FALSE(composer_receipt_match(quality, "hk", url, GatewayReceipt{200'000, "", "gw"}, 160'001));
    EXPECT_FALSE(composer_receipt_match(quality, "hk", url, GatewayReceipt{40'350, "", "other"}, 40'000));
    EXPECT_FALSE(composer_receipt_match(quality, "hk", url, GatewayReceipt{std::nullopt, "", "gw"}, 40'000));
    EXPECT_FALSE(composer_receipt_match(quality, "hk", "https://relay.elsewhere/v1", GatewayReceipt{40'350, "", "gw"}, 40'000));
    EXPECT_FALSE(composer_receipt_match(quality, "us", url, GatewayReceipt{40'350, "", "gw"}, 40'000));
    EXPECT_FALSE(composer_receipt_match(quality, "hk", url, GatewayReceipt{UINT64_MAX, "", "gw"}, 40'000));
    quality.store("hk", "https://api-a.test", 0, false, ClockEstimate{"gw", 300, 7});
    EXPECT_FALSE(composer_receipt_match(quality, "hk", url, GatewayReceipt{40'350, "", "gw"}, 40'000));
    quality.store("hk", "https://api-a.test", 20, true, std::nullopt);
    EXPECT_FALSE(composer_receipt_match(quality, "hk", url, GatewayReceipt{40'350, "", "gw"}, 40'000));
}

TEST(ComposerAttempts, RecordResponseHeaders) {
    ScopedHome home;
    testlib::transport_peers();
    auto stats = fresh_stats();
    ComposerRequestContext ctx;
    auto t = composer_attempt_begin(stats, "gpt-x", "/v1/responses", &ctx);
    ASSERT_EQ(ctx.attempt_id, t.id());
    http::Request req("POST", "https://api-a.test/v1/responses");
    composer_attach_request_headers(req, &ctx);
    ctx.route_id = "hk";
    stats->network_quality()->store("hk", "https://api-a.test", 20, true, ClockEstimate{"gw", 0, 4});
    std::string at = std::to_string(ctx.client_sent_at_ms + 25);

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> request_id;
        std::optional<std::int64_t> latency;
    };
    const Case cases[] = {
        {{{"X-Vandrel-Telemetry-Nonce", ctx.nonce}, {"X-Vandrel-Server-Received-At", at}, {"X-Vandrel-Clock-Id", "gw"},
          {"X-Request-ID", "g-1"}, {"X-Client-Request-ID", "c-1"}},
         "client:c-1", 25},
        {{{"X-Vandrel-Telemetry-Nonce", "other"}, {"X-Vandrel-Server-Received-At", at}, {"X-Vandrel-Clock-Id", "gw"},
          {"X-Request-ID", "g-1"}},
         "local:g-1", std::nullopt},
        {{{"X-Vandrel-Telemetry-Nonce", ctx.nonce}, {"X-Client-Request-ID", ""}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        composer_record_response_headers(head_with(c.headers), &ctx);
        auto a = stats->clone(t.id());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->requestId, c.request_id);
        EXPECT_EQ(a->clientToGatewayMs, c.latency);
        EXPECT_EQ(a->arrivalErrorMs.has_value(), c.latency.has_value());
    }
    // No context, or a context without an attempt: nothing recorded.
    composer_record_response_headers(head_with({{"X-Request-ID", "zzz"}}), nullptr);
    ComposerRequestContext none;
    composer_record_response_headers(head_with({{"X-Request-ID", "zzz"}}), &none);
    EXPECT_EQ(stats->clone(t.id())->requestId, std::nullopt);
    composer_attempt_finish(std::move(t), "200 OK", std::nullopt);
}

// Two logs (two programs' ports in one process) share no attempt: each
// begins its own, and a request's answer is noted in the log its context names.
TEST(ComposerAttempts, TwoLogsShareNothing) {
    ScopedHome home;
    auto first = fresh_stats();
    auto second = fresh_stats();
    ComposerRequestContext ctx;
    auto t = composer_attempt_begin(first, "m", "/v1/responses", &ctx);
    EXPECT_EQ(ctx.stats, first);
    composer_record_response_headers(head_with({{"X-Request-ID", "r1"}}), &ctx);
    EXPECT_EQ(first->clone(t.id())->requestId, "local:r1");
    EXPECT_FALSE(second->clone(t.id()));
    EXPECT_EQ(second->snapshot(std::nullopt)["attempts"].size(), 0u);
    composer_attempt_finish(std::move(t), "200 OK", std::nullopt);
    EXPECT_EQ(first->snapshot(std::nullopt)["attempts"].size(), 1u);
    EXPECT_EQ(second->snapshot(std::nullopt)["attempts"].size(), 0u);
}

TEST(ComposerAttempts, LifecycleAndJson) {
    ScopedHome home;
    auto stats = fresh_stats();
    FixedWallClock clock(5'000'000);
    ComposerRequestContext ctx;
    ctx.session_id = "sess";
    auto t = composer_attempt_begin(stats, "gpt-5", "/v1/responses", &ctx);
    auto first_id = t.id();
    auto t2 = composer_attempt_begin(stats, "", "/v1/chat/completions", nullptr);
    EXPECT_EQ(t2.id(), first_id + 1);
    composer_attempt_mark_headers(t);
    composer_attempt_set_streaming(t, true);
    composer_attempt_observe_bytes(t, "data: {\"type\":\"response.created\"}\n\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"\"}\n");
    EXPECT_FALSE(stats->clone(t.id())->ttftMs);
    composer_attempt_observe_bytes(t, "data: {\"type\":\"response.output_text.delta\",\"del");
    composer_attempt_observe_bytes(t, "ta\":\"Hi\"}\r\n");
    EXPECT_TRUE(stats->clone(t.id())->ttftMs);
    clock.set(5'000'100);
    composer_attempt_finish(std::move(t), "200 OK", UsageTokens{10, 20, 3, 33});
    auto a = stats->clone(first_id);
    ASSERT_TRUE(a);
    json j = json::parse(a->to_json().dump());
    std::vector<std::string> keys;
    auto ordered = a->to_json();
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "requestId", "clientToGatewayMs", "arrivalErrorMs",
                                              "observedAt", "model", "path", "status", "streaming", "finished",
                                              "headerMs", "ttftMs", "totalMs", "inputTokens", "outputTokens",
                                              "cachedTokens"}));
    EXPECT_EQ(j["sessionId"], "sess");
    EXPECT_EQ(j["status"], "200 OK");
    EXPECT_EQ(j["finished"], true);
    EXPECT_EQ(j["streaming"], true);
    EXPECT_EQ(j["observedAt"], 5'000'100);
    EXPECT_EQ(j["inputTokens"], 10);
    EXPECT_EQ(j["outputTokens"], 20);
    EXPECT_EQ(j["cachedTokens"], 3);
    EXPECT_TRUE(j["requestId"].is_null());
    EXPECT_LE(j["ttftMs"].get<std::uint64_t>(), j["totalMs"].get<std::uint64_t>());

    { auto dropped = std::move(t2); }  // dropped unfinished
    auto b = stats->clone(first_id + 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, "stream_interrupted");
    EXPECT_TRUE(b->finished);
    EXPECT_TRUE(b->sessionId == std::nullopt);
}

TEST(ComposerAttempts, PruneByAgeAndCount) {
    ScopedHome home;
    auto stats = fresh_stats();
    FixedWallClock clock(100'000'000);
    auto old = composer_attempt_begin(stats, "m", "/p", nullptr);
    auto old_id = old.id();
    composer_attempt_finish(std::move(old), "200 OK", std::nullopt);
    auto running = composer_attempt_begin(stats, "m", "/p", nullptr);
    clock.set(100'000'000 + kAttemptMaxAgeMs - 1);
    { auto t = composer_attempt_begin(stats, "m", "/p", nullptr); composer_attempt_finish(std::move(t), "failed", std::nullopt); }
    EXPECT_TRUE(stats->clone(old_id));  // 86 399 999 ms old: kept
    clock.set(100'000'000 + kAttemptMaxAgeMs);
    { auto t = composer_attempt_begin(stats, "m", "/p", nullptr); composer_attempt_finish(std::move(t), "failed", std::nullopt); }
    EXPECT_FALSE(stats->clone(old_id));  // 86 400 000 ms: gone
    EXPECT_TRUE(stats->clone(running.id()));  // running records never age out

    stats = fresh_stats();
    auto oldest = composer_attempt_begin(stats, "m", "/p", nullptr);
    std::vector<ComposerAttemptTracker> more;
    for (int i = 0; i < 128; ++i) more.push_back(composer_attempt_begin(stats, "m", "/p", nullptr));
    EXPECT_FALSE(stats->clone(oldest.id()));  // 129 records: the oldest went, though running
    EXPECT_EQ(stats->snapshot(std::nullopt)["attempts"].size(), 128u);
    // Finishing a record that was pushed out appends it again.
    composer_attempt_finish(std::move(oldest), "200 OK", std::nullopt);
    auto snap = stats->snapshot(std::nullopt);
    EXPECT_EQ(snap["latest"]["status"], "200 OK");
    EXPECT_EQ(snap["attempts"].size(), 128u);
    for (auto& t : more) composer_attempt_finish(std::move(t), "200 OK", std::nullopt);
}

TEST(ComposerAttempts, SnapshotFilterAndScope) {
    ScopedHome home;
    const auto store = testlib::profiles_as_read_store();
    auto stats = fresh_stats(store);
    std::filesystem::create_directories(home.data_dir());
    auto settings = [&](const char* relay, std::optional<int> key) {
        auto s = settings::settings_default();
        settings::RelayProfile r1, r2;
        r1.id = "r1";
        r1.upstreamBaseUrl = "https://gw.one";
        r2.id = "r2";
        s.relayProfiles = {r1, r2};
        s.activeRelayId = relay;
        s.vandrelApiKeyId = key;
        ASSERT_TRUE(store->save(home.data_dir() / "settings.json", s));
    };
    settings("r1", 7);
    ComposerRequestContext a, b;
    a.session_id = "A";
    b.session_id = "B";
    auto ta = composer_attempt_begin(stats, "m", "/p", &a);
    auto tb = composer_attempt_begin(stats, "m", "/p", &b);
    auto tn = composer_attempt_begin(stats, "m", "/p", nullptr);
    auto only_a = stats->snapshot("A");
    ASSERT_EQ(only_a["attempts"].size(), 1u);
    EXPECT_EQ(only_a["latest"]["sessionId"], "A");
    EXPECT_EQ(only_a["status"], "ok");
    EXPECT_EQ(stats->snapshot("")["attempts"].size(), 0u);
    EXPECT_TRUE(stats->snapshot("")["latest"].is_null());
    EXPECT_EQ(stats->snapshot(std::nullopt)["attempts"].size(), 3u);
    settings("r1", std::nullopt);  // another API key
    EXPECT_EQ(stats->snapshot("A")["attempts"].size(), 0u);
    settings("r2", 7);  // another relay
    EXPECT_EQ(stats->snapshot("A")["attempts"].size(), 0u);
    settings("r1", 7);
    EXPECT_EQ(stats->snapshot("A")["attempts"].size(), 1u);
    composer_attempt_finish(std::move(ta), "200 OK", std::nullopt);
    composer_attempt_finish(std::move(tb), "200 OK", std::nullopt);
    composer_attempt_finish(std::move(tn), "200 OK", std::nullopt);
}

TEST(ComposerAttempts, SnapshotFillsInALaterClockEstimate) {
    ScopedHome home;
    testlib::transport_peers();
    auto stats = fresh_stats();
    ComposerRequestContext ctx;
    auto t = composer_attempt_begin(stats, "m", "/v1/responses", &ctx);
    http::Request req("POST", "https://api-a.test/v1/responses");
    composer_attach_request_headers(req, &ctx);
    ctx.route_id = "hk";
    composer_record_response_headers(
        head_with({{"X-Vandrel-Telemetry-Nonce", ctx.nonce},
                   {"X-Vandrel-Server-Received-At", std::to_string(ctx.client_sent_at_ms + 12)},
                   {"X-Vandrel-Clock-Id", "gw"}}),
        &ctx);
    EXPECT_FALSE(stats->clone(t.id())->clientToGatewayMs);
    stats->network_quality()->store("hk", "https://api-a.test", 20, true, ClockEstimate{"gw", 2, 5});
    auto snap = stats->snapshot(std::nullopt);
    EXPECT_EQ(snap["latest"]["clientToGatewayMs"], 10);
    EXPECT_EQ(snap["latest"]["arrivalErrorMs"], 5);
    EXPECT_FALSE(stats->clone(t.id())->clientToGatewayMs);  // the stored record is unchanged
    composer_attempt_finish(std::move(t), "200 OK", std::nullopt);
}

TEST(ComposerFirstToken, Table) {
    struct Case {
        const char* json;
        bool first;
    };
    const Case cases[] = {
        {R"({"type":"response.output_text.delta","delta":"x"})", true},
        {R"({"type":"response.output_text.delta","delta":""})", false},
        {R"({"type":"response.reasoning_summary_text.delta","delta":"x"})", true},
        {R"({"type":"response.function_call_arguments.delta","delta":"{"})", true},
        {R"({"type":"response.output_text.delta","delta":"","choices":[{"delta":{"content":"x"}}]})", false},
        {R"({"choices":[{"delta":{"content":"x"}}]})", true},
        {R"({"choices":[{"delta":{"content":""}},{"delta":{"reasoning_content":"r"}}]})", true},
        {R"({"choices":[{"message":{"content":"whole"}}]})", true},
        {R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\""}}]}}]})", true},
        {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f"}}]}}]})", false},
        {R"({"choices":[{"delta":{"role":"assistant"}}]})", false},
        {R"({"output":[{"type":"message","content":[{"type":"output_text","text":"hi"}]}]})", true},
        {R"({"output":[{"type":"function_call","arguments":"{}"}]})", true},
        {R"({"output":[]})", false},
        {R"({"type":"response.created"})", false},
        {R"([1,2])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(composer_is_first_token(json::parse(c.json)), c.first) << c.json;
}

TEST(ComposerFirstToken, ChunkBoundaries) {
    ScopedHome home;
    auto stats = fresh_stats();
    struct Case {
        std::vector<std::string> chunks;
        bool first;
    };
    std::string big_prefix(17000, ' ');
    const Case cases[] = {
        {{"{\"output\":[{\"arguments\":", "\"{}\"}]}"}, true},                        // JSON body in two chunks
        {{"da", "ta: {\"choices\":[{\"delta\":{\"content\":\"\xe4\xbd", "\xa0\"}}]}\n"}, true},  // split inside UTF-8
        {{"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\r", "\n"}, true},
        {{": comment\n\ndata: [DONE]\n"}, false},
        {{"{" + big_prefix, "\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, true},  // over-long body dropped
        {{"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"}, false},  // no line end yet
    };
    for (const auto& c : cases) {
        auto t = composer_attempt_begin(stats, "m", "/p", nullptr);
        for (const auto& ch : c.chunks) composer_attempt_observe_bytes(t, ch);
        EXPECT_EQ(t.first_token_ms().has_value(), c.first) << c.chunks[0].substr(0, 40);
        composer_attempt_finish(std::move(t), "200 OK", std::nullopt);
    }
}

}  // namespace
}  // namespace vv::service
