#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/runtime.h"
#include "devtools/cdp.h"
#include "devtools/chromium.h"
#include "devtools/evaluate.h"
#include "devtools/scripted_peers.h"
#include "devtools/targets.h"
#include "testlib/fixtures.h"

namespace vv::devtools {
namespace {

using testlib::ScriptedWebSocket;
using testlib::ws_read;
using testlib::ws_send;
using Ws = boost::beast::websocket::stream<testlib::tcp::socket>;

class CdpSessionTest : public ::testing::Test {
protected:
    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{2, 2}};
};

// Connects, sends one command with id 7 and gives the outcome (and the session for more).
Task<Result<Json>> command_7(std::string url, std::string method) {
    auto s = co_await cdp_connect_websocket(std::move(url));
    if (!s) co_return fail(s.error());
    co_return co_await (*s)->send_command_await(7, std::move(method), Json::object());
}

TEST_F(CdpSessionTest, WhatArrivesWhileACommandWaits) {
    struct Case {
        const char* name;
        testlib::WsScript script;
        std::string expect;  // "ok:<result.v>" or the error's start
    };
    const Case cases[] = {
        {"the reply after events and other replies",
         [](Ws& ws) {
             ws_read(ws);
             ws_send(ws, R"({"method":"Runtime.consoleAPICalled","params":{}})");
             ws_send(ws, R"({"id":9,"result":{"v":"nine"}})");
             ws_send(ws, R"({"id":7,"result":{"v":"seven"}})");
         },
         "ok:seven"},
        {"binary, ping and pong change nothing",
         [](Ws& ws) {
             ws_read(ws);
             ws.binary(true);
             ws.write(boost::asio::buffer(std::string("\x01\x02")));
             ws.ping({});
             ws.pong({});
             ws_send(ws, R"({"id":7,"result":{"v":"after"}})");
         },
         "ok:after"},
        {"an error reply",
         [](Ws& ws) {
             ws_read(ws);
             ws_send(ws, R"({"id":7,"error":{"code":-32601,"message":"'Foo.bar' wasn't found"}})");
         },
         "CDP command Foo.bar id 7 failed: {\"code\":-32601,\"message\":\"'Foo.bar' wasn't found\"}"},
        {"text that is not JSON, even before the right reply",
         [](Ws& ws) {
             ws_read(ws);
             ws_send(ws, "{not json");
             ws_send(ws, R"({"id":7,"result":{}})");
         },
         "failed to parse CDP message"},
        {"a close message",
         [](Ws& ws) {
             ws_read(ws);
             ws.close(boost::beast::websocket::close_code::normal);
         },
         "CDP websocket closed before response for Foo.bar id 7"},
        {"a message larger than the limit",
         [](Ws& ws) {
             ws_read(ws);
             // One frame whose header announces the size, so the limit is
             // met at once rather than after 32 MiB of small fragments.
             ws.auto_fragment(false);
             ws_send(ws, "\"" + std::string(kCdpMaxMessage + 16, 'x') + "\"");
         },
         "failed to read CDP websocket message"},
    };
    for (const auto& c : cases) {
        ScriptedWebSocket peer(c.script);
        auto r = rt_.block_on_for_tests(command_7(peer.url(), "Foo.bar"));
        if (c.expect.starts_with("ok:")) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ((*r)["result"]["v"], c.expect.substr(3)) << c.name;
            EXPECT_EQ((*r)["id"], 7) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().message().starts_with(c.expect)) << c.name << ": " << r.error().message();
        }
    }
}

TEST_F(CdpSessionTest, TheConnectionCutMidCommand) {
    // Depending on when the cut lands, the send or the wait reports it.
    ScriptedWebSocket peer([](Ws& ws) { ws_read(ws); });
    auto r = rt_.block_on_for_tests(command_7(peer.url(), "Foo.bar"));
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_TRUE(m == "CDP websocket closed before response for Foo.bar id 7" || m == "failed to send CDP command Foo.bar id 7" ||
                m == "failed to read CDP websocket message")
        << m;
}

