#include "claude/messages_text.h"
#include "claude/request_rewrite.h"
#include "claude/route_cache.h"
#include "claude/route_ids.h"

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
    NativeRouteCache cache;
    cache.write(one, "scope-a", a);
    cache.write(two, "scope-a", b);
    EXPECT_EQ(cache.read(one, "scope-a"), a);
    EXPECT_EQ(cache.read(two, "scope-a"), b);
    EXPECT_TRUE(NativeRouteCache().read(one, "scope-a").empty()) << "each cache holds its own routes";
    ClaudeTargets same = one;
    same.manager_dir = "/tmp//vv-cache-one/claude";
    cache.write(same, "scope-b", b);
    EXPECT_TRUE(cache.read(one, "scope-a").empty());
    EXPECT_EQ(cache.read(one, "scope-b"), b);
    cache.write(one, "scope-c", {});
    EXPECT_TRUE(cache.read(one, "scope-b").empty());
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

// The Messages body read as text gives the relay what the tree reading gives
// it (the same members in the same order, the same failures), while the
// parts it does not change stay the client's own bytes.
TEST(MessagesText, RewritesAsTheTreeReadingDoes) {
    ReverseRoutes routes{{claude_route_model_id("relay-m"), "relay-m"}};
    const std::string id = claude_route_model_id("relay-m");
    const std::string sid = "{0E8F7E2A-1B2C-4D3E-8F90-A1B2C3D4E5F6}";
    struct Case {
        const char* what;
        std::string body;  // "@ID" stands for the routed id, "@SID" for a session UUID
    } cases[] = {
        {"no system message", R"({"model":"@ID","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"},
        {"long-context marker", R"({"model":"@ID[1m]","messages":[]})"},
        {"system string and a system message",
         R"({"model":"@ID","system":"top","messages":[{"role":"system","content":[{"type":"text","text":"inner","cache_control":{}}]},{"role":"user","content":"hi"}],"stream":true})"},
        {"system added last",
         R"({"model":"@ID","messages":[{"role":"user","content":"a"},{"role":"system","content":"s1"},{"role":"assistant","content":"b"},{"role":"system","content":null},{"role":"system"}]})"},
        {"every turn a system message", R"({"model":"@ID","system":null,"messages":[{"role":"system","content":"only"}]})"},
        {"white space everywhere",
         "{ \"model\" :\n \"@ID\" ,\r\n\t\"messages\" : [ { \"role\" : \"system\" , \"content\" : \"s\" } ,\n { \"role\":\"user\",\"content\":\"u\" } ] ,\"system\" : [ ] }"},
        {"escaped keys", R"({"mod\u0065l":"@ID","messages":[{"r\u006fle":"system","content":"s"}],"\u0073ystem":"t"})"},
        {"quotes and brackets inside texts",
         R"({"model":"@ID","messages":[{"role":"user","content":"a\"]},{\\"},{"role":"system","content":"]\"}"}]})"},
        {"a role that is no text", R"({"model":"@ID","messages":[{"role":1,"content":"x"},{"role":"system","content":"s"}]})"},
        {"a repeated top-level key", R"({"model":"x","model":"@ID","messages":[{"role":"system","content":"s"}]})"},
        {"repeated keys around edited values",
         R"({"metadata":{},"messages":[],"model":"@ID","stream":true,"messages":[{"role":"user","content":"u"},{"role":"system","content":"s"}],"stream":false,"metadata":{"user_id":"{\"session_id\":\"@SID\"}"}})"},
        {"a repeated system",
         R"({"system":"a","model":"@ID","system":[{"type":"text","text":"b"}],"messages":[{"role":"system","content":"s"}]})"},
        {"a repeated probe key", R"({"model":"@ID","max_tokens":1,"messages":[{"role":"user","content":"."}],"max_tokens":1})"},
        {"a repeated role", R"({"model":"@ID","messages":[{"role":"system","role":"user","content":"u"},{"role":"user","role":"system","content":"s"}]})"},
        {"session in the user id", R"({"model":"@ID","metadata":{"user_id":"{\"session_id\":\"@SID\",\"account\":\"x\"}"},"messages":[]})"},
        {"user id with a repeated key",
         R"({"model":"@ID","metadata":{"user_id":"{\"session_id\":\"nope\",\"session_id\":\"@SID\"}"}})"},
        {"escaped keys inside the turns and blocks",
         R"({"model":"@ID","messages":[{"role":"system","c\u006fntent":[{"t\u0079pe":"text","te\u0078t":"b"}]},{"role":"sy\u0073tem","content":"s"}]})"},
        {"a repeated content and block type",
         R"({"model":"@ID","messages":[{"role":"system","content":5,"content":[{"type":"image","type":"text","text":1,"text":"t"}]}]})"},
        {"a block whose last type is no text",
         R"({"model":"@ID","messages":[{"role":"system","content":[{"type":"text","text":"t","type":"image"}]}]})"},
        {"an escaped user id key", R"({"model":"@ID","metadata":{"user_\u0069d":"{\"session_id\":\"@SID\"}"}})"},
        {"a repeated user id, the last no text",
         R"({"model":"@ID","metadata":{"user_id":"{\"session_id\":\"@SID\"}","user_id":5}})"},
        {"a repeated user id, the last with a session",
         R"({"model":"@ID","metadata":{"user_id":"x","user_id":"{\"session_id\":\"@SID\"}"}})"},
        // The tree's parse takes a NUL for the end of the text and rewrites
        // the session, the user id written anew without it.
        {"user id with a NUL after its object",
         R"({"model":"@ID","metadata":{"user_id":"{\"session_id\":\"@SID\"}\u0000"}})"},
        // The tree's parse refuses a user id nested deeper than any reader
        // takes, and leaves it as it is.
        {"user id nested too deep",
         R"({"model":"@ID","metadata":{"user_id":"{\"session_id\":\"@SID\",\"d\":)" + std::string(600, '[') +
             std::string(600, ']') + R"(}"}})"},
        {"user id without a session", R"({"model":"@ID","metadata":{"user_id":"user_abc_account__session_1"}})"},
        {"user id with a session that is no UUID", R"({"model":"@ID","metadata":{"user_id":"{\"session_id\":\"nope\"}"}})"},
        {"the one-token probe", R"({"model":"@ID","max_tokens":1,"messages":[{"role":"user","content":"."}]})"},
        {"not an object", R"([1])"},
        {"no model", R"({"messages":[]})"},
        {"a model that is no text", R"({"model":5})"},
        {"an unknown model", R"({"model":"relay-m"})"},
        {"system content of another kind", R"({"model":"@ID","messages":[{"role":"system","content":5}],"system":"ok"})"},
        {"a top-level system of another kind", R"({"model":"@ID","system":{"x":1},"messages":[{"role":"system","content":"s"}]})"},
        {"a system block that is no text", R"({"model":"@ID","messages":[{"role":"system","content":[{"type":"image"}]}]})"},
        {"a system block of no kind", R"({"model":"@ID","messages":[{"role":"system","content":[{"text":"t"}]}]})"},
        {"a system element that is no block", R"({"model":"@ID","system":["t"],"messages":[{"role":"system","content":"s"}]})"},
    };
    for (const auto& c : cases) {
        std::string body = c.body;
        for (auto [mark, value] : {std::pair<std::string, std::string>{"@SID", sid}, {"@ID", id}})
            for (auto p = body.find(mark); p != std::string::npos; p = body.find(mark)) body.replace(p, mark.size(), value);
        Json tree = parse(body);
        claude_probe_content_rewrite("/v1/messages", tree);
        auto by_tree = claude_request_rewrite(routes, tree);
        auto read = MessagesText::read(body);
        ASSERT_TRUE(read) << c.what;
        auto by_text = read->rewrite(routes, "/v1/messages");
        if (!by_tree) {
            ASSERT_FALSE(by_text) << c.what;
            EXPECT_EQ(by_text.error().message(), by_tree.error().message()) << c.what;
            continue;
        }
        ASSERT_TRUE(by_text) << c.what << ": " << by_text.error().message();
        EXPECT_EQ(by_text->relay_model, "relay-m") << c.what;
        auto sent = json::parse(by_text->body);
        ASSERT_TRUE(sent) << c.what << ": " << by_text->body;
        EXPECT_EQ(sent->dump(), tree.dump()) << c.what;
    }
}

