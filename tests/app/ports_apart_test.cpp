// Two sets of ports built by app_ports() in one process share nothing of what
// the forwarding keeps: a request through one helper moves that helper's
// aggregate rotation only, and a route client made for one transport is kept
// by that set of ports only.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/ports.h"
#include "app/state.h"
#include "async/runtime.h"
#include "common/crypto.h"
#include "common/json.h"
#include "http/client.h"
#include "launcher/host_process.h"
#include "proxy/fake_relay.h"
#include "service/transport_fixture.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

using proxy::testing::Conn;
using proxy::testing::FakeRelay;
using proxy::testing::SeenRequest;

// A Responses relay whose whole answer names it.
FakeRelay::Script answering_as(std::string name) {
    return [name](Conn& c, const SeenRequest&) {
        c.answer(200, "application/json",
                 fmt::format(R"({{"id":"resp_{}","object":"response","status":"completed","output":[]}})", name));
    };
}

Json relay_profile(const std::string& id, const FakeRelay& relay) {
    const std::string base = relay.base_url("/v1");
    return Json{{"id", id},
                {"name", id},
                {"upstreamBaseUrl", base},
                {"apiKey", "sk-" + id + "-12345678"},
                {"protocol", "responses"},
                {"relayMode", "pureApi"},
                {"configContents",
                 fmt::format("model_provider = \"{0}\"\n[model_providers.{0}]\nbase_url = \"{1}\"\n", id, base)}};
}

// One helper of one set of ports, serving on a port the system chose.
struct RunningHelper {
    explicit RunningHelper(async::Runtime& rt) : rt(rt) {}
    ~RunningHelper() {
        if (state) rt.block_on_for_tests(launcher::supervised_task_slot_stop(&state->core->process->helper_server_task));
    }
    Status start() {
        state = launcher_state_new(ports, std::nullopt);
        Status started = rt.block_on_for_tests(ports.helper->helper_only_bind_and_serve(*state, 0));
        port = state->core->helper_listen_port->load();
        return started;
    }
    // The id of the answer the client got for one Responses request.
    std::string ask() const {
        auto client = http::Client::build(http::ClientConfig());
        if (!client) return "no client";
        http::Request req("POST", fmt::format("http://127.0.0.1:{}/v1/responses", port));
        req.set_header("Content-Type", "application/json");
        req.body = R"({"model":"gpt-5","input":"hi"})";
        auto ex = client->send(std::move(req));
        auto head = http::wait_head(ex, std::chrono::seconds(20));
        if (!head) return "no answer: " + head.error().error.message();
        auto body = http::wait_body_for_tests(ex, 1 << 20, std::chrono::seconds(20));
        if (!body) return "no body: " + body.error().error.message();
        return json::parse_or_null(*body).value("id", "status " + std::to_string(head->status) + ": " + *body);
    }

    async::Runtime& rt;
    Ports ports = app_ports();
    std::uint16_t port = 0;
    std::optional<LauncherState> state;
};

class PortsApart : public ::testing::Test {
protected:
    void SetUp() override {
        // OpenSSL keeps what its first use sets up with the thread that made it.
        (void)crypto::uuid_v4();
    }
    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
};

TEST_F(PortsApart, EachHelperRotatesItsOwnAggregate) {
    FakeRelay a(answering_as("A"));
    FakeRelay b(answering_as("B"));
    Json pool_entry = Json{{"id", "pool"}, {"name", "Pool"}, {"relayMode", "aggregate"}};
    Json settings = Json{
        {"relayProfiles", Json::array({pool_entry, relay_profile("A", a), relay_profile("B", b)})},
        {"aggregateRelayProfiles",
         Json::array({Json{{"id", "pool"},
                           {"name", "Pool"},
                           {"strategy", "requestRoundRobin"},
                           {"members", Json::array({Json{{"relayId", "A"}, {"weight", 1}},
                                                    Json{{"relayId", "B"}, {"weight", 1}}})}}})},
        {"activeRelayId", "pool"},
        {"relayProfilesEnabled", true},
        {"activeSelection", Json{{"kind", "relay"}, {"profileId", "pool"}}}};
    testlib::write_text(home_.data_dir() / "settings.json", settings.dump(2));

    RunningHelper first(rt_);
    RunningHelper second(rt_);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    // Each request moves the rotation of the helper it went through, and only that one.
    EXPECT_EQ(first.ask(), "resp_A");
    EXPECT_EQ(first.ask(), "resp_B");
    EXPECT_EQ(second.ask(), "resp_A");
    EXPECT_EQ(first.ask(), "resp_A");
    EXPECT_EQ(second.ask(), "resp_B");
    EXPECT_EQ(a.requests().size() + b.requests().size(), 5u);
}

TEST_F(PortsApart, EachKeepsItsOwnRouteClients) {
    testlib::transport_peers();
    testlib::write_text(home_.data_dir() / "api-route.json", R"({"routeId":"hk"})");
    Ports first = app_ports();
    Ports second = app_ports();
    ASSERT_NE(first.api_clients.share(), second.api_clients.share());
    auto answer = rt_.block_on_for_tests(
        first.transport->get("Agent/1", "https://api-a.test/echo", {}, std::chrono::seconds(20)));
    ASSERT_TRUE(answer) << answer.error().chain_text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(json::parse_or_null(answer->body)["headers"]["user-agent"], "Agent/1");
    EXPECT_EQ(first.api_clients->size(), 1u);
    EXPECT_EQ(second.api_clients->size(), 0u);
}

}  // namespace
}  // namespace vv::app
