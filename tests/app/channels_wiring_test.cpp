// The channel picker as the shipped program reaches it: the program's ports, the
// launcher state's bridge hooks (the page's /channel-picker paths) against the
// loopback vendor.
#include <gtest/gtest.h>

#include "app/bridge_hooks.h"
#include "app/ports.h"
#include "app/state.h"
#include "async/runtime.h"
#include "channels/vendor_fixture.h"

namespace vv::app {
namespace {

using channels::testing::FakeVendor;
using channels::testing::OJson;
using channels::testing::VendorHome;

TEST(ChannelsWiring, PickerAndMonitorThroughTheBridgeHooks) {
    FakeVendor vendor;
    VendorHome home(vendor);
    OJson s = home.base_settings();
    s["relayProfiles"][0]["hiddenModels"] = "claude-fake";
    s["codexClientProfiles"] = OJson::array(
        {{{"appPath", "/apps/codex"}, {"codexHome", home.codex_home().string()}, {"userDataPath", "/tmp/ud"},
          {"debugPort", 9333}, {"helperPort", 57400}, {"activeSelection", {{"kind", "relay"}, {"profileId", "vandrel"}}}}});
    home.settings(s);
    Ports ports = app_ports();
    async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    settings::CodexClientProfile profile;
    profile.appPath = "/apps/codex";
    profile.codexHome = home.codex_home();
    LauncherState state = launcher_state_new(ports, profile);

    auto options = rt.block_on_for_tests(state.bridge_hooks->channel_options());
    ASSERT_TRUE(options) << "[" << options.error().chain_text() << "]";
    EXPECT_EQ((*options)["status"], "ok");
    EXPECT_EQ((*options)["items"].size(), 2u);  // claude-fake hidden
    auto refreshed = rt.block_on_for_tests(state.bridge_hooks->refresh_channel_options());
    ASSERT_TRUE(refreshed);
    EXPECT_EQ((*refreshed)["refreshed"], true);

    auto five = rt.block_on_for_tests(state.bridge_hooks->channel_stats_5min());
    ASSERT_TRUE(five) << five.error().chain_text();
    EXPECT_EQ((*five)["items"].size(), 1u);
    auto thirty = rt.block_on_for_tests(state.bridge_hooks->refresh_channel_stats(30));
    ASSERT_TRUE(thirty) << thirty.error().chain_text();
    EXPECT_EQ((*thirty)["cache_refreshed"], true);
    auto bad = rt.block_on_for_tests(state.bridge_hooks->refresh_channel_stats(15));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "监控时间范围只能是 5 或 30 分钟");

    // A client profile the settings no longer know is refused, not served the global selection.
    settings::CodexClientProfile gone = profile;
    gone.appPath = "/apps/elsewhere";
    LauncherState other = launcher_state_new(ports, gone);
    auto refused = rt.block_on_for_tests(other.bridge_hooks->channel_options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "目标 Codex 客户端 Profile 不存在，拒绝使用全局选择");
}

}  // namespace
}  // namespace vv::app
