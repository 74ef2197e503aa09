// The settings as /backend/status sees them, with and without a client profile.
#include <gtest/gtest.h>

#include "helper/settings_view.h"
#include "testlib/fixtures.h"
#include "testlib/settings_store.h"

namespace vv::helper {
namespace {

constexpr const char* kSettings = R"({
  "relayProfilesEnabled": true,
  "activeRelayId": "r1",
  "activeSelection": {"kind": "relay", "profileId": "r1"},
  "relayProfiles": [{"id": "r1", "name": " Relay One ", "protocol": "chatCompletions",
                     "upstreamBaseUrl": "https://relay.example/v1", "baseUrl": "https://relay.example/v1"}],
  "codexClientProfiles": [{"appPath": "/opt/Codex", "codexHome": "/tmp/codex-a", "userDataPath": "/tmp/ud",
                           "debugPort": 9230, "helperPort": 57322, "activeSelection": {"kind": "officialLive"}}]
})";

TEST(SettingsStatusSourceTest, RelaySelectionNeedsTheHelper) {
    testlib::ScopedHome home;
    testlib::write_text(home.data_dir() / "settings.json", kSettings);
    SettingsStatusSource source(testlib::relay_rules_store(),
                                [](const settings::BackendSettings&, const std::filesystem::path&) {
                                    return std::optional<std::string>("上游 Key 不能为空");
                                });
    auto in = source.inputs(std::nullopt);
    EXPECT_TRUE(in.helper_needed);
    EXPECT_EQ(in.provider, "Relay One");
    EXPECT_EQ(in.upstream_problem, "上游 Key 不能为空");
    auto status = local_service_status_compute(in, {{57321, true}});
    EXPECT_EQ(status.state, LocalServiceState::ConfigIncomplete);
    EXPECT_EQ(status.failureKind, HelperFailureKind::MissingApiKey);
}

TEST(SettingsStatusSourceTest, ClientProfileSelectionDecides) {
    testlib::ScopedHome home;
    testlib::write_text(home.data_dir() / "settings.json", kSettings);
    bool checked = false;
    SettingsStatusSource source(testlib::relay_rules_store(),
                                [&](const settings::BackendSettings&, const std::filesystem::path&) {
                                    checked = true;
                                    return std::optional<std::string>();
                                });
    // The stored profile for the same app (written differently) is official: no helper needed.
    ClientPaths paths;
    paths.app_path = "/opt/codex/";
    paths.codex_home = home.path() / "codex-a";
    testlib::write_text(paths.codex_home / "tmp" / "launch-status.json",
                        R"({"status":"failed","message":" boom ","started_at_ms":1})");
    auto in = source.inputs(paths);
    EXPECT_FALSE(in.helper_needed);
    EXPECT_FALSE(checked);
    EXPECT_EQ(in.launch_failure, " boom ");
    // Another app: the profile's own selection (a relay) applies.
    paths.app_path = "/opt/Other";
    paths.active_selection = Json{{"kind", "relay"}, {"profileId", "r1"}};
    in = source.inputs(paths);
    EXPECT_TRUE(in.helper_needed);
    EXPECT_TRUE(checked);
}

TEST(SettingsStatusSourceTest, UnreadableSettingsGiveTheDefaults) {
    testlib::ScopedHome home;
    testlib::write_text(home.data_dir() / "settings.json", "not json");
    const auto store = testlib::relay_rules_store();
    auto s = settings_for_client(*store, std::nullopt);
    EXPECT_EQ(s.activeRelayId, settings::settings_default().activeRelayId);
    SettingsStatusSource source(store);
    auto defaults = settings::settings_default();
    EXPECT_EQ(source.inputs(std::nullopt).helper_needed, store->active_relay_ready(defaults));
}

}  // namespace
}  // namespace vv::helper