TEST(MessagesText, KeepsTheClientsBytesWhereNothingChanges) {
    ReverseRoutes routes{{claude_route_model_id("relay-m"), "relay-m"}};
    const std::string id = claude_route_model_id("relay-m");
    // Escapes, numbers and spacing the tree would write anew stay as the client wrote them.
    const std::string rest = R"(, "messages" : [ {"role":"user","content":"caf\u00e9 \/ \ud83d\ude00"} ], "max_tokens" : 1.0e3, "stream" : false })";
    const std::string body = R"({ "model" : ")" + id + '"' + rest;
    auto read = MessagesText::read(body);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->model(), id);
    auto up = read->rewrite(routes, "/v1/messages");
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(up->body, R"({ "model" : "relay-m")" + rest);
    // Inside the user id too only the session changes: its key escaped and
    // the spacing are the client's.
    const std::string sid = "{0E8F7E2A-1B2C-4D3E-8F90-A1B2C3D4E5F6}";
    const std::string user_id = R"({"session\u005fid" : ")" + sid + R"(", "account":"x"})";
    const std::string with_user = Json{{"model", id}, {"metadata", {{"user_id", user_id}}}}.dump();
    auto session = MessagesText::read(with_user);
    ASSERT_TRUE(session);
    auto sent = session->rewrite(routes, "/v1/messages");
    ASSERT_TRUE(sent) << sent.error().message();
    auto sent_tree = json::parse(sent->body);
    ASSERT_TRUE(sent_tree) << sent->body;
    EXPECT_EQ((*sent_tree)["metadata"]["user_id"],
              R"({"session\u005fid" : ")" + claude_upstream_session_id(sid, "relay-m") + R"(", "account":"x"})");
    // Text that is not JSON is refused before anything is read from it.
    for (const char* bad : {"", "{", R"({"model":"x",})", "{\"model\":\"\xff\"}"})
        EXPECT_FALSE(MessagesText::read(bad)) << bad;
}

