// The real areas behind start-up's ports, reached the way start-up reaches
// them: through the program's own ports (app_ports()).
#include <gtest/gtest.h>

#include "app/ports.h"
#include "settings/settings.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

using testlib::read_text;
using testlib::ScopedHome;

settings::BackendSettings relay_settings() {
    auto s = settings::backend_settings_deserialize(Json::parse(R"({
        "vandrelOnboardingCompleted": true,
        "relayProfiles": [{
            "id": "alpha", "name": "Relay alpha", "relayMode": "mixedApi", "officialMixApiKey": true,
            "protocol": "responses", "upstreamBaseUrl": "http://127.0.0.1:9/v1",
            "configContents": "model_provider = \"alpha\"\n\n[model_providers.alpha]\nbase_url = \"http://127.0.0.1:9/v1\"\n",
            "authContents": "{\"OPENAI_API_KEY\": \"sk-alpha-key-123456\"}"
        }],
        "activeRelayId": "alpha",
        "relayProfilesEnabled": true,
        "activeSelection": {"kind": "relay", "profileId": "alpha"}
    })"));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().chain_text());
    return s ? *s : settings::settings_default();
}

class WiringTest : public ::testing::Test {
protected:
    Ports ports_ = app_ports();
};

TEST_F(WiringTest, ConfigPortWritesTheRelaySelectionIntoTheCodexHome) {
    ScopedHome home;
    auto s = relay_settings();
    auto applied = ports_.config->apply_selection(s, 57321, std::nullopt);
    ASSERT_TRUE(applied.has_value()) << applied.error().chain_text();
    std::string config = read_text(home.path() / ".codex" / "config.toml");
    EXPECT_NE(config.find("model_provider = \"alpha\""), std::string::npos) << config;
    EXPECT_NE(config.find("[model_providers.alpha]"), std::string::npos) << config;
}

TEST_F(WiringTest, ConfigPortServesTheClientProfileHome) {
    ScopedHome home;
    settings::CodexClientProfile profile;
    profile.appPath = (home.path() / "app").string();
    profile.codexHome = (home.path() / "instance-home").string();
    profile.userDataPath = (home.path() / "electron").string();
    profile.activeSelection = settings::ActiveSelection::relay("alpha");
    auto applied = ports_.config->apply_selection(relay_settings(), 57321, profile);
    ASSERT_TRUE(applied.has_value()) << applied.error().chain_text();
    EXPECT_NE(read_text(home.path() / "instance-home" / "config.toml").find("[model_providers.alpha]"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".codex" / "config.toml"));
}

// The settings store applies the relay's rules the ports put in: the maker's
// relay in direct mode needs the helper only while the saved API route is not
// the direct one (an unknown route counts as not direct).
TEST_F(WiringTest, MakersDirectRelayFollowsTheSavedApiRoute) {
    ScopedHome home;
    auto s = relay_settings();
    settings::RelayProfile& p = s.relayProfiles[0];
    p.name = "Vandrel API";
    p.directMode = true;
    p.relayMode = settings::RelayMode::PureApi;
    EXPECT_FALSE(ports_.settings_store->active_relay_ready(s));
    testlib::write_text(home.data_dir() / "api-route.json", R"({"routeId": "no-such-route"})");
    EXPECT_TRUE(ports_.settings_store->active_relay_ready(s));
    testlib::write_text(home.data_dir() / "api-route.json", R"({"routeId": "default"})");
    EXPECT_FALSE(ports_.settings_store->active_relay_ready(s));
}

// The ports' settings store shapes what it loads with the relay's rules, and
// writes that shape back: the maker's relay gets its fixed setup and comes first.
TEST_F(WiringTest, SettingsStoreGivesTheMakersRelayItsFixedSetup) {
    ScopedHome home;
    const std::filesystem::path path = home.data_dir() / "settings.json";
    testlib::write_text(path, R"({"relayProfiles": [
        {"id": "own", "name": "Mine", "relayMode": "mixedApi", "userAgent": "ua/own"},
        {"id": "maker", "name": "Vandrel API", "relayMode": "mixedApi", "protocol": "chatCompletions",
         "userAgent": "ua/1", "testModel": "gpt-5"}],
        "activeRelayId": "maker"})");
    auto loaded = ports_.settings_store->load(path);
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    const settings::RelayProfile& maker = loaded->relayProfiles.front();
    EXPECT_EQ(maker.id, "maker");
    EXPECT_EQ(maker.relayMode, settings::RelayMode::PureApi);
    EXPECT_EQ(maker.protocol, settings::RelayProtocol::Responses);
    EXPECT_EQ(maker.userAgent, "");
    EXPECT_EQ(maker.testModel, "");
    EXPECT_EQ(loaded->relayProfiles.back().userAgent, "ua/own");
    ASSERT_TRUE(ports_.settings_store->save(path, *loaded));
    const Json written = Json::parse(read_text(path));
    EXPECT_EQ(written["relayProfiles"][0]["id"], "maker");
    EXPECT_EQ(written["relayProfiles"][0]["relayMode"], "pureApi");
    EXPECT_FALSE(written["relayProfiles"][0].contains("userAgent"));  // an empty one is not written
    EXPECT_EQ(written["relayProfiles"][1]["userAgent"], "ua/own");
}

// A pure-API profile whose auth text is blank leaves the live login alone:
// auth.json stays byte for byte what it was.
TEST_F(WiringTest, PureApiSwitchWithBlankAuthKeepsTheLiveLogin) {
    ScopedHome home;
    const std::string login = "{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\"access_token\": \"at\"}\n}\n";
    testlib::write_text(home.path() / ".codex" / "auth.json", login);
    auto s = relay_settings();
    s.relayProfiles[0].relayMode = settings::RelayMode::PureApi;
    s.relayProfiles[0].authContents = "  \n";
    auto applied = ports_.config->apply_selection(s, 57321, std::nullopt);
    ASSERT_TRUE(applied.has_value()) << applied.error().chain_text();
    EXPECT_NE(read_text(home.path() / ".codex" / "config.toml").find("[model_providers.alpha]"), std::string::npos);
    EXPECT_EQ(read_text(home.path() / ".codex" / "auth.json"), login);
}

}  // namespace
}  // namespace vv::app
