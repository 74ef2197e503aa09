#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <string>

#include <curl/curl.h>

#include "async/runtime.h"
#include "http/client.h"
#include "proxy/diagnostics.h"
#include "proxy/fake_relay.h"
#include "proxy/protocol_proxy.h"
#include "proxy/relay_resolution.h"
#include "testlib/catalog_rules.h"
#include "testlib/fixtures.h"
#include "testlib/settings_store.h"

namespace vv::proxy {
namespace {

using testing::Conn;
using testing::FakeRelay;
using testing::SeenRequest;
using vv::testlib::ScopedHome;

class RecordingSink final : public helper::AnswerSink {
public:
    std::optional<helper::UpstreamHead> got_head;
    std::string body;
    std::size_t chunks = 0;
    bool ended = false;
    std::optional<Error> broken;
    std::size_t largest = 0;  // the largest chunk pushed
    // Told of each chunk as it arrives (on the runtime's thread).
    std::function<void()> on_chunk;

    boost::asio::awaitable<Status> head(helper::UpstreamHead h) override {
        got_head = std::move(h);
        co_return Status{};
    }
    boost::asio::awaitable<Status> chunk(std::string_view bytes) override {
        body.append(bytes);
        ++chunks;
        largest = std::max(largest, bytes.size());
        if (on_chunk) on_chunk();
        co_return Status{};
    }
    boost::asio::awaitable<Status> end(std::optional<Error> b) override {
        ended = true;
        broken = std::move(b);
        co_return Status{};
    }
};

// A relay profile as the manager program stores it: the relay's address in
// its configuration text (Responses) or as its upstream address (Chat).
Json profile(std::string id, std::string name, std::string base, std::string key, std::string protocol = "responses") {
    Json p = Json{{"id", id},           {"name", name},   {"upstreamBaseUrl", base}, {"apiKey", key},
                  {"protocol", protocol}, {"relayMode", "pureApi"}};
    if (!base.empty())
        p["configContents"] = "model_provider = \"" + id + "\"\n[model_providers." + id + "]\nbase_url = \"" + base + "\"\n";
    return p;
}

class Forwarding : public ::testing::Test {
protected:
    void SetUp() override {
        options_.settings_path = home_.data_dir() / "settings.json";
        options_.timeouts.stream_head = std::chrono::milliseconds(800);
        options_.timeouts.plain_head = std::chrono::milliseconds(800);
    }

    void write_settings(Json doc) {
        testlib::write_text(*options_.settings_path, doc.dump(2));
    }
    void active(Json profiles, std::string active_id, Json extra = Json::object()) {
        Json doc = Json{{"relayProfiles", std::move(profiles)},
                        {"activeRelayId", active_id},
                        {"relayProfilesEnabled", true},
                        {"activeSelection", Json{{"kind", "relay"}, {"profileId", active_id}}}};
        for (auto& [k, v] : extra.items()) doc[k] = v;
        write_settings(std::move(doc));
    }

    Status run(helper::ProxyRequest req, RecordingSink& sink, int which = 0) {
        ProtocolProxy proxy(testlib::relay_rules_store(), testlib::catalog_rules_shared(), forwarding_, options_);
        async::Runtime rt;
        return rt.block_on_for_tests([&]() -> boost::asio::awaitable<Status> {
            if (which == 1) co_return co_await proxy.forward_chat_completions(req, sink);
            if (which == 2) co_return co_await proxy.forward_models(req, sink);
            co_return co_await proxy.forward_responses(req, sink);
        }());
    }

    static helper::ProxyRequest responses(std::string body, std::string path = "/v1/responses") {
        helper::ProxyRequest r;
        r.method = "POST";
        r.path = std::move(path);
        r.body = std::move(body);
        r.user_agent = "codex_exec/0.177.3";
        return r;
    }

    std::string log_text() const { return testlib::read_text(home_.data_dir() / "vandrel-vivaze.log"); }