TEST_F(CdpSessionTest, ParkedRepliesAndQueuedCallsOutliveTheWait) {
    ScriptedWebSocket peer([](Ws& ws) {
        ws_read(ws);
        ws_send(ws, R"({"id":9,"result":{"v":"first nine"}})");
        ws_send(ws, R"({"method":"Runtime.bindingCalled","params":{"name":"b","payload":"p","executionContextId":1}})");
        ws_send(ws, R"({"id":9,"result":{"v":"later nine"}})");
        ws_send(ws, R"({"id":7,"result":{}})");
        ws_read(ws);  // the command with id 9: answered from the parked reply, nothing more is sent
        ws_read(ws);
    });
    auto r = rt_.block_on_for_tests([](std::string url) -> Task<Result<std::string>> {
        auto s = co_await cdp_connect_websocket(std::move(url));
        if (!s) co_return fail(s.error());
        auto seven = co_await (*s)->send_command_await(7, "A.a", Json::object());
        if (!seven) co_return fail(seven.error());
        if ((*s)->queued_binding_calls().size() != 1) co_return fail("binding call not queued");
        if ((*s)->parked_replies_for_tests().size() != 1) co_return fail("not one parked reply");
        auto nine = co_await (*s)->send_command_await(9, "B.b", Json::object());
        if (!nine) co_return fail(nine.error());
        co_return (*nine)["result"]["v"].get<std::string>();
    }(peer.url()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "later nine");
}

TEST_F(CdpSessionTest, IdsThatAreNoRepliesAndALateReply) {
    // The late reply is sent once the first wait has given up on it.
    auto given_up = std::make_shared<std::promise<void>>();
    ScriptedWebSocket peer([given_up](Ws& ws) {
        ws_read(ws);
        ws_send(ws, R"({"id":7.0,"result":{}})");
        ws_send(ws, R"({"id":-7,"result":{}})");
        ws_send(ws, R"({"id":"7","result":{}})");
        given_up->get_future().wait();
        ws_send(ws, R"({"id":7,"result":{"v":"late"}})");
        ws_read(ws);
    });
    auto r = rt_.block_on_for_tests([](std::string url, std::shared_ptr<std::promise<void>> given_up) -> Task<Result<std::string>> {
        auto s = co_await cdp_connect_websocket(std::move(url));
        if (!s) co_return fail(s.error());
        auto started = std::chrono::steady_clock::now();
        auto seven = co_await (*s)->send_command_await(7, "Runtime.evaluate", Json::object());
        auto took = std::chrono::steady_clock::now() - started;
        given_up->set_value();
        if (seven) co_return fail("a reply was taken");
        if (took < std::chrono::milliseconds(4900) || took > testlib::kHangGuard) co_return fail("not 5 s");
        std::string text = seven.error().message();
        // The session stays usable: the late reply is parked and taken by a later wait.
        auto again = co_await (*s)->send_command_await(7, "Runtime.evaluate", Json::object());
        if (!again) co_return fail(again.error());
        co_return text + "|" + (*again)["result"]["v"].get<std::string>();
    }(peer.url(), given_up));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "timed out waiting for CDP command Runtime.evaluate id 7 response after 5s|late");
}

TEST_F(CdpSessionTest, ConnectFailures) {
    boost::asio::io_context io;
    testlib::tcp::acceptor silent(io, testlib::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t silent_port = silent.local_endpoint().port();
    testlib::tcp::acceptor refused(io, testlib::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t refused_port = refused.local_endpoint().port();
    refused.close();

    // The refusal ends the attempt, not the time limit.
    auto r1 = rt_.block_on_for_tests(cdp_connect_websocket("ws://127.0.0.1:" + std::to_string(refused_port) + "/x"));
    ASSERT_FALSE(r1);
    EXPECT_TRUE(r1.error().message().starts_with("failed to connect CDP websocket")) << r1.error().message();
    EXPECT_EQ(r1.error().chain_text().find("timed out"), std::string::npos) << r1.error().chain_text();

    // Accepted by the kernel, never upgraded: the limit's own error ends the wait.
    auto started = std::chrono::steady_clock::now();
    auto r2 = rt_.block_on_for_tests(cdp_connect_websocket("ws://127.0.0.1:" + std::to_string(silent_port) + "/x"));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "timed out connecting CDP websocket after 5s");
    EXPECT_GE(took, std::chrono::milliseconds(4900));
}

TEST(CdpCommandIds, OneCounterForTheProcessAboveTheFixedIds) {
    std::uint64_t first = next_cdp_command_id();
    EXPECT_GT(first, 100u);
    for (int i = 0; i < 99; ++i) next_cdp_command_id();
    EXPECT_EQ(next_cdp_command_id(), first + 100);
    EXPECT_EQ(cdp_command_text(3, "Runtime.addBinding", Json{{"name", "x"}}),
              R"({"id":3,"method":"Runtime.addBinding","params":{"name":"x"}})");
    EXPECT_EQ(cdp_evaluate_params_with("1", true).dump(), R"({"expression":"1","awaitPromise":true,"allowUnsafeEvalBlockedByCSP":true})");
}

// ---- against Chromium -------------------------------------------------------------------------

class CdpChromium : public ::testing::Test {
protected:
    // The page is waited for: until its document has committed, an evaluation
    // may land in the start page's context and see it destroyed.
    static void SetUpTestSuite() {
        chromium_ = new testlib::Chromium("data:text/html,<title>ChatGPT</title><body>page</body>");
        ASSERT_TRUE(chromium_->wait_for_title("ChatGPT"));
    }
    static void TearDownTestSuite() {
        delete chromium_;
        chromium_ = nullptr;
    }
    std::string page_ws() {
        auto targets = rt_.block_on_for_tests(cdp_list_targets(chromium_->port()));
        EXPECT_TRUE(targets);
        auto chosen = pick_injectable_target(*targets);
        EXPECT_TRUE(chosen);
        return chosen->webSocketDebuggerUrl.value_or("");
    }
    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{2, 2}};
    static testlib::Chromium* chromium_;
};
testlib::Chromium* CdpChromium::chromium_ = nullptr;

