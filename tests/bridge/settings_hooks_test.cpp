// The settings hooks over a settings file of the test's own: the client
// profile's selection, what a page patch may not change, and secrets that
// never reach the page in the clear.
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "bridge/settings_hooks.h"
#include "bridge/settings_secrets.h"
#include "platform/fs.h"
#include "testlib/fixtures.h"
#include "testlib/settings_store.h"

namespace vv::bridge {
namespace {

class SettingsHooksTest : public ::testing::Test {
protected:
    SettingsHooksTest() {
        base_ = settings::settings_default();
        settings::RelayProfile other = base_.relayProfiles[0];
        other.id = "r2";
        other.name = "Other";
        other.upstreamBaseUrl = "https://relay.example/v1";
        base_.relayProfiles.push_back(other);
        settings::CodexClientProfile p;
        p.appPath = "/Apps/Codex B";
        p.codexHome = "/h/b";
        p.activeSelection = settings::ActiveSelection::official_live();
        base_.codexClientProfiles.push_back(p);
        settings::settings_set_active_selection(base_, settings::ActiveSelection::relay("default"));
        save(base_);
    }
    void save(const settings::BackendSettings& s) { ASSERT_TRUE(store_->save(path_, s)); }
    settings::BackendSettings stored() { return *store_->load(path_); }
    CoreSettingsHooks global() { return CoreSettingsHooks(store_, path_, std::nullopt, std::nullopt); }
    CoreSettingsHooks profile() {
        return CoreSettingsHooks(store_, path_, std::nullopt, std::string("/apps/codex b/"));
    }

