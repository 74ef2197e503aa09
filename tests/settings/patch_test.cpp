// The partial settings change from the Codex page.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "common/json_reader.h"
#include "platform/file_lock.h"
#include "settings/settings.h"
#include "toml/config_text.h"
#include "testlib/fixtures.h"
#include "testlib/settings_store.h"

using namespace vv;
using namespace vv::settings;
using testlib::read_text;
using testlib::write_text;

namespace {

Json P(std::string_view text) { return *json::parse(text); }

std::vector<std::string> keys_of(const Json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

class SettingsPatch : public ::testing::Test {
protected:
    testlib::ScopedHome home;
    fs::path path = home.data_dir() / "settings.json";
    std::shared_ptr<const Store> store = testlib::relay_rules_store();

    void write(const std::string& text) { write_text(path, text); }
    Json stored() { return P(read_text(path)); }
    Result<BackendSettings> patch(std::string_view json_text) { return store->apply_patch(path, P(json_text)); }
    // The stored profile after a patch that sends one official-mix profile.
    Json patched_profile(const std::string& config, const std::string& api_key, const char* mode = "official",
                         bool mix = true) {
        Json p = Json::object();
        p["id"] = "om";
        p["name"] = "OM";
        p["relayMode"] = mode;
        p["officialMixApiKey"] = mix;
        p["configContents"] = config;
        p["apiKey"] = api_key;
        Json body = Json::object();
        body["relayProfiles"] = Json::array({p});
        auto r = store->apply_patch(path, body);
        EXPECT_TRUE(r) << (r ? "" : r.error().chain_text());
        return stored()["relayProfiles"][0];
    }
};

const char* kStored = R"({
  "codexAppPath": "/opt/Codex",
  "managerOnly": {"keep": true},
  "launchMode": "patch",
  "relayProfiles": [
    {"id": "om", "name": "OM", "relayMode": "official", "officialMixApiKey": true,
     "configContents": "model_provider = \"p\"\n\n[model_providers.p]\nexperimental_bearer_token = \"stored-token\"\n"}
  ],
  "relayCommonConfigContents": "a = 1\na = 2\n",
  "providerSyncDefaultVersion": 1
})";

}  // namespace

TEST_F(SettingsPatch, NonObjectPatchChangesNothing) {
    write(kStored);
    const std::string before = read_text(path);
    for (const char* p : {"null", "true", "3", "\"x\"", "[1]"}) {
        auto r = patch(p);
        ASSERT_TRUE(r) << p;
        EXPECT_EQ(*r, *store->load(path));
        EXPECT_EQ(read_text(path), before) << p;
    }
    fs::remove(path);
    EXPECT_EQ(*patch("[]"), settings_default());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsPatch, EmptyObjectRewritesNormalisedTexts) {
    write(kStored);
    auto r = patch("{}");
    ASSERT_TRUE(r);
    Json doc = stored();
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"codexAppPath", "managerOnly", "launchMode", "relayProfiles",
                                                      "relayCommonConfigContents", "providerSyncDefaultVersion",
                                                      "relayContextConfigContents"}));
    EXPECT_EQ(doc["relayCommonConfigContents"], "a = 1\n");
    EXPECT_EQ(doc["relayContextConfigContents"], "");
    EXPECT_EQ(r->relayCommonConfigContents, "a = 1\n");
    EXPECT_EQ(read_text(path).back(), '}');
}

