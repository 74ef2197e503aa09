// The page bridge as the program wires it: a page session made by the
// factory start-up hands the injection, through the bridge's dispatcher, to
// the application's hooks and back into the page.
#include <gtest/gtest.h>

#include "app/bridge_hooks.h"
#include "app/ports.h"
#include "app/router.h"
#include "app/wire_devtools.h"
#include "app/state.h"
#include "async/runtime.h"
#include "bridge/fakes.h"
#include "bridge/router.h"
#include "service/network_quality.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

class BridgeWiringTest : public ::testing::Test {
protected:
    Ports ports_ = app_ports();

    Json call(const BridgeRouter& router, std::string path, Json payload) {
        auto handler = bridge::bridge_request_handler(router);
        auto r = rt_.block_on_for_tests(handler(std::move(path), std::move(payload)));
        EXPECT_TRUE(r);
        return r ? *r : Json();
    }

    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
};

TEST_F(BridgeWiringTest, TheProgramsBridgeReachesTheHooks) {
    LauncherState state = launcher_state_new(ports_, std::nullopt);
    auto router = app_bridge_router(9333, state.bridge_hooks, state.thread_hooks, "/apps/A");
    Json status = call(router, "/backend/status", Json::object());
    EXPECT_EQ(status["status"], "ok");
    EXPECT_EQ(status["version"], "2.1.19");
    EXPECT_TRUE(status.contains("localService"));

    Json s = call(router, "/settings/get", Json::object());
    EXPECT_TRUE(s.contains("relayProfiles"));
    EXPECT_EQ(s["codexAppVersion"], "");

    // The first start's settings select the vendor's relay; without a vendor
    // login the channel catalog the program composes refuses to load.
    Json options = call(router, "/channel-picker/options", Json::object());
    EXPECT_EQ(options["status"], "failed");
    EXPECT_EQ(options["message"], "请登录 Vandrel 后获取渠道目录") << options.dump();
    EXPECT_EQ(call(router, "/nope", Json::object())["message"], "Unknown bridge path");
    // A delete in a home without a Codex database says so.
    Json deleted = call(router, "/delete", Json{{"session_id", "s1"}});
    EXPECT_EQ(deleted["status"], "failed");
    EXPECT_TRUE(deleted["message"].get<std::string>().starts_with("Database not found")) << deleted.dump();
}

// The attempts and samples the page reads are those of its own ports: a
// second set of ports in the same process has none of them.
TEST_F(BridgeWiringTest, ThePagesStatisticsAreThoseOfItsOwnPorts) {
    Ports other = app_ports();
    ports_.composer_stats->network_quality()->store("hk", "https://api-a.test", 42, true, std::nullopt);
    service::ComposerRequestContext scope;
    scope.session_id = "s1";
    auto attempt = service::composer_attempt_begin(ports_.composer_stats.share(), "m", "/v1/responses", &scope);
    service::composer_attempt_finish(std::move(attempt), "200 OK", std::nullopt);

    LauncherState state = launcher_state_new(ports_, std::nullopt);
    auto router = app_bridge_router(9333, state.bridge_hooks, state.thread_hooks, "/apps/A");
    LauncherState other_state = launcher_state_new(other, std::nullopt);
    auto other_router = app_bridge_router(9333, other_state.bridge_hooks, other_state.thread_hooks, "/apps/A");

    Json samples = call(router, "/network-quality/snapshot", Json::object());
    ASSERT_EQ(samples["routes"].size(), 1u) << samples.dump();
    EXPECT_EQ(samples["routes"][0]["routeId"], "hk");
    EXPECT_EQ(call(other_router, "/network-quality/snapshot", Json::object())["routes"].size(), 0u);

    // With the composer monitor off, a session's statistics start no probe.
    ASSERT_EQ(call(router, "/settings/set", Json{{"codexAppComposerMonitor", false}})["codexAppComposerMonitor"], false);
    Json stats = call(router, "/composer-stats", Json{{"session_id", "s1"}});
    ASSERT_EQ(stats["attempts"].size(), 1u) << stats.dump();
    EXPECT_EQ(stats["attempts"][0]["status"], "200 OK");
    EXPECT_EQ(call(other_router, "/composer-stats", Json{{"session_id", "s1"}})["attempts"].size(), 0u);
}

TEST_F(BridgeWiringTest, APageSessionFromTheFactoryAnswersInThePage) {
    LauncherState state = launcher_state_new(ports_, std::nullopt);
    auto factory = bridge_session_factory_for(app_bridge_router(9333, state.bridge_hooks, state.thread_hooks, "/a"));
    auto session = factory(devtools::PageInfo{});
    auto page = std::make_shared<bridge::testing::RecordingPage>();
    devtools::BindingCall c{R"({"id":"1","path":"/backend/status","payload":{}})", 1, "app://-"};
    ASSERT_TRUE(rt_.block_on_for_tests(session->on_binding_call(c, page)));
    rt_.block_on_for_tests(session->settle(std::chrono::seconds(30)));  // returns once the call is answered
    ASSERT_EQ(page->expressions().size(), 1u);
    EXPECT_TRUE(page->expressions()[0].starts_with(R"(window.__codexSessionDeleteResolve("1", {"status":"ok","message":"后端已连接")"))
        << page->expressions()[0];
}

}  // namespace
}  // namespace vv::app
