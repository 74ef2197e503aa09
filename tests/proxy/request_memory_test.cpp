// What one large request costs the helper in memory, counted at the
// allocator: a Responses body of several MiB goes through the helper server
// and the real forwarding to a loopback relay, passed on or translated for a
// Chat Completions relay, and the heap may grow by no more than three times
// the body while it does. The relay reads the body into
// a buffer of its own stack, so every counted byte is the helper's.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "helper/server_fixture.h"
#include "proxy/chat_translation.h"
#include "testlib/counting_allocator.h"
#include "testlib/discarding_relay.h"
#include "proxy/protocol_proxy.h"
#include "testlib/catalog_rules.h"
#include "testlib/settings_store.h"

namespace vv::proxy {
namespace {

using helper::testing::RawClient;

// About `mib` MiB of a Codex session's history: long texts and tool outputs,
// or as many bytes in small items (whose tree costs several times their text).
std::string session_body(std::size_t mib, bool small) {
    std::string out = R"({"model":"gpt-5","stream":true,"input":[)";
    const std::string output(16 * 1024, 'o');
    for (std::size_t i = 0; out.size() < (mib << 20); ++i) {
        if (i > 0) out += ',';
        if (small)
            out += fmt::format(R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"item {}"}}]}})", i);
        else
            out += fmt::format(R"({{"type":"function_call_output","call_id":"c{}","output":"{}"}})", i, output);
    }
    return out + "]}";
}

// The settings of one relay profile that speaks this protocol.
Json relay_settings(const std::string& base, const char* protocol) {
    return {{"relayProfiles", Json::array({Json{{"id", "r1"},
                                                {"name", "Relay"},
                                                {"upstreamBaseUrl", base},
                                                {"apiKey", "sk-relay"},
                                                {"protocol", protocol},
                                                {"relayMode", "pureApi"},
                                                {"configContents", fmt::format("model_provider = \"r1\"\n[model_providers.r1]\nbase_url = \"{}\"\n", base)}}})},
            {"activeRelayId", "r1"},
            {"relayProfilesEnabled", true},
            {"activeSelection", Json{{"kind", "relay"}, {"profileId", "r1"}}}};
}

TEST(RequestMemory, OneRequestCostsAtMostThreeTimesItsBody) {
    testlib::ScopedHome home;
    // A short completed stream, in the protocol of the path it was sent to.
    testlib::DiscardingRelay relay([](std::string_view head) -> std::string {
        const bool chat = head.starts_with("POST /v1/chat/completions ");
        return chat ? "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
                      "data: [DONE]\n\n"
                    : "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\","
                      "\"status\":\"completed\",\"output\":[]}}\n\n";
    });
    const std::string base = fmt::format("http://127.0.0.1:{}/v1", relay.port());
    // The helper with the real forwarding, on the runtime the program runs.
    async::Runtime rt;
    auto started = rt.block_on_for_tests([&rt, &home]() -> async::Task<Result<std::shared_ptr<helper::HelperServer>>> {
        ProtocolProxyOptions options;
        options.settings_path = home.data_dir() / "settings.json";
        helper::HelperContext ctx;
        ctx.services.proxy =
            std::make_shared<ProtocolProxy>(testlib::relay_rules_store(), testlib::catalog_rules_shared(),
                                            std::make_shared<ForwardingState>(std::make_shared<service::ApiClients>()),
                                            options);
        helper::ServeOptions opts;
        opts.port = 0;
        opts.executor = rt.executor();
        auto starting = helper::helper_server_start(testlib::with_absent_services(ctx), opts);
        co_return co_await std::move(starting);
    }());
    ASSERT_TRUE(started) << started.error().chain_text();
    std::shared_ptr<helper::HelperServer> server = *started;
    const std::uint16_t port = server->port();
    auto request_of = [port](const std::string& body) {
        return "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    for (const char* protocol : {"responses", "chatCompletions"}) {
        const bool chat = std::string_view(protocol) == "chatCompletions";
        testlib::write_text(home.data_dir() / "settings.json", relay_settings(base, protocol).dump());
        // A first small request loads what every request shares (settings, clients, threads).
        {
            RawClient warm(port);
            ASSERT_TRUE(warm.send(request_of(R"({"model":"gpt-5","stream":true,"input":"hi"})")));
            const std::string answer = warm.read_all();
            ASSERT_NE(answer.find("response.completed"), std::string::npos) << protocol << ": " << answer;
        }

        for (bool small : {false, true}) {
            const std::string body = session_body(8, small);
            const std::string request = request_of(body);
            // What the relay must receive: the body, or its translation.
            const std::size_t sent = chat ? responses_to_chat_request(Json::parse(body))->dump().size() : body.size();
            RawClient client(port);
            const long long before = g_live.load();
            g_peak = before;
            ASSERT_TRUE(client.send(request));
            // A guard against a hang only: the translation of a large body
            // under the sanitizers on a loaded machine can take tens of seconds.
            const std::string answer = client.read_all(std::chrono::seconds(240));
            const long long growth = g_peak.load() - before;
            EXPECT_NE(answer.find("response.completed"), std::string::npos) << helper::testing::status_line(answer);
            EXPECT_EQ(relay.last_body(), sent) << protocol << ": the relay got the body whole";
            EXPECT_LE(growth, 3 * static_cast<long long>(body.size()))
                << protocol << ", " << (small ? "small items" : "long outputs") << ": the heap grew by "
                << growth / (1 << 20) << " MiB for a " << body.size() / (1 << 20) << " MiB body";
        }
    }
    server->stop();
    rt.block_on_for_tests([server]() -> async::Task<int> {
        co_await server->stopped();
        co_return 0;
    }());
}

}  // namespace
}  // namespace vv::proxy