TEST_F(SettingsPatch, FirstPatchWithoutAFileKeepsTheUsersChoice) {
    auto r = patch(R"({"providerSyncEnabled": false})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->providerSyncEnabled);
    EXPECT_EQ(stored()["providerSyncDefaultVersion"], 1);
    EXPECT_FALSE(store->load(path)->providerSyncEnabled);
}

TEST_F(SettingsPatch, OldFileIsWrittenBackMigrated) {
    write(R"({"providerSyncEnabled": false, "codexAppPath": "/x"})");
    ASSERT_TRUE(patch(R"({"codexAppPath": "/y"})"));
    Json doc = stored();
    EXPECT_EQ(doc["providerSyncEnabled"], true);
    EXPECT_EQ(doc["providerSyncDefaultVersion"], 1);
    EXPECT_EQ(doc["codexAppPath"], "/y");
}

TEST_F(SettingsPatch, AcceptedAndPassedOverValues) {
    struct Case {
        const char* patch;
        const char* key;
        const char* stored;  // JSON text of the stored value afterwards; nullptr: key unchanged (absent)
    } cases[] = {
        {R"({"launchMode": "Relay"})", "launchMode", "\"patch\""},
        {R"({"launchMode": "relay "})", "launchMode", "\"patch\""},
        {R"({"launchMode": {"relay": null}})", "launchMode", "\"patch\""},
        {R"({"launchMode": "relay"})", "launchMode", "\"relay\""},
        {R"({"codexAppFastStartup": 1})", "codexAppFastStartup", nullptr},
        {R"({"codexAppFastStartup": "true"})", "codexAppFastStartup", nullptr},
        {R"({"codexAppFastStartup": false})", "codexAppFastStartup", "false"},
        {R"({"zedRemoteOpenStrategy": "newWindow"})", "zedRemoteOpenStrategy", "\"newWindow\""},
        {R"({"zedRemoteOpenStrategy": {"reuseWindow": null}})", "zedRemoteOpenStrategy", R"({"reuseWindow":null})"},
        {R"({"zedRemoteOpenStrategy": "sideways"})", "zedRemoteOpenStrategy", nullptr},
        {R"({"codexAppPath": ""})", "codexAppPath", "\"\""},
        {R"({"codexAppPath": null})", "codexAppPath", "\"/opt/Codex\""},
        {R"({"activeRelayId": " r "})", "activeRelayId", "\" r \""},
        {R"({"activeSelection": {"profileId": "p", "kind": "relay", "x": 1}})", "activeSelection",
         R"({"profileId":"p","kind":"relay","x":1})"},
        {R"({"activeSelection": ["officialLive"]})", "activeSelection", R"(["officialLive"])"},
        {R"({"aggregateRelayProfiles": {"id": "a"}})", "aggregateRelayProfiles", nullptr},
        {R"({"aggregateRelayProfiles": [{"id": "a", "name": "A"}]})", "aggregateRelayProfiles",
         R"([{"id":"a","name":"A"}])"},
        {R"({"relayProfiles": []})", "relayProfiles", "[]"},
        {R"({"relayProfiles": "x"})", "relayProfiles", nullptr},
        {R"({"vandrelOnboardingCompleted": true})", "vandrelOnboardingCompleted", nullptr},
        {R"({"codexClientProfiles": []})", "codexClientProfiles", nullptr},
        {R"({"notASetting": 1})", "notASetting", nullptr},
    };
    for (const auto& c : cases) {
        write(R"({"codexAppPath": "/opt/Codex", "launchMode": "patch", "providerSyncDefaultVersion": 1})");
        auto r = patch(c.patch);
        ASSERT_TRUE(r) << c.patch << ": " << r.error().chain_text();
        Json doc = stored();
        if (c.stored)
            EXPECT_EQ(doc[c.key], P(c.stored)) << c.patch;
        else
            EXPECT_FALSE(doc.contains(c.key)) << c.patch;
        EXPECT_EQ(doc["providerSyncDefaultVersion"], 1);
    }
}

TEST_F(SettingsPatch, NewKeysAreAppendedInTableOrder) {
    write(R"({"launchMode": "patch", "providerSyncDefaultVersion": 1})");
    ASSERT_TRUE(patch(R"({"activeRelayId": "r", "codexAppPath": "/p", "launchMode": "relay", "codexGoalsEnabled": true})"));
    EXPECT_EQ(keys_of(stored()),
              (std::vector<std::string>{"launchMode", "providerSyncDefaultVersion", "codexAppPath", "codexGoalsEnabled",
                                        "activeRelayId", "relayCommonConfigContents", "relayContextConfigContents"}));
}

TEST_F(SettingsPatch, ValuesThatWouldNotLoadAreRefusedAndTheFileStays) {
    write(kStored);
    const std::string before = read_text(path);
    struct Case {
        const char* patch;
        const char* message;
    } cases[] = {
        {R"({"activeSelection": null})", "设置未保存：activeSelection 的值无效：invalid type: null, expected internally tagged enum ActiveSelection"},
        {R"({"activeSelection": {"kind": "relay"}})", "设置未保存：activeSelection 的值无效：missing field `profileId`"},
        {R"({"aggregateRelayProfiles": [{"id": "a"}]})", "设置未保存：aggregateRelayProfiles 的值无效：missing field `name`"},
        {R"({"relayProfiles": [{"id": "a", "name": "A"}, {"id": "b"}]})", "设置未保存：relayProfiles 的值无效：missing field `name`"},
        {R"({"codexAppPath": "/new", "relayProfiles": [{"id": "a", "name": "A", "protocol": "chat"}]})",
         "设置未保存：relayProfiles 的值无效：unknown variant `chat`, expected `responses` or `chatCompletions`"},
    };
    for (const auto& c : cases) {
        auto r = patch(c.patch);
        ASSERT_FALSE(r) << c.patch;
        // The page shows the outermost message alone: it must carry the cause.
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(read_text(path), before) << c.patch;
    }
    EXPECT_NE(read_text(home.data_dir() / "vandrel-vivaze.log").find("settings.patch_refused"), std::string::npos);
}

TEST_F(SettingsPatch, StoredDocumentThatDoesNotLoad) {
    write(R"({"launchMode": "sideways", "relayProfiles": [{"id": "keep", "name": "Keep"}]})");
    const std::string before = read_text(path);
    auto r = patch(R"({"codexAppPath": "/x"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "设置未保存：修改后的设置无法读取");
    EXPECT_EQ(read_text(path), before);
    // A patch that mends the bad value goes through and keeps the rest.
    auto mended = patch(R"({"launchMode": "relay"})");
    ASSERT_TRUE(mended) << mended.error().chain_text();
    EXPECT_EQ(mended->relayProfiles.at(0).id, "keep");
    EXPECT_EQ(store->load(path)->launchMode, LaunchMode::Relay);
}

TEST_F(SettingsPatch, UnreadableFileIsKeptAside) {
    write("{ definitely not json");
    ASSERT_TRUE(patch(R"({"codexAppPath": "/x"})"));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        if (e.path().filename().string().starts_with("settings.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), "{ definitely not json");
    EXPECT_EQ(store->load(path)->codexAppPath, "/x");
}

TEST_F(SettingsPatch, TokenGoesIntoTheSelectedProvidersTable) {
    Json p = patched_profile("model_provider = \"corp\"\n\n# the corp relay\n[model_providers.corp]\nname = \"corp\"\n",
                             "  sk-live  ");
    EXPECT_FALSE(p.contains("apiKey"));
    const std::string config = p["configContents"];
    EXPECT_EQ(config,
              "model_provider = \"corp\"\n\n# the corp relay\n[model_providers.corp]\nname = \"corp\"\n"
              "experimental_bearer_token = \"sk-live\"\n");
    EXPECT_EQ(vv::toml::text_bearer_token(config), "sk-live");
}

TEST_F(SettingsPatch, StoredTokenIsReused) {
    write(kStored);
    Json p = patched_profile("model_provider = \"p\"\n[model_providers.p]\nname = \"p\"\n", "");
    EXPECT_EQ(vv::toml::text_bearer_token(p["configContents"].get<std::string>()), "stored-token");
    // With neither a key nor a stored token the text stays as sent.
    write(R"({"providerSyncDefaultVersion": 1})");
    EXPECT_EQ(patched_profile("model_provider = \"p\"\n", "")["configContents"], "model_provider = \"p\"\n");
}

TEST_F(SettingsPatch, TextsThatNeedNoToken) {
    EXPECT_EQ(patched_profile("x = 1\n", "k", "mixedApi")["configContents"], "x = 1\n");
    EXPECT_EQ(patched_profile("x = 1\n", "k", "official", false)["configContents"], "x = 1\n");
    const std::string with_token =
        "model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \"page\"\n";
    EXPECT_EQ(patched_profile(with_token, "other")["configContents"], with_token);
}

TEST_F(SettingsPatch, MissingLevelsAreCreatedAndReadBack) {
    const std::string config = patched_profile("\xEF\xBB\xBF" "approval_policy = \"never\"", "k1")["configContents"];
    EXPECT_FALSE(config.starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(config.back(), '\n');
    // toml++ reads the completed text as the intended data.
    ::toml::table t = ::toml::parse(config);
    EXPECT_EQ(t["model_provider"].value<std::string>(), "vandrel-vivaze-relay");
    EXPECT_EQ(t["model_providers"]["vandrel-vivaze-relay"]["experimental_bearer_token"].value<std::string>(), "k1");
    EXPECT_EQ(t["approval_policy"].value<std::string>(), "never");
    EXPECT_EQ(vv::toml::text_bearer_token(config), "k1");

    const std::string from_broken = patched_profile("this is [not toml", "k2")["configContents"];
    ::toml::table b = ::toml::parse(from_broken);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(b["model_providers"]["vandrel-vivaze-relay"]["experimental_bearer_token"].value<std::string>(), "k2");

    // A quoted provider id is written as one key, not as a dotted path.
    const std::string dotted = patched_profile("model_provider = \"my.relay\"\n", "k3")["configContents"];
    EXPECT_EQ(::toml::parse(dotted)["model_providers"]["my.relay"]["experimental_bearer_token"].value<std::string>(),
              "k3");
    EXPECT_EQ(vv::toml::text_bearer_token(dotted), "k3");
}

TEST_F(SettingsPatch, TokenThatCannotBePlacedRefusesThePatch) {
    write(kStored);
    const std::string before = read_text(path);
    Json body = P(R"({"relayProfiles": [{"id": "om", "name": "OM", "relayMode": "official", "officialMixApiKey": true,
                      "apiKey": "k", "configContents": "model_provider = \"p\"\nmodel_providers = \"oops\"\n"}]})");
    auto r = store->apply_patch(path, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().user_text_for_tests().starts_with("设置未保存：relayProfiles 的值无效：中转「om」的配置中 model_providers.p 不是表，无法写入密钥"))
        << r.error().user_text_for_tests();
    EXPECT_EQ(read_text(path), before);
}

TEST_F(SettingsPatch, ReturnedRecordIsNormalisedButStoredProfilesAreAsSent) {
    auto r = patch(R"({"relayProfiles": [{"id": "w", "name": "W", "relayMode": "official", "modelList": "a[2k]"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->relayProfiles.at(0).modelList, "a");
    EXPECT_EQ(stored()["relayProfiles"][0]["modelList"], "a[2k]");
}

TEST_F(SettingsPatch, ConcurrentPatchAndSaveNeverTearTheFile) {
    write(kStored);
    BackendSettings base = *store->load(path);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            auto doc = json::parse(read_text(path));
            if (!doc || !doc->is_object() || !backend_settings_deserialize(*doc)) ++bad;
        }
    });
    std::thread patcher([&] {
        for (int i = 0; i < 30; ++i) {
            Json body = Json::object();
            body["codexAppPath"] = "/p/" + std::to_string(i);
            EXPECT_TRUE(store->apply_patch(path, body));
        }
    });
    std::thread saver([&] {
        for (int i = 0; i < 30; ++i) {
            BackendSettings s = base;
            s.consoleServiceBaseUrl = "https://c" + std::to_string(i);
            EXPECT_TRUE(store->save(path, s));
        }
    });
    patcher.join();
    saver.join();
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(store->load(path));
}

TEST_F(SettingsPatch, RealisticLoadPatchSaveRoundTrip) {
    write(R"({
  "vandrelOnboardingCompleted": true,
  "codexAppPath": "/opt/Codex",
  "codexClientProfiles": [
    {"appPath": "/opt/CodexBeta", "codexHome": "/h/.codex-beta", "userDataPath": "/h/.beta-ud",
     "debugPort": 9333, "helperPort": 57400, "activeSelection": {"kind": "official", "accountKey": "sub:1"}}
  ],
  "activeSelection": {"kind": "relay", "profileId": "fast"},
  "relayProfiles": [
    {"id": "fast", "name": "Fast", "relayMode": "mixedApi",
     "configContents": "model_provider = \"fast\"\n[model_providers.fast]\nbase_url = \"https://fast.example/v1\"\n"},
    {"id": "mix", "name": "Mix", "relayMode": "official", "officialMixApiKey": true,
     "configContents": "# my relay\nmodel_provider = \"mix\"\n\n[model_providers.mix]\nname = \"mix\"\nbase_url = \"https://mix.example/v1\"\nexperimental_bearer_token = \"old\"\n"},
    {"id": "pool", "name": "Pool", "relayMode": "aggregate"}
  ],
  "aggregateRelayProfiles": [{"id": "pool", "name": "Pool", "members": [{"relayId": "fast"}, {"relayId": "mix", "weight": 2}]}],
  "activeRelayId": "fast",
  "managerOnly": 1,
  "providerSyncDefaultVersion": 1
})");
    BackendSettings loaded = *store->load(path);
    // The page sends the profiles back with a new key for "mix" in the text it edited.
    Json profiles = relay_profile_list_serialize(loaded.relayProfiles);
    profiles[1]["configContents"] =
        "# my relay\nmodel_provider = \"mix\"\n\n[model_providers.mix]\nname = \"mix\"\nbase_url = \"https://mix.example/v1\"\n";
    profiles[1]["apiKey"] = " sk-new ";
    Json body = Json::object();
    body["enhancementsEnabled"] = false;
    body["relayProfiles"] = profiles;
    body["activeSelection"] = active_selection_serialize(ActiveSelection::relay("pool"));
    body["activeRelayId"] = "pool";
    auto patched = store->apply_patch(path, body);
    ASSERT_TRUE(patched) << patched.error().chain_text();
    EXPECT_TRUE(stored().contains("managerOnly"));
    EXPECT_FALSE(stored()["relayProfiles"][1].contains("apiKey"));

    BackendSettings after = *store->load(path);
    EXPECT_FALSE(after.enhancementsEnabled);
    EXPECT_EQ(after.activeSelection, ActiveSelection::relay("pool"));
    EXPECT_EQ(after.codexClientProfiles, loaded.codexClientProfiles);
    EXPECT_EQ(vv::toml::text_bearer_token(after.relayProfiles[1].configContents), "sk-new");
    EXPECT_TRUE(after.relayProfiles[1].configContents.starts_with("# my relay\n"));
    ASSERT_TRUE(settings_active_aggregate_profile(after));
    EXPECT_EQ(settings_active_aggregate_profile(after)->members[1].weight, 2u);

    // A save of the loaded record and a reload give the same record.
    ASSERT_TRUE(store->save(path, after));
    EXPECT_EQ(*store->load(path), after);
    EXPECT_FALSE(stored().contains("managerOnly"));
}

// The manager program rewrites settings.json under the lock beside it; a patch
// that arrives meanwhile waits for it and builds on the manager's change.
TEST_F(SettingsPatch, WaitsForTheManagersRewriteAndKeepsIt) {
    write(kStored);
    auto manager = platform::file_lock_wait(fs::path(path.string() + ".lock"));
    ASSERT_TRUE(manager);
    std::atomic<bool> done{false};
    Result<BackendSettings> result = fail("not run");
    std::thread page([&] {
        result = patch(R"({"launchMode": "relay"})");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    Json changed = stored();
    changed["codexAppPath"] = "/opt/Codex-new";
    write(changed.dump(2));
    manager->release();
    page.join();
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_EQ(stored()["codexAppPath"], "/opt/Codex-new");
    EXPECT_EQ(stored()["launchMode"], "relay");
}