    testlib::ScopedHome home_;
    fs::path path_ = home_.path() / "settings.json";
    std::shared_ptr<const settings::Store> store_ = testlib::relay_rules_store();
    settings::BackendSettings base_;
};

TEST_F(SettingsHooksTest, WithoutAProfileThePatchChangesTheGlobalSelection) {
    auto r = global().write(Json{{"activeRelayId", "r2"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(stored().activeRelayId, "r2");
}

TEST_F(SettingsHooksTest, WithAProfileTheSelectionGoesToTheProfileOnly) {
    // The app path matches after normalisation (case, trailing "/").
    auto seen = profile().read();
    ASSERT_TRUE(seen);
    EXPECT_EQ(settings::settings_effective_selection(*seen), settings::ActiveSelection::official_live());
    EXPECT_EQ(seen->activeRelayId, "");

    auto r = profile().write(Json{{"activeRelayId", "r2"}, {"relayProfilesEnabled", true}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->activeRelayId, "r2");
    auto s = stored();
    EXPECT_EQ(s.activeRelayId, "default");
    EXPECT_EQ(s.activeSelection, settings::ActiveSelection::relay("default"));
    EXPECT_EQ(s.codexClientProfiles[0].activeSelection, settings::ActiveSelection::relay("r2"));

    auto mixed = profile().write(Json{{"activeSelection", {{"kind", "officialLive"}}}, {"providerSyncEnabled", false}});
    ASSERT_TRUE(mixed) << mixed.error().message();
    EXPECT_EQ(mixed->activeRelayId, "");
    s = stored();
    EXPECT_FALSE(s.providerSyncEnabled);
    EXPECT_EQ(s.activeSelection, settings::ActiveSelection::relay("default"));
    EXPECT_EQ(s.codexClientProfiles[0].activeSelection, settings::ActiveSelection::official_live());
}

TEST_F(SettingsHooksTest, RefusedProfilePatchesWriteNothing) {
    std::string before = testlib::read_text(path_);
    auto typed = profile().write(Json{{"activeRelayId", 5}, {"providerSyncEnabled", false}});
    ASSERT_FALSE(typed);
    EXPECT_EQ(testlib::read_text(path_), before);
    // The page shows this one text: what was refused in Chinese, and why.
    const std::string lead = "设置未保存：Codex 客户端 Profile 的选择无效：";
    EXPECT_TRUE(typed.error().message().starts_with(lead) && typed.error().message().size() > lead.size())
        << typed.error().message();

    auto s = base_;
    s.codexClientProfiles.clear();
    save(s);
    before = testlib::read_text(path_);
    const std::pair<Json, const char*> cases[] = {
        {Json{{"activeRelayId", "r2"}, {"providerSyncEnabled", false}}, kProfileMissingOnRead},
        {Json{{"providerSyncEnabled", false}}, kProfileMissingOnRead},
    };
    for (const auto& [patch, message] : cases) {
        auto r = profile().write(patch);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
        EXPECT_EQ(testlib::read_text(path_), before) << patch.dump();
    }
    EXPECT_EQ(profile().read().error().message(), kProfileMissingOnRead);
}

TEST_F(SettingsHooksTest, TheAppPathMustNameACodexProgramAndTheServiceAddressMustBeSafe) {
    fs::create_directories(home_.path() / "app");
    testlib::write_text(home_.path() / "app" / "Codex.exe", "x");
    testlib::write_text(home_.path() / "app" / "evil.sh", "x");
    fs::create_directories(home_.path() / "dir" / "codex.exe");
    const std::pair<Json, bool> cases[] = {
        {Json{{"codexAppPath", (home_.path() / "app" / "Codex.exe").string()}}, true},
        {Json{{"codexAppPath", ""}}, true},
        {Json{{"codexAppPath", (home_.path() / "app" / "evil.sh").string()}}, false},
        {Json{{"codexAppPath", (home_.path() / "app" / "codex-launcher").string()}}, false},  // missing
        {Json{{"codexAppPath", (home_.path() / "dir" / "codex.exe").string()}}, false},      // a folder
        {Json{{"consoleServiceBaseUrl", "https://console.example"}}, true},
        {Json{{"consoleServiceBaseUrl", "http://127.0.0.1:8080"}}, true},
        {Json{{"consoleServiceBaseUrl", "http://console.example"}}, false},
        {Json{{"consoleServiceBaseUrl", "ftp://console.example"}}, false},
        {Json{{"consoleServiceBaseUrl", ""}}, true},
    };
    for (const auto& [patch, accepted] : cases) {
        std::string before = testlib::read_text(path_);
        auto r = global().write(patch);
        EXPECT_EQ(bool(r), accepted) << patch.dump();
        if (!accepted) {
            EXPECT_EQ(testlib::read_text(path_), before) << patch.dump();
            EXPECT_TRUE(r.error().message().starts_with("设置未保存")) << r.error().message();
        }
    }
}

TEST_F(SettingsHooksTest, AMaskSentBackKeepsTheStoredSecretAndANewValueReplacesIt) {
    auto s = base_;
    s.relayApiKey = "sk-legacy-abcdefghij";
    s.relayProfiles[1].configContents =
        "model_provider = \"r2\"\n[model_providers.r2]\nbase_url = \"https://relay.example/v1\"\n"
        "experimental_bearer_token = \"tok-0123456789abcdef\"\n"
        "http_headers = { Authorization = \"Bearer hdr-secret-value-1\" }\n";
    s.relayProfiles[1].authContents = "{\n  \"OPENAI_API_KEY\": \"sk-auth-zyxwvutsrq\"\n}";
    save(s);
    const auto kept = stored();  // as the store normalised it
    auto page = settings::backend_settings_serialize(kept);
    ASSERT_TRUE(page);
    settings_mask_secrets(*page);
    std::string shown = page->dump();
    for (const char* secret : {"sk-legacy-abcdefghij", "hdr-secret-value-1", "sk-auth-zyxwvutsrq"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;

    // The page saves what it was shown: every secret stays.
    Json patch{{"relayApiKey", (*page)["relayApiKey"]}, {"relayProfiles", (*page)["relayProfiles"]}};
    auto r = global().write(patch);
    ASSERT_TRUE(r) << r.error().message();
    auto after = stored();
    EXPECT_EQ(after.relayApiKey, "sk-legacy-abcdefghij");
    EXPECT_EQ(after.relayProfiles[1].configContents, kept.relayProfiles[1].configContents);
    EXPECT_EQ(after.relayProfiles[1].authContents, kept.relayProfiles[1].authContents);
    EXPECT_NE(kept.relayProfiles[1].configContents.find("hdr-secret-value-1"), std::string::npos);

    ASSERT_TRUE(global().write(Json{{"relayApiKey", "sk-new-key-000000000"}}));
    EXPECT_EQ(stored().relayApiKey, "sk-new-key-000000000");
}

// The screen copies a profile whole, masks included, under a new id: the
// copy gets the key its mask stands for; a mask that stands for no stored key
// (typed over, or the stored key gone) refuses the patch and keeps the file.
TEST_F(SettingsHooksTest, AMaskUnderANewProfileIdIsTheKeyItMasksOrRefused) {
    auto s = base_;
    s.relayProfiles[1].authContents = "{\n  \"OPENAI_API_KEY\": \"sk-alpha-key-123456\"\n}";
    save(s);
    auto page = settings::backend_settings_serialize(stored());
    ASSERT_TRUE(page);
    settings_mask_secrets(*page);
    Json copy = (*page)["relayProfiles"][1];
    copy["id"] = "r2-copy";
    Json profiles = (*page)["relayProfiles"];
    profiles.push_back(copy);

    auto r = global().write(Json{{"relayProfiles", profiles}});
    ASSERT_TRUE(r) << r.error().message();
    auto after = stored();
    ASSERT_EQ(after.relayProfiles.size(), 3u);
    EXPECT_EQ(after.relayProfiles[2].id, "r2-copy");
    EXPECT_EQ(after.relayProfiles[2].authContents, after.relayProfiles[1].authContents);
    EXPECT_NE(after.relayProfiles[2].authContents.find("sk-alpha-key-123456"), std::string::npos);

    const std::string before = testlib::read_text(path_);
    struct Case {
        const char* member;
        std::string value;
    };
    for (const Case& c : {Case{"authContents", "{\"OPENAI_API_KEY\": \"sk-zzz\u2022\u2022\u2022\u20229999\"}"},
                          Case{"apiKey", "sk-typed\u2022over"},
                          Case{"configContents", "model_provider = \"x\"\n[model_providers.x]\n"
                                                 "experimental_bearer_token = \"sk-alp\u2022\u2022\u2022\u2022000\"\n"}}) {
        Json bad = profiles;
        bad[2][c.member] = c.value;
        auto refused = global().write(Json{{"relayProfiles", bad}});
        ASSERT_FALSE(refused) << c.member;
        EXPECT_EQ(refused.error().message(), "设置未保存：r2-copy 的 Key 仍是遮盖值") << c.member;
        EXPECT_EQ(testlib::read_text(path_), before) << c.member;
    }
}

TEST(SettingsSecrets, FindsTheCredentialsOfConfigurationAndAuthTexts) {
    EXPECT_EQ(config_text_secrets("experimental_bearer_token = \"a1\"\napi_key='b2'\n\"token\" = \"c3\"\n"
                                  "base_url = \"https://x\"\nmy_api_key_hint = \"no\"\n"),
              (std::vector<std::string>{"a1", "b2", "c3"}));
    EXPECT_EQ(config_text_secrets("[model_providers.x.http_headers]\nAuthorization = \"Bearer zz9\"\n"),
              std::vector<std::string>{"zz9"});
    EXPECT_EQ(auth_text_secrets(R"({"OPENAI_API_KEY":"k1","tokens":{"access_token":"k2","account_id":"a"}})"),
              (std::vector<std::string>{"k1", "k2"}));
    EXPECT_TRUE(auth_text_secrets("not json").empty());
}

}  // namespace
}  // namespace vv::bridge