TEST(MessagesText, ABodyOfManyMembersIsRewrittenInLinearTime) {
    ReverseRoutes routes{{claude_route_model_id("relay-m"), "relay-m"}};
    // 200,000 top-level members with a repeated one: comparing every pair of
    // keys, or looking each key up among all, takes minutes.
    std::string body = R"({"model":"x","messages":[{"role":"system","content":"s"}])";
    for (int i = 0; i < 200000; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    body += R"(,"model":")" + claude_route_model_id("relay-m") + R"("})";
    auto read = MessagesText::read(body);
    ASSERT_TRUE(read);
    auto up = read->rewrite(routes, "/v1/messages");
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(up->relay_model, "relay-m");
    auto sent = json::parse(up->body);
    ASSERT_TRUE(sent);
    // Each key once, where it first stood, with its last value.
    EXPECT_EQ(sent->size(), 200003u);
    EXPECT_EQ(sent->begin().key(), "model");
    EXPECT_EQ((*sent)["model"], "relay-m");
    EXPECT_EQ((*sent)["system"][0]["text"], "s");
}

TEST(ClaudeCountTokensPath, Targets) {
    EXPECT_TRUE(claude_count_tokens_path("/v1/messages/count_tokens?beta=true"));
    EXPECT_FALSE(claude_count_tokens_path("/v1/messages/count_tokens/"));
    EXPECT_FALSE(claude_count_tokens_path("/v1/messages"));
}

}  // namespace
}  // namespace vv::claude
