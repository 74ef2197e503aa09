#include "claude/routes.h"

#include <gtest/gtest.h>

#include "claude/claude.h"
#include "common/json_reader.h"

namespace vv::claude {
namespace {

Json parse(std::string_view t) { return json::parse(t).value(); }

TEST(NativeModelRoutes, IdsMarkersAndStrip) {
    EXPECT_EQ(claude_format_bytes_decimal(std::string("\x07\xff\x00", 3)), "007255000");
    EXPECT_EQ(claude_format_bytes_decimal(""), "");
    EXPECT_EQ(claude_route_model_id_for_window("m", 999999), claude_route_model_id("m"));
    EXPECT_EQ(claude_route_model_id_for_window("m", 1000000), claude_route_model_id("m") + "[1m]");
    EXPECT_EQ(claude_route_model_id_for_window("m", 1000000).size(), 111u);
    EXPECT_EQ(claude_model_strip_1m("[1m]"), "");
    EXPECT_EQ(claude_model_strip_1m("abc[1M]"), "abc");
    EXPECT_EQ(claude_model_strip_1m("abc[1m][1m]"), "abc[1m]");
    EXPECT_EQ(claude_model_strip_1m("1m]"), "1m]");
}

TEST(NativeModelRoutes, ConfiguredRoutesAndTheirInverse) {
    ClaudeConfig c;
    c.models = {{"b", "", false, 1000000}, {"a", "", true, 10}, {"b", "", false, 5}};
    auto routes = claude_config_model_routes(c);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes.at("a"), claude_route_model_id("a"));  // its own 1M flag does not count
    EXPECT_EQ(routes.at("b"), claude_route_model_id("b"));  // the last "b" wins
    NativeModelRoutes marked{{"x", claude_route_model_id("x") + "[1m]"}};
    auto back = claude_native_routes_invert(marked);
    EXPECT_EQ(back.at(claude_route_model_id("x")), "x");
}

TEST(ClaudeModelItems, TwoPassesAndTheNameTest) {
    Json cat = parse(R"({"items":[
        {"model":"plain","routed_model":"g/plain"},
        {"model":"def","routed_model":"def","default":true,"context_window":0,"max_input_tokens":200000},
        {"model":"long","routed_model":"g/long","long_context":true,"long_context_beta":"context-1m-2025-08-07"},
        {"model":"beta-wrong","routed_model":"x/beta-wrong","long_context":true,"long_context_beta":"context-1m"},
        {"model":"has space","routed_model":"nbsp\u00a0name"},
        {"model":"ctl\u0085","routed_model":"plain","context_window":64000},
        "not an object"]})");
    auto names = claude_model_items(cat);
    std::map<std::string, std::uint64_t> want{{"plain", 64000}, {"g/plain", 0},         {"def", 200000},
                                              {"long", 0},      {"g/long", 1000000},     {"beta-wrong", 0},
                                              {"x/beta-wrong", 0}};
    EXPECT_EQ(names, want);
    EXPECT_TRUE(claude_model_items(parse(R"({"items":{}})")).empty());
    Json big = Json::object();
    big["items"] = Json::array({Json{{"model", std::string(513, 'a')}}, Json{{"model", std::string(512, 'b')}}});
    EXPECT_EQ(claude_model_items(big).size(), 1u);
}

TEST(ClaudeRouteCache, OneEntryPerManagerFolder) {
    ClaudeTargets one, two;
    one.manager_dir = "/tmp/vv-cache-one/claude";
    two.manager_dir = "/tmp/vv-cache-two/claude";
    NativeModelRoutes a{{"m", "id-a"}}, b{{"m", "id-b"}};
    claude_route_cache_write(one, "scope-a", a);
    claude_route_cache_write(two, "scope-a", b);
    EXPECT_EQ(claude_route_cache_read(one, "scope-a"), a);
    EXPECT_EQ(claude_route_cache_read(two, "scope-a"), b);
    ClaudeTargets same = one;
    same.manager_dir = "/tmp//vv-cache-one/claude";
    claude_route_cache_write(same, "scope-b", b);
    EXPECT_TRUE(claude_route_cache_read(one, "scope-a").empty());
    EXPECT_EQ(claude_route_cache_read(one, "scope-b"), b);
    claude_route_cache_write(one, "scope-c", {});
    EXPECT_TRUE(claude_route_cache_read(one, "scope-b").empty());
}

