// What one large Claude Messages request costs the helper in memory, counted
// at the allocator: a body of several MiB goes through the helper server and
// the real Messages route to a loopback relay, and the heap may grow by no
// more than three times the body while it does. The relay reads the request
// into a buffer of its own stack, so every counted byte is the helper's.
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "claude/claude.h"
#include "claude/service.h"
#include "claude/setup_fixture.h"
#include "helper/server_fixture.h"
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
    testing::ClaudeSetup setup;
    // The helper resolves the Claude files in the home the setup wrote.
    testlib::ScopedEnv home("HOME", setup.dir.path().string());
    testlib::ScopedEnv xdg_config("XDG_CONFIG_HOME", std::nullopt), xdg_data("XDG_DATA_HOME", std::nullopt);
    const std::string message = R"({"id":"msg_1","type":"message","role":"assistant","content":[],"stop_reason":"end_turn"})";
    testlib::DiscardingRelay relay(fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        message.size(), message));
    setup.config["baseUrl"] = fmt::format("http://127.0.0.1:{}/v1/", relay.port());

    // The process's runtime, whose blocking pool checks a large body.
    async::Runtime runtime(async::RuntimeOptions{.workers = 1, .blocking_threads = 2});
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    helper::HelperContext ctx;
    ctx.services.claude = make_claude_service(std::make_shared<ClaudeRuntimeState>());
    helper::ServeOptions opts;
    opts.port = 0;
    opts.executor = io.get_executor();
    auto started = helper::testing::run_on(io, [&]() -> boost::asio::awaitable<Result<std::shared_ptr<helper::HelperServer>>> {
        co_return co_await helper::helper_server_start(testlib::with_absent_services(ctx), opts);
    });
    ASSERT_TRUE(started) << started.error().chain_text();
    std::shared_ptr<helper::HelperServer> server = *started;
    const std::uint16_t port = server->port();
    setup.helper_url = fmt::format("http://127.0.0.1:{}", port);
    setup.write();

    const std::string model = claude_route_model_id("m-a");
    auto request_of = [port](const std::string& body) {
        return fmt::format("POST /v1/messages?beta=true HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                           "anthropic-version: 2023-06-01\r\nContent-Length: {}\r\n\r\n{}",
                           port, body.size(), body);
    };
    // A first small request loads what every request shares (clients, caches).
    {
        RawClient warm(port);
        ASSERT_TRUE(warm.send(request_of(conversation_body(model, 0))));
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
        const std::string request = request_of(body);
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
    server->stop();
    helper::testing::run_on(io, [server]() -> boost::asio::awaitable<void> { co_await server->stopped(); });
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vv::claude