    ScopedHome home_;
    ProtocolProxyOptions options_;
    // Kept across the runs of a case, as the program keeps it across requests.
    std::shared_ptr<ForwardingState> forwarding_ =
        std::make_shared<ForwardingState>(std::make_shared<service::ApiClients>());
};

const char* kStreamBody = R"({"model":"gpt-5","stream":true,"input":"hi"})";

TEST_F(Forwarding, ResponsesStreamPassesThroughChunkByChunk) {
    // The relay sends the rest of its first event once the sink has the
    // first piece: the piece was handed on as it came, not held for a line.
    std::promise<void> first_piece;
    std::future<void> piece_taken = first_piece.get_future();
    FakeRelay relay([&](Conn& c, const SeenRequest&) {
        c.stream_head();
        c.write("event: response.created\ndata: {\"type\":\"response.cr");
        if (piece_taken.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
        c.write("eated\"}\n\n");
        c.write("data: [DONE]\n\n");
    });
    active(Json::array({profile("r1", "Relay One", relay.base_url("/v1"), "sk-relay-1")}), "r1");
    RecordingSink sink;
    sink.on_chunk = [&, told = false]() mutable {
        if (!std::exchange(told, true)) first_piece.set_value();
    };
    auto req = responses(kStreamBody);
    req.headers = {{"Authorization", "Bearer client-placeholder"}};
    req.session_id = "019b-session";
    ASSERT_TRUE(run(req, sink)) << "forward failed";
    ASSERT_TRUE(sink.got_head);
    EXPECT_EQ(sink.got_head->status, 200);
    EXPECT_EQ(sink.got_head->content_type, "text/event-stream");
    EXPECT_TRUE(sink.got_head->is_event_stream);
    EXPECT_FALSE(sink.got_head->is_chat_completions);
    EXPECT_EQ(sink.body, "event: response.created\ndata: {\"type\":\"response.created\"}\n\ndata: [DONE]\n\n");
    EXPECT_GE(sink.chunks, 2u);
    EXPECT_TRUE(sink.ended);
    EXPECT_FALSE(sink.broken);
    auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/responses");
    // The relay's own key, never the client's.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-relay-1");
    EXPECT_EQ(seen[0].header("user-agent"), "codex_exec/0.177.3");
    EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
    EXPECT_EQ(seen[0].header("x-vandrel-session-id"), "019b-session");
    EXPECT_FALSE(seen[0].header("x-vandrel-telemetry-version").empty());
    EXPECT_EQ(seen[0].body, Json::parse(kStreamBody).dump());
    EXPECT_NE(log_text().find("protocol_proxy.upstream_request"), std::string::npos);
}

// What the relay delivered while the last write went out is written in one
// piece of about one relay read: the bytes as the relay sent them, and an
// event the relay sent is relayed before the relay sends more.
TEST_F(Forwarding, RelayedBytesAreGatheredWithoutWaitingForMore) {
    const std::string small = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n";
    struct Case {
        const char* what;
        std::vector<std::string> writes;  // each a write of the relay's
        bool each_awaits_the_last;        // the relay writes on only once the sink has the last write
    } cases[] = {
        {"many small events at once", std::vector<std::string>(3000, small), false},
        {"one large event", {"data: {\"delta\":\"" + std::string(200000, 'a') + "\"}\n\n"}, false},
        {"events the relay sends one by one", std::vector<std::string>(5, small), true},
    };
    for (const auto& c : cases) {
        std::vector<std::promise<void>> relayed(c.writes.size());
        FakeRelay relay([&](Conn& conn, const SeenRequest&) {
            conn.stream_head();
            for (std::size_t i = 0; i < c.writes.size(); ++i) {
                conn.chunk(c.writes[i]);
                if (c.each_awaits_the_last) relayed[i].get_future().wait();
            }
        });
        active(Json::array({profile("r1", "Relay One", relay.base_url("/v1"), "sk-relay-1")}), "r1");
        std::string expected;
        std::vector<std::size_t> ends;
        for (const auto& w : c.writes) ends.push_back((expected += w).size());
        RecordingSink sink;
        std::size_t told = 0;
        sink.on_chunk = [&] {
            while (c.each_awaits_the_last && told < ends.size() && sink.body.size() >= ends[told])
                relayed[told++].set_value();
        };
        ASSERT_TRUE(run(responses(kStreamBody), sink)) << c.what;
        EXPECT_EQ(sink.body, expected) << c.what;
        EXPECT_TRUE(sink.ended) << c.what;
        // At most the bound and the one read that crossed it.
        EXPECT_LE(sink.largest, http::kRelayWriteBytes + CURL_MAX_WRITE_SIZE) << c.what;
    }
}

TEST_F(Forwarding, ChatRelayGetsConvertedRequest) {
    FakeRelay relay([](Conn& c, const SeenRequest&) {
        c.stream_head();
        c.write("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n");
    });
    active(Json::array({profile("c1", "Chat One", relay.base_url("/v1"), "sk-chat", "chatCompletions")}), "c1");
    RecordingSink sink;
    ASSERT_TRUE(run(responses(kStreamBody), sink));
    ASSERT_TRUE(sink.got_head);
    EXPECT_TRUE(sink.got_head->is_chat_completions);
    EXPECT_TRUE(sink.got_head->is_event_stream);
    auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    Json sent = Json::parse(seen[0].body);
    EXPECT_EQ(sent["messages"], Json::parse(R"([{"role":"user","content":"hi"}])"));
    EXPECT_EQ(sent["stream"], true);
}

TEST_F(Forwarding, AggregateFailsOverToTheNextMember) {
    FakeRelay bad([](Conn& c, const SeenRequest&) { c.answer(500, "application/json", R"({"error":{"message":"boom"}})"); });
    FakeRelay good([](Conn& c, const SeenRequest&) { c.answer(200, "application/json", R"({"id":"resp_1"})"); });
    Json profiles = Json::array({profile("agg", "Pool", "", ""), profile("a", "A", bad.base_url("/v1"), "sk-a"),
                                 profile("b", "B", good.base_url("/v1"), "sk-b"), profile("c", "C", good.base_url("/v1"), "sk-c")});
    profiles[0]["relayMode"] = "aggregate";
    Json aggregates = Json::array({Json{{"id", "agg"},
                                        {"name", "Pool"},
                                        {"strategy", "failover"},
                                        {"members", Json::array({Json{{"relayId", "a"}, {"weight", 1}},
                                                                 Json{{"relayId", "b"}, {"weight", 1}},
                                                                 Json{{"relayId", "c"}, {"weight", 1}}})}}});
    active(profiles, "agg", Json{{"aggregateRelayProfiles", aggregates}, {"activeAggregateRelayId", "agg"}});
    RecordingSink sink;
    ASSERT_TRUE(run(responses(R"({"model":"gpt-5","input":"hi"})"), sink));
    ASSERT_TRUE(sink.got_head);
    EXPECT_EQ(sink.got_head->status, 200);
    EXPECT_EQ(sink.body, R"({"id":"resp_1"})");
    EXPECT_EQ(bad.request_count(), 1u);
    EXPECT_EQ(good.requests().at(0).header("authorization"), "Bearer sk-b");
    std::string log = log_text();
    auto at = log.find("protocol_proxy.upstream_failover");
    ASSERT_NE(at, std::string::npos);
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("attempt=1"), std::string::npos) << line;
    EXPECT_NE(line.find("candidateCount=3"), std::string::npos) << line;
    EXPECT_NE(line.find("statusCode=500"), std::string::npos) << line;

    // The failed member moved the failover aggregate on: the next request starts at B.
    RecordingSink again;
    ASSERT_TRUE(run(responses(R"({"model":"gpt-5","input":"hi"})"), again));
    EXPECT_EQ(bad.request_count(), 1u);
}

// A client that leaves while the first candidate has not answered: that
// transfer is cancelled (the relay sees its connection close) and no other
// candidate gets the request. The client leaves from another thread than the
// transfer's loop.
TEST_F(Forwarding, AClientThatLeavesEndsTheTransferAndTheFailover) {
    std::promise<void> arrived;
    std::promise<bool> closed;
    FakeRelay holding([&](Conn& c, const SeenRequest&) {
        arrived.set_value();
        closed.set_value(c.wait_closed());
    });
    FakeRelay next([](Conn& c, const SeenRequest&) { c.answer(200, "application/json", R"({"id":"resp_1"})"); });
    Json profiles = Json::array({profile("agg", "Pool", "", ""), profile("a", "A", holding.base_url("/v1"), "sk-a"),
                                 profile("b", "B", next.base_url("/v1"), "sk-b")});
    profiles[0]["relayMode"] = "aggregate";
    Json aggregates = Json::array({Json{{"id", "agg"},
                                        {"name", "Pool"},
                                        {"strategy", "failover"},
                                        {"members", Json::array({Json{{"relayId", "a"}, {"weight", 1}},
                                                                 Json{{"relayId", "b"}, {"weight", 1}}})}}});
    active(profiles, "agg", Json{{"aggregateRelayProfiles", aggregates}, {"activeAggregateRelayId", "agg"}});
    options_.timeouts.plain_head = std::chrono::seconds(60);
    auto departure = std::make_shared<helper::ClientDeparture>();
    std::thread client([&] {
        arrived.get_future().wait();
        departure->leave();
    });
    auto req = responses(R"({"model":"gpt-5","input":"hi"})");
    req.departure = departure;
    RecordingSink sink;
    Status result = run(req, sink);
    client.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(sink.got_head);
    EXPECT_EQ(next.request_count(), 0u);
    EXPECT_TRUE(closed.get_future().get()) << "the relay's connection stayed open";
    EXPECT_EQ(log_text().find("protocol_proxy.upstream_failover"), std::string::npos);
}

TEST_F(Forwarding, LastCandidateErrorStatusIsTheAnswer) {
    FakeRelay relay([](Conn& c, const SeenRequest&) { c.answer(503, "text/plain", "busy"); });
    active(Json::array({profile("r1", "Relay One", relay.base_url("/v1"), "sk-1")}), "r1");
    RecordingSink sink;
    ASSERT_TRUE(run(responses(R"({"model":"gpt-5","input":"hi"})"), sink));
    EXPECT_EQ(sink.got_head->status, 503);
    EXPECT_EQ(sink.body, "busy");
}

TEST_F(Forwarding, FailuresWithoutAnAnswer) {
    int closed_port;
    {
        FakeRelay gone([](Conn&, const SeenRequest&) {});
        closed_port = gone.port();
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
    FakeRelay slow([](Conn& c, const SeenRequest&) {
        c.sleep_ms(2500);
        c.answer(200, "application/json", "{}");
    });
    struct Case {
        const char* name;
        Json profiles;
        std::string active;
        std::string body;
        std::string path;
        std::string message;
        // The HTTP client's words in the middle (the port, the time taken) vary.
        std::string message_end = {};
    } cases[] = {
        {"refused", Json::array({profile("r1", "Relay One", closed, "sk")}), "r1", kStreamBody, "/v1/responses",
         "供应商「Relay One」请求上游失败：无法连接上游服务器，未收到服务器响应：Failed to connect to 127.0.0.1 port " +
             std::to_string(closed_port),
         "。请检查网络、代理和供应商地址，稍后重试；如持续失败，请联系供应商。"},
        {"head timeout", Json::array({profile("r1", "Relay One", slow.base_url("/v1"), "sk")}), "r1", kStreamBody,
         "/v1/responses",
         "供应商「Relay One」请求上游失败：等待上游服务器响应超时，未收到服务器响应：上游请求超过 1 秒未返回响应头。"
         "请检查网络、代理和供应商地址，稍后重试；如持续失败，请联系供应商。"},
        {"no key", Json::array({profile("r1", "Relay One", closed, "")}), "r1", kStreamBody, "/v1/responses", "上游 Key 不能为空"},
        {"no base", Json::array({profile("r1", "Relay One", "", "sk")}), "r1", kStreamBody, "/v1/responses",
         "上游 Base URL 不能为空"},
        {"bad path", Json::array({profile("r1", "Relay One", closed, "sk")}), "r1", kStreamBody, "/v1/other",
         "不支持的 Responses 请求路径"},
        {"only a chat relay for a compaction", Json::array({profile("c1", "C", closed, "sk", "chatCompletions")}), "c1",
         kStreamBody, "/v1/responses/compact", "该模型的压缩请求需要支持压缩的 Responses 网关"},
    };
    for (const Case& c : cases) {
        forwarding_->rotation.clear();
        active(c.profiles, c.active);
        RecordingSink sink;
        Status st = run(responses(c.body, c.path), sink);
        ASSERT_FALSE(st) << c.name;
        if (c.message_end.empty()) {
            EXPECT_EQ(st.error().message(), c.message) << c.name;
        } else {
            EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
            EXPECT_TRUE(st.error().message().ends_with(c.message_end)) << st.error().message();
        }
        EXPECT_FALSE(sink.got_head) << c.name;
    }
    RecordingSink sink;
    active(Json::array({profile("r1", "Relay One", closed, "sk")}), "r1");
    Status st = run(responses("{not json"), sink);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("parse error"), std::string::npos) << st.error().message();
}

TEST_F(Forwarding, CompactionSkipsChatRelaysAndKeepsItsPath) {
    FakeRelay chat([](Conn& c, const SeenRequest&) { c.answer(200, "application/json", "{}"); });
    FakeRelay responses_relay([](Conn& c, const SeenRequest&) { c.answer(200, "application/json", R"({"ok":1})"); });
    Json profiles = Json::array({profile("agg", "Pool", "", ""), profile("a", "A", chat.base_url("/v1"), "sk-a", "chatCompletions"),
                                 profile("b", "B", responses_relay.base_url("/v1"), "sk-b")});
    profiles[0]["relayMode"] = "aggregate";
    Json aggregates = Json::array({Json{{"id", "agg"},
                                        {"name", "Pool"},
                                        {"strategy", "failover"},
                                        {"members", Json::array({Json{{"relayId", "a"}}, Json{{"relayId", "b"}}})}}});
    active(profiles, "agg", Json{{"aggregateRelayProfiles", aggregates}});
    RecordingSink sink;
    ASSERT_TRUE(run(responses(R"({"model":"gpt-5","input":[]})", "/v1/responses/compact?x=1"), sink));
    EXPECT_EQ(chat.request_count(), 0u);
    ASSERT_EQ(responses_relay.request_count(), 1u);
    EXPECT_EQ(responses_relay.requests()[0].target, "/v1/responses/compact");
}

TEST_F(Forwarding, ProtocolFallbackRemembersTheProtocol) {
    FakeRelay relay([](Conn& c, const SeenRequest& r) {
        if (r.target == "/v1/responses")
            c.answer(404, "application/json", R"({"error":{"message":"not found"}})");
        else
            c.answer(200, "application/json", R"({"id":"cc","choices":[{"message":{"content":"ok"}}]})");
    });
    FakeRelay main_relay([](Conn& c, const SeenRequest&) { c.answer(200, "application/json", "{}"); });
    Json other = profile("r2", "Other", relay.base_url("/v1"), "sk-2");
    other["modelList"] = "special-model[200k]\n# commented-model";
    Json settings_doc = Json{{"relayProfiles", Json::array({profile("r1", "Main", main_relay.base_url("/v1"), "sk-1"), other})},
                             {"activeRelayId", "r1"},
                             {"relayProfilesEnabled", true},
                             {"activeSelection", Json{{"kind", "relay"}, {"profileId", "r1"}}},
                             {"someUnknownKey", 7}};
    write_settings(settings_doc);
    RecordingSink sink;
    ASSERT_TRUE(run(responses(R"({"model":"special-model","input":"hi"})"), sink));
    ASSERT_TRUE(sink.got_head);
    EXPECT_EQ(sink.got_head->status, 200);
    EXPECT_TRUE(sink.got_head->is_chat_completions);
    EXPECT_EQ(main_relay.request_count(), 0u);
    auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v1/chat/completions");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer sk-2");
    Json stored = Json::parse(testlib::read_text(*options_.settings_path));
    EXPECT_EQ(stored["someUnknownKey"], 7);
    EXPECT_EQ(Json::parse(stored["relayProfiles"][1]["modelProtocols"].get<std::string>()),
              Json::parse(R"({"special-model":"chatCompletions"})"));
    std::string log = log_text();
    EXPECT_NE(log.find("protocol_proxy.protocol_fallback_attempt"), std::string::npos);
    EXPECT_NE(log.find("protocol_proxy.protocol_fallback_applied"), std::string::npos);