TEST(ClaudeProbeContentRewrite, OnlyTheExactProbe) {
    std::string id = claude_route_model_id("m");
    auto probe = [&] {
        Json b = Json::object();
        b["max_tokens"] = 1;
        b["messages"] = parse(R"([{"content":".","role":"user"}])");
        b["model"] = id;
        return b;
    };
    Json body = probe();
    claude_probe_content_rewrite("/v1/messages", body);
    EXPECT_EQ(body["messages"][0]["content"], "Hello");
    struct Case {
        const char* what;
        std::string target;
        std::function<void(Json&)> change;
    } cases[] = {
        {"query", "/v1/messages?beta=true", [](Json&) {}},
        {"two tokens", "/v1/messages", [](Json& b) { b["max_tokens"] = 2; }},
        {"extra key", "/v1/messages", [](Json& b) { b["stream"] = false; }},
        {"relay name", "/v1/messages", [](Json& b) { b["model"] = "m"; }},
    };
    for (auto& c : cases) {
        Json b = probe();
        c.change(b);
        claude_probe_content_rewrite(c.target, b);
        EXPECT_EQ(b["messages"][0]["content"], ".") << c.what;
    }
}

TEST(ClaudeRequestRewrite, ModelSystemAndSession) {
    ReverseRoutes routes{{claude_route_model_id("relay-m"), "relay-m"}};
    std::string id = claude_route_model_id("relay-m");
    Json body = Json::object();
    body["model"] = id + "[1M]";
    body["system"] = "top";
    body["messages"] = parse(R"([{"role":"system","content":[{"type":"text","text":"inner","cache_control":{}}]},
                                 {"role":"user","content":"hi"}])");
    body["metadata"] = Json::object();
    body["metadata"]["user_id"] = R"({"session_id":"{0E8F7E2A-1B2C-4D3E-8F90-A1B2C3D4E5F6}","account":"x"})";
    ASSERT_TRUE(claude_request_rewrite(routes, body));
    EXPECT_EQ(body["model"], "relay-m");
    EXPECT_EQ(body["system"].dump(),
              R"([{"type":"text","text":"top"},{"type":"text","text":"inner","cache_control":{}}])");
    EXPECT_EQ(body["messages"].size(), 1u);
    std::string want_sid = claude_upstream_session_id("{0E8F7E2A-1B2C-4D3E-8F90-A1B2C3D4E5F6}", "relay-m");
    EXPECT_EQ(body["metadata"]["user_id"], R"({"session_id":")" + want_sid + R"(","account":"x"})");
    EXPECT_EQ(want_sid[14], '4');
    EXPECT_NE(want_sid, claude_upstream_session_id("{0E8F7E2A-1B2C-4D3E-8F90-A1B2C3D4E5F6}", "relay-n"));

    struct Case {
        const char* body;
        const char* error;  // nullptr: succeeds
    } cases[] = {
        {R"({"messages":[]})", "model required"},
        {R"([1])", "model required"},
        {R"({"model":"relay-m"})", "unknown native model route"},
        {R"({"model":"@ID","messages":[{"role":"system","content":5}],"system":"ok"})", "Unsupported system content"},
        {R"({"model":"@ID","system":[{"type":"image"}]})", nullptr},
        {R"({"model":"@ID","system":{"x":1},"messages":[{"role":"user","content":"x"}]})", nullptr},
    };
    for (const auto& c : cases) {
        std::string text = c.body;
        if (auto p = text.find("@ID"); p != std::string::npos) text.replace(p, 3, id);
        Json b = parse(text);
        auto r = claude_request_rewrite(routes, b);
        if (c.error) {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().message(), c.error) << c.body;
        } else {
            EXPECT_TRUE(r) << c.body;
        }
    }
    // A user id that is not JSON or holds no UUID session goes on unchanged.
    for (const char* uid : {"user_abc_account__session_1", R"({"session_id":"nope"})"}) {
        Json b = Json::object();
        b["model"] = id;
        b["metadata"]["user_id"] = uid;
        ASSERT_TRUE(claude_request_rewrite(routes, b));
        EXPECT_EQ(b["metadata"]["user_id"], uid);
    }
}

TEST(ClaudeCountTokensPath, Targets) {
    EXPECT_TRUE(claude_count_tokens_path("/v1/messages/count_tokens?beta=true"));
    EXPECT_FALSE(claude_count_tokens_path("/v1/messages/count_tokens/"));
    EXPECT_FALSE(claude_count_tokens_path("/v1/messages"));
}

}  // namespace
}  // namespace vv::claude
