// What one large Claude Messages request costs the helper in memory, counted
// at the allocator: a body of several MiB goes through the helper server and
// the real Messages route to a loopback relay, and the heap may grow by no
// more than three times the body while it does. The relay reads the request
// into a buffer of its own stack, so every counted byte is the helper's.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "claude/claude.h"
#include "claude/messages_helper.h"
#include "testlib/counting_allocator.h"
#include "testlib/discarding_relay.h"

namespace vv::claude {
namespace {

using helper::testing::RawClient;

// The shapes of a conversation: few turns with long tool results, or many
// small turns (the costliest shape to read as a tree), with system messages
// among them that move into the top-level system, and once more with a
// top-level key repeated (read as a tree reads it, still as text).
enum class Shape { LargeTurns, SmallTurns, SmallTurnsWithSystem, RepeatedKey };

// About `mib` MiB of a Claude Code conversation of that shape.
std::string conversation_body(const std::string& model, std::size_t mib, Shape shape = Shape::LargeTurns) {
    std::string out = fmt::format(
        R"({{"model":"{}","max_tokens":64,"system":"be brief","metadata":{{"user_id":"{{\"session_id\":\"0e8f7e2a-1b2c-4d3e-8f90-a1b2c3d4e5f6\"}}"}},"messages":[)",
        model);
    const std::string output(16 * 1024, 'o');
    for (std::size_t i = 0; out.size() < (mib << 20); ++i) {
        if (i > 0) out += ',';
        if (shape == Shape::LargeTurns)
            out += fmt::format(R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{}"}}]}})",
                               i, output);
        else if (shape != Shape::SmallTurns && i % 10 == 9)
            out += fmt::format(R"({{"role":"system","content":"note {}"}})", i);
        else
            out += fmt::format(R"({{"role":"{}","content":[{{"type":"text","text":"turn {}"}}]}})",
                               i % 2 ? "assistant" : "user", i);
    }
    return out + (shape == Shape::RepeatedKey ? R"(],"max_tokens":32})" : "]}");
}

TEST(MessagesMemory, OneRequestCostsAtMostThreeTimesItsBody) {
    const std::string message = R"({"id":"msg_1","type":"message","role":"assistant","content":[],"stop_reason":"end_turn"})";
    testlib::DiscardingRelay relay(fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        message.size(), message));
    testing::MessagesHelper messages(fmt::format("http://127.0.0.1:{}/v1/", relay.port()));
    const std::uint16_t port = messages.port;

    const std::string model = claude_route_model_id("m-a");
    // A first small request loads what every request shares (clients, caches).
    {
        RawClient warm(port);
        ASSERT_TRUE(warm.send(messages.request(conversation_body(model, 0))));
        const std::string answer = warm.read_all(std::chrono::seconds(30));
        ASSERT_EQ(helper::testing::status_line(answer), "HTTP/1.1 200 OK") << answer;
    }
    const struct {
        const char* name;
        Shape shape;
    } shapes[] = {
        {"large_turns", Shape::LargeTurns},
        {"small_turns", Shape::SmallTurns},
        {"small_turns_with_system", Shape::SmallTurnsWithSystem},
        {"repeated_key", Shape::RepeatedKey},
    };
    for (const auto& shape : shapes) {
        const std::string body = conversation_body(model, 8, shape.shape);
        const std::string request = messages.request(body);
        RawClient client(port);
        const long long before = g_live.load();
        g_peak = before;
        ASSERT_TRUE(client.send(request));
        const std::string answer = client.read_all(std::chrono::seconds(60));
        const long long growth = g_peak.load() - before;
        EXPECT_EQ(helper::testing::status_line(answer), "HTTP/1.1 200 OK") << shape.name;
        EXPECT_GT(relay.last_body(), body.size() / 2) << shape.name << ": the relay got the body";
        EXPECT_LE(growth, 3 * static_cast<long long>(body.size()))
            << shape.name << ": the heap grew by " << growth / (1 << 20) << " MiB for a " << body.size() / (1 << 20)
            << " MiB body";
        RecordProperty(std::string("peak_per_body_x100_") + shape.name,
                       static_cast<int>(growth * 100 / static_cast<long long>(body.size())));
    }
}

}  // namespace
}  // namespace vv::claude