    // The next request goes to Chat Completions at once.
    RecordingSink next;
    ASSERT_TRUE(run(responses(R"({"model":"special-model","input":"hi"})"), next));
    EXPECT_EQ(relay.requests().size(), 3u);
    EXPECT_EQ(relay.requests()[2].target, "/v1/chat/completions");
}

TEST_F(Forwarding, ChatPassThroughAndModels) {
    FakeRelay relay([](Conn& c, const SeenRequest& r) {
        if (r.target == "/v1/models")
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"data\":[]}");
        else
            c.answer(429, "application/json", R"({"error":{"message":"slow"}})");
    });
    active(Json::array({profile("c1", "Chat", relay.base_url("/v1"), "sk-c", "chatCompletions")}), "c1");
    RecordingSink chat;
    helper::ProxyRequest req = responses(R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true})",
                                         "/v1/chat/completions");
    ASSERT_TRUE(run(req, chat, 1));
    EXPECT_EQ(chat.got_head->status, 429);
    EXPECT_TRUE(chat.got_head->is_event_stream);  // the request asked for a stream
    auto seen = relay.requests();
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].body, Json::parse(req.body.view()).dump());
    EXPECT_NE(seen[0].header("accept"), "text/event-stream");  // the client's headers are not passed on

    RecordingSink models;
    helper::ProxyRequest m;
    m.method = "GET";
    m.path = "/v1/models";
    ASSERT_TRUE(run(m, models, 2));
    EXPECT_EQ(models.got_head->status, 200);
    EXPECT_EQ(models.got_head->content_type, "application/json; charset=utf-8");
    EXPECT_EQ(models.body, "{\"data\":[]}");
    EXPECT_EQ(relay.requests()[1].method, "GET");
    EXPECT_EQ(relay.requests()[1].header("authorization"), "Bearer sk-c");

    active(Json::array({profile("r1", "Resp", relay.base_url("/v1"), "sk")}), "r1");
    RecordingSink refused;
    Status st = run(req, refused, 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "当前中转未启用 Chat Completions 协议代理");
}

