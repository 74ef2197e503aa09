// Relay answers the Claude client cannot be given, through the helper server
// and the real Messages route to a loopback relay: the client gets a 502
// error answer in the Anthropic form that says why, as the other model
// routes say it, whether it asked for a stream or a whole answer.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "claude/claude.h"
#include "claude/messages_helper.h"
#include "testlib/discarding_relay.h"

namespace vv::claude {
namespace {

using helper::testing::RawClient;

TEST(MessagesAnswers, UnusableRelayAnswersAreSaidInTheClaudeErrorForm) {
    const std::string redirect =
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://user:secret@relay.moved.example/v1/messages?key=k\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string redirect_text =
        "上游返回了重定向 307（本地代理不跟随重定向），请检查供应商地址：https://***@relay.moved.example/v1/messages?…";
    auto coded = [](const char* type) {
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Encoding: x-unoffered\r\n"
                           "Content-Length: 6\r\nConnection: close\r\n\r\n\x01\x02\x03\x04\x05\x06",
                           type);
    };
    const std::string coded_text = "上游回答使用了未协商的编码：x-unoffered";
    const struct {
        const char* name;
        bool stream;
        std::string relay_answer;
        std::string message;
    } cases[] = {
        {"redirect, stream", true, redirect, redirect_text},
        {"redirect, whole", false, redirect, redirect_text},
        {"unoffered coding, stream", true, coded("text/event-stream"), coded_text},
        {"unoffered coding, whole", false, coded("application/json"), coded_text},
    };
    for (const auto& c : cases) {
        testlib::DiscardingRelay relay(c.relay_answer);
        testing::MessagesHelper messages(fmt::format("http://127.0.0.1:{}/v1/", relay.port()));
        const std::string body = fmt::format(
            R"({{"model":"{}","max_tokens":16,"stream":{},"messages":[{{"role":"user","content":"hi"}}]}})",
            claude_route_model_id("m-a"), c.stream);
        RawClient client(messages.port);
        ASSERT_TRUE(client.send(messages.request(body))) << c.name;
        const std::string answer = client.read_all(std::chrono::seconds(30));
        EXPECT_GT(relay.last_body(), 0u) << c.name << ": the relay was asked";
        EXPECT_EQ(helper::testing::status_line(answer), "HTTP/1.1 502 Error") << c.name << "\n" << answer;
        EXPECT_NE(helper::testing::head_of(answer).find("Content-Type: application/json\r\n"), std::string::npos)
            << c.name;
        const Json expected = {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", c.message}}}};
        EXPECT_EQ(Json::parse(helper::testing::body_of(answer), nullptr, false), expected) << c.name << "\n" << answer;
    }
}

}  // namespace
}  // namespace vv::claude