TEST_F(CdpChromium, OneShotEvaluations) {
    std::string ws = page_ws();
    auto two = rt_.block_on_for_tests(cdp_evaluate_once(ws, "1+1", false));
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ((*two)["id"], 1);
    EXPECT_EQ((*two)["result"]["result"]["value"], 2);

    auto thrown = rt_.block_on_for_tests(cdp_evaluate_once(ws, "throw new Error('boom')", false));
    ASSERT_FALSE(thrown);
    EXPECT_TRUE(thrown.error().message().starts_with("Runtime.evaluate raised an exception: {")) << thrown.error().message();
    EXPECT_NE(thrown.error().message().find("boom"), std::string::npos);

    auto object = rt_.block_on_for_tests(cdp_evaluate_once(ws, "({a: 1})", false));
    ASSERT_TRUE(object);
    EXPECT_TRUE((*object)["result"]["result"].contains("objectId"));
    EXPECT_FALSE((*object)["result"]["result"].contains("value"));

    auto by_value = rt_.block_on_for_tests(cdp_evaluate_value_once(ws, "({changed: true, cleanedTurns: 3})"));
    ASSERT_TRUE(by_value) << by_value.error().message();
    EXPECT_EQ((*by_value)["result"]["value"]["cleanedTurns"], 3);

    auto rejected = rt_.block_on_for_tests(cdp_evaluate_once(ws, "Promise.reject(new Error('no'))", true));
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().message().starts_with("Runtime.evaluate raised an exception"));

    // Two evaluations on one target at once, both with id 1.
    auto both = rt_.block_on_for_tests([](std::string url) -> Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [a, b] = co_await (cdp_evaluate_once(url, "new Promise(r => setTimeout(() => r(3), 200))", true) &&
                                cdp_evaluate_once(url, "4", false));
        co_return a && b && (*a)["result"]["result"]["value"] == 3 && (*b)["result"]["result"]["value"] == 4;
    }(ws));
    EXPECT_TRUE(both);
}

TEST_F(CdpChromium, APromiseThatNeverSettles) {
    auto started = std::chrono::steady_clock::now();
    auto r = rt_.block_on_for_tests(cdp_evaluate_once(page_ws(), "new Promise(() => {})", true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "timed out waiting for CDP command Runtime.evaluate id 1 response after 5s");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, kCdpReplyLimit);
    EXPECT_LT(took, testlib::kHangGuard);
}

TEST_F(CdpChromium, ExecutionContextsOfThePageAreFollowed) {
    auto contexts = rt_.block_on_for_tests([](std::string url) -> Task<Result<std::vector<ExecutionContext>>> {
        auto s = co_await cdp_connect_websocket(std::move(url));
        if (!s) co_return fail(s.error());
        auto enabled = co_await (*s)->send_command_await(1, "Runtime.enable", Json::object());
        if (!enabled) co_return fail(enabled.error());
        auto unknown = co_await (*s)->send_command_await(2, "Foo.bar", Json::object());
        if (unknown) co_return fail("unknown method answered");
        std::vector<ExecutionContext> out;
        for (const auto& [id, c] : (*s)->execution_contexts()) out.push_back(c);
        co_return out;
    }(page_ws()));
    ASSERT_TRUE(contexts) << contexts.error().message();
    auto targets = rt_.block_on_for_tests(cdp_list_targets(chromium_->port()));
    auto page = pick_injectable_target(*targets);
    bool main_frame = false;
    for (const auto& c : *contexts) {
        if (c.is_default && c.frame_id == page->id) {
            main_frame = true;
            EXPECT_TRUE(c.origin.empty() || c.origin == "null" || c.origin == "://") << c.origin;
        }
    }
    EXPECT_TRUE(main_frame);
}

}  // namespace
}  // namespace vv::devtools