TEST_F(Forwarding, BrokenStreamReachesTheSink) {
    FakeRelay relay([](Conn& c, const SeenRequest&) {
        c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 1000\r\n\r\ndata: partial");
        c.reset();
    });
    active(Json::array({profile("r1", "Relay One", relay.base_url("/v1"), "sk")}), "r1");
    RecordingSink sink;
    ASSERT_TRUE(run(responses(kStreamBody), sink));
    EXPECT_TRUE(sink.ended);
    EXPECT_TRUE(sink.broken);
    EXPECT_EQ(sink.body, "data: partial");
}

}  // namespace
}  // namespace vv::proxy

namespace vv::proxy {
namespace {

// A channel choice that answers from a table and records what it was asked.
class ScriptedChannelRoute final : public ChannelRoute {
public:
    std::vector<ChannelRouteQuery> asked;
    std::map<std::string, Result<std::optional<std::string>>> answers;
    boost::asio::awaitable<Result<std::optional<std::string>>> resolve(ChannelRouteQuery q) override {
        asked.push_back(q);
        auto it = answers.find(q.requested_model);
        if (it == answers.end()) co_return std::optional<std::string>();
        co_return it->second;
    }
};

TEST_F(Forwarding, VendorRelayRequestsCarryTheChannelChoice) {
    FakeRelay relay([](Conn& c, const SeenRequest&) { c.answer(200, "application/json", R"({"ok":true})"); });
    Json vendor = profile("vandrel", "Vandrel API", relay.base_url("/v1"), "sk-vendor");
    Json other = profile("r1", "Other", relay.base_url("/v1"), "sk-other");
    auto route = std::make_shared<ScriptedChannelRoute>();
    route->answers.emplace("pinned/m", std::optional<std::string>("m"));
    route->answers.emplace("bare", std::unexpected(Error("该模型没有可用默认渠道，请先选择渠道")));
    options_.channel_route = route;

    struct Case {
        const char* name;
        Json profile;
        int which;  // 0 Responses (the vendor relay always speaks Responses)
        std::string model;
        std::optional<std::string> sent;  // the model upstream; none: refused, nothing sent
    } cases[] = {
        {"routed Responses", vendor, 0, "pinned/m", "m"},
        {"kept Responses", vendor, 0, "m", "m"},
        {"refused Responses", vendor, 0, "bare", std::nullopt},
        {"another relay", other, 0, "pinned/m", "pinned/m"},
    };
    for (const auto& c : cases) {
        active(Json::array({c.profile}), c.profile["id"]);
        route->asked.clear();
        std::size_t before = relay.requests().size();
        RecordingSink sink;
        auto req = responses(Json{{"model", c.model}, {"input", "hi"}, {"messages", Json::array()}}.dump(),
                             c.which == 1 ? "/v1/chat/completions" : "/v1/responses");
        Status st = run(req, sink, c.which);
        if (!c.sent) {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().message(), "该模型没有可用默认渠道，请先选择渠道") << c.name;
            EXPECT_EQ(relay.requests().size(), before) << c.name;
        } else {
            ASSERT_TRUE(st) << c.name << ": " << st.error().message();
            ASSERT_EQ(relay.requests().size(), before + 1) << c.name;
            EXPECT_EQ(Json::parse(relay.requests().back().body)["model"], *c.sent) << c.name;
        }
        const bool on_vendor = c.profile["name"] == "Vandrel API";
        ASSERT_EQ(route->asked.size(), on_vendor ? 1u : 0u) << c.name;
        if (on_vendor) {
            EXPECT_EQ(route->asked[0].relay.id, "vandrel");
            EXPECT_EQ(route->asked[0].requested_model, c.model);
            EXPECT_EQ(route->asked[0].codex_home.filename(), ".codex") << route->asked[0].codex_home;
        }
    }
}

// A Responses relay gets the client's text itself, the model replaced in
// place when the channel choice changes it; a body whose top-level keys are
// escaped or repeated is read as a tree and written anew. A Chat relay gets
// the conversion either way.
TEST_F(Forwarding, ResponsesRelayGetsTheBodyAsItCame) {
    FakeRelay relay([](Conn& c, const SeenRequest&) { c.answer(200, "application/json", R"({"ok":true})"); });
    Json vendor = profile("vandrel", "Vandrel API", relay.base_url("/v1"), "sk-vendor");
    Json chat = profile("c1", "Chat", relay.base_url("/v1"), "sk-chat", "chatCompletions");
    auto route = std::make_shared<ScriptedChannelRoute>();
    route->answers.emplace("pinned/m", std::optional<std::string>("m"));
    route->answers.emplace("", std::optional<std::string>("m"));
    options_.channel_route = route;

    struct Case {
        const char* name;
        Json profile;
        std::string body;
        std::string sent;  // the body upstream; "chat": a Chat request with these messages
    } cases[] = {
        {"as it came", vendor, "{ \"model\" : \"gpt-5\",\n \"input\": [{\"type\":\"message\",\"role\":\"user\",\"content\":\"caf\\u00e9 \\\"q\\\" }\"}], \"n\": 1.50 }",
         "{ \"model\" : \"gpt-5\",\n \"input\": [{\"type\":\"message\",\"role\":\"user\",\"content\":\"caf\\u00e9 \\\"q\\\" }\"}], \"n\": 1.50 }"},
        {"model replaced in place", vendor, R"({"input":"hi", "model" : "pinned/m" ,"stream":false})",
         R"({"input":"hi", "model" : "m" ,"stream":false})"},
        {"model added", vendor, R"({ "input":"hi"})", R"({"model":"m", "input":"hi"})"},
        {"model added to an empty object", vendor, R"({})", R"({"model":"m"})"},
        {"repeated key", vendor, R"({"model":"a","input":"x","model":"gpt-5"})", R"({"model":"gpt-5","input":"x"})"},
        {"escaped key", vendor, R"({"\u006dodel":"gpt-5","input":"x"})", R"({"model":"gpt-5","input":"x"})"},
        {"converted for Chat", chat, R"({ "model": "gpt-5", "input": "hi" })", "chat"},
    };
    for (const auto& c : cases) {
        active(Json::array({c.profile}), c.profile["id"]);
        RecordingSink sink;
        Status st = run(responses(c.body), sink);
        ASSERT_TRUE(st) << c.name << ": " << st.error().message();
        const std::string got = relay.requests().back().body;
        if (c.sent == "chat") {
            Json sent = Json::parse(got);
            EXPECT_EQ(sent["messages"], Json::parse(R"([{"role":"user","content":"hi"}])")) << c.name;
            EXPECT_EQ(relay.requests().back().target, "/v1/chat/completions") << c.name;
        } else {
            EXPECT_EQ(got, c.sent) << c.name;
        }
    }
    // The Chat Completions route passes its body on as it came too.
    active(Json::array({chat}), "c1");
    const std::string spaced = R"({ "model": "gpt-5", "messages": [ {"role":"user","content":"hi"} ], "n": 1.50 })";
    RecordingSink sink;
    ASSERT_TRUE(run(responses(spaced, "/v1/chat/completions"), sink, 1));
    EXPECT_EQ(relay.requests().back().body, spaced);
}

// A compaction trigger among the input is found in a body kept as text and
// in one read as a tree (an escaped top-level key) alike; a text that is not
// JSON fails with the reason, never reaching a relay.
TEST_F(Forwarding, TextFactsMatchTheTree) {
    FakeRelay relay([](Conn& c, const SeenRequest&) { c.answer(200, "application/json", R"({"ok":true})"); });
    active(Json::array({profile("c1", "Chat", relay.base_url("/v1"), "sk-chat", "chatCompletions")}), "c1");
    RecordingSink sink;
    for (const char* compaction :
         {R"({"model":"m","input":[{"type":"message","content":[{"type":"compaction_trigger"}]}, {"type" : "compaction_trigger"}]})",
          R"({"\u006dodel":"m","input":[{"type":"message"},{"type":"compaction_trigger"}]})"}) {
        Status st = run(responses(compaction), sink);
        ASSERT_FALSE(st) << compaction;
        EXPECT_EQ(st.error().message(), "该模型的压缩请求需要支持压缩的 Responses 网关") << compaction;
    }
    Status broken = run(responses(R"({"model":"m","input":[1,]})"), sink);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("JSON parse error"), std::string::npos) << broken.error().message();
    EXPECT_EQ(relay.request_count(), 0u);
}

}  // namespace
}  // namespace vv::proxy
