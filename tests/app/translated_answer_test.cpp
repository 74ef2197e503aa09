// A Responses request answered by a Chat Completions relay, through the
// program's own wiring: the helper keeps only a few members of the request,
// and the answer the client gets still echoes every setting it sent and names
// its tool calls by the request's tools, whole or streamed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "app/ports.h"
#include "app/state.h"
#include "async/runtime.h"
#include "common/crypto.h"
#include "common/json.h"
#include "http/client.h"
#include "launcher/host_process.h"
#include "proxy/fake_relay.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

using proxy::testing::Conn;
using proxy::testing::FakeRelay;
using proxy::testing::SeenRequest;

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Two calls of tools the request names: a custom tool and one inside a namespace.
constexpr const char* kCalls =
    R"([{"index":0,"id":"call_1","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"p\"}"}},)"
    R"({"index":1,"id":"call_2","type":"function","function":{"name":"goals__get_goal","arguments":"{}"}}])";

void answer_chat(Conn& c, const SeenRequest& seen) {
    if (Json::parse(seen.body).value("stream", false)) {
        c.stream_head();
        c.chunk(fmt::format(R"(data: {{"id":"c1","created":1700000000,"choices":[{{"index":0,)"
                            R"("delta":{{"role":"assistant","tool_calls":{}}},"finish_reason":null}}]}})"
                            "\n\n",
                            kCalls));
        c.chunk(R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
                "\n\ndata: [DONE]\n\n");
        return;
    }
    c.answer(200, "application/json",
             fmt::format(R"({{"id":"c1","created":1700000000,"choices":[{{"message":{{"role":"assistant",)"
                         R"("content":null,"tool_calls":{}}},"finish_reason":"tool_calls"}}]}})",
                         kCalls));
}

// The Responses object of the answer: the body itself, or the response of a
// stream's completion event.
Json answered_response(const std::string& body, bool stream) {
    if (!stream) return json::parse_or_null(body);
    Json completed;
    for (std::size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1)) {
        Json event = json::parse_or_null(std::string_view(body).substr(at + 6, body.find('\n', at) - at - 6));
        if (event.value("type", "") == "response.completed") completed = event["response"];
    }
    return completed;
}

class TranslatedAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        // OpenSSL keeps what its first use sets up with the thread that made it.
        (void)crypto::uuid_v4();
        testlib::write_text(home_.data_dir() / "settings.json", fmt::format(R"({{
            "relayProfiles": [{{"id": "chat", "name": "Chat", "upstreamBaseUrl": "{}",
                               "apiKey": "sk-chat-12345678", "protocol": "chatCompletions", "relayMode": "pureApi"}}],
            "activeRelayId": "chat", "relayProfilesEnabled": true,
            "activeSelection": {{"kind": "relay", "profileId": "chat"}}}})",
                                                                             relay_.base_url("/v1")));
        state_ = launcher_state_new(ports_, std::nullopt);
        auto started = rt_.block_on_for_tests(ports_.helper->helper_only_bind_and_serve(*state_, port_));
        ASSERT_TRUE(started) << started.error().chain_text();
    }
    void TearDown() override {
        if (state_) rt_.block_on_for_tests(launcher::supervised_task_slot_stop(&state_->core->process->helper_server_task));
    }

    testlib::ScopedHome home_;
    FakeRelay relay_{answer_chat};
    Ports ports_ = app_ports();
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    std::optional<LauncherState> state_;
    std::uint16_t port_ = free_port();
};

TEST_F(TranslatedAnswer, EchoesTheRequestsSettingsAndNamesItsTools) {
    const Json settings = Json::parse(R"({"temperature":0.25,"top_p":0.5,"tool_choice":"required",
        "max_output_tokens":77,"parallel_tool_calls":false,"store":true,"previous_response_id":"resp_0",
        "reasoning":{"effort":"high","summary":"auto"},"text":{"format":{"type":"text"},"verbosity":"low"},
        "metadata":{"k":"v"}})");
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        Json request = Json::parse(R"({"model":"gpt-5","input":"hi","tools":[{"type":"custom","name":"apply_patch"},
            {"type":"namespace","name":"goals","tools":[{"type":"function","name":"get_goal"}]}]})");
        request["stream"] = stream;
        for (int i = 0; i < 100; ++i) request[fmt::format("x{}", i)] = i;
        for (const auto& [key, value] : settings.items()) request[key] = value;

        auto client = http::Client::build(http::ClientConfig());
        ASSERT_TRUE(client);
        http::Request req("POST", fmt::format("http://127.0.0.1:{}/v1/responses", port_));
        req.set_header("Content-Type", "application/json");
        req.body = request.dump();
        auto ex = client->send(std::move(req));
        auto head = http::wait_head(ex, std::chrono::seconds(20));
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        auto body = http::wait_body_for_tests(ex, 1 << 20, std::chrono::seconds(20));
        ASSERT_TRUE(body);

        Json response = answered_response(*body, stream);
        ASSERT_TRUE(response.is_object()) << *body;
        EXPECT_EQ(response["model"], "gpt-5");
        for (const auto& [key, value] : settings.items()) EXPECT_EQ(response[key], value) << key;
        const Json& output = response["output"];
        ASSERT_EQ(output.size(), 2u) << output.dump();
        EXPECT_EQ(output[0]["type"], "custom_tool_call");
        EXPECT_EQ(output[0]["input"], "p");
        EXPECT_EQ(output[1]["name"], "get_goal");
        EXPECT_EQ(output[1]["namespace"], "goals");
    }
}

}  // namespace
}  // namespace vv::app
