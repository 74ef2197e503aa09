// Record readers and writers of the settings document: exact failure texts,
// array forms, defaults and key order.
#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "settings/settings.h"

using namespace vv;
using namespace vv::settings;

namespace {

Json P(std::string_view text) { return *json::parse(text); }

template <class T>
std::string outcome(const Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

std::vector<std::string> keys_of(const Json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

struct Case {
    const char* json;
    const char* want;
};

}  // namespace

TEST(Enumerations, ReadAndWrite) {
    struct EnumCase {
        const char* json;
        std::string want;
    } cases[] = {
        {R"("pureApi")", "ok"},
        {R"({"pureApi": null})", "ok"},
        {R"({"pureApi": true})", "invalid type: boolean `true`, expected unit variant"},
        {R"("PureApi")", "unknown variant `PureApi`, expected one of `official`, `mixedApi`, `pureApi`, `aggregate`"},
        {R"(" pureApi")", "unknown variant ` pureApi`, expected one of `official`, `mixedApi`, `pureApi`, `aggregate`"},
        {"3", "invalid type: integer `3`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
    };
    for (const auto& c : cases) {
        RelayMode m{};
        auto st = json::read_value(P(c.json), m);
        EXPECT_EQ(st ? std::string("ok") : st.error().message(), c.want) << c.json;
    }
    LaunchMode lm{};
    EXPECT_EQ(json::read_value(P(R"("Relay")"), lm).error().message(),
              "unknown variant `Relay`, expected `patch` or `relay`");
    RelayProtocol rp{};
    EXPECT_EQ(json::read_value(P(R"("chat")"), rp).error().message(),
              "unknown variant `chat`, expected `responses` or `chatCompletions`");
    // Every value reads back from its text.
    for (auto v : {ZedOpenStrategy::AddToFocusedWorkspace, ZedOpenStrategy::ReuseWindow, ZedOpenStrategy::NewWindow,
                   ZedOpenStrategy::Default}) {
        ZedOpenStrategy back{};
        ASSERT_TRUE(json::read_value(Json(std::string(to_text(v))), back));
        EXPECT_EQ(back, v);
    }
    for (auto v : {AggregateRelayStrategy::Failover, AggregateRelayStrategy::ConversationRoundRobin,
                   AggregateRelayStrategy::RequestRoundRobin, AggregateRelayStrategy::WeightedRoundRobin}) {
        AggregateRelayStrategy back{};
        ASSERT_TRUE(json::read_value(Json(std::string(to_text(v))), back));
        EXPECT_EQ(back, v);
    }
    EXPECT_EQ(to_text(RelayModelInsertMode::ModelCatalog), "modelCatalog");
    EXPECT_EQ(log_name(RelayProtocol::ChatCompletions), "ChatCompletions");
}

TEST(ActiveSelectionRecord, Reader) {
    Case cases[] = {
        {R"({"profileId": "p1", "kind": "relay"})", "ok"},
        {R"({"kind": "relay", "profileId": "p1", "accountKey": "a", "note": 1})", "ok"},
        {R"({"kind": "officialLive", "profileId": "p1"})", "ok"},
        {R"({"kind": "relay", "profileId": ""})", "ok"},
        {R"({"kind": "Relay", "profileId": "p1"})",
         "unknown variant `Relay`, expected one of `relay`, `official`, `officialLive`, `unset`"},
        {R"({"kind": "OfficialLive"})",
         "unknown variant `OfficialLive`, expected one of `relay`, `official`, `officialLive`, `unset`"},
        {R"({"kind": "relay"})", "missing field `profileId`"},
        {R"({"kind": "official", "accountKey": null})", "invalid type: null, expected a string"},
        {R"({})", "missing field `kind`"},
        {R"({"kind": 2})", "invalid type: integer `2`, expected variant identifier"},
        {"null", "invalid type: null, expected internally tagged enum ActiveSelection"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum ActiveSelection"},
        {"3", "invalid type: integer `3`, expected internally tagged enum ActiveSelection"},
        {R"("relay")", "invalid type: string \"relay\", expected internally tagged enum ActiveSelection"},
        {R"(["relay", "p1"])", "ok"},
        {R"(["unset"])", "ok"},
        {R"([])", "missing field `kind`"},
        {R"(["relay"])", "invalid length 0, expected struct variant ActiveSelection::Relay with 1 element"},
        {R"(["official"])", "invalid length 0, expected struct variant ActiveSelection::Official with 1 element"},
        {R"(["relay", "p1", "x"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["relay", 1, "x"])", "invalid type: integer `1`, expected a string"},
        {R"(["unset", 1])", "invalid length 1, expected 0 elements in sequence"},
        {R"([3])", "invalid type: integer `3`, expected variant identifier"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(active_selection_deserialize(P(c.json))), c.want) << c.json;

    auto relay = active_selection_deserialize(P(R"({"kind": "relay", "profileId": " p1 ", "note": 1})"));
    ASSERT_TRUE(relay);
    EXPECT_EQ(*relay, ActiveSelection::relay(" p1 "));
    EXPECT_EQ(active_selection_serialize(*relay).dump(), R"({"kind":"relay","profileId":" p1 "})");
    EXPECT_EQ(active_selection_serialize(*active_selection_deserialize(P(R"({"kind": "officialLive", "x": 1})"))).dump(),
              R"({"kind":"officialLive"})");
}

TEST(ActiveSelectionRecord, RoundTripAndText) {
    for (const auto& s : {ActiveSelection::relay("p1"), ActiveSelection::official("acc"),
                          ActiveSelection::official_live(), ActiveSelection::unset()}) {
        Json j = active_selection_serialize(s);
        EXPECT_EQ(j.begin().key(), "kind");
        EXPECT_EQ(*active_selection_deserialize(j), s);
    }
    EXPECT_EQ(active_selection_text(ActiveSelection::relay("p1")), R"(Relay { profile_id: "p1" })");
    EXPECT_EQ(active_selection_text(ActiveSelection::official("a\"b\\c\n\t")),
              R"(Official { account_key: "a\"b\\c\n\t" })");
    EXPECT_EQ(active_selection_text(ActiveSelection::relay("\x01")), R"(Relay { profile_id: "\u{1}" })");
    EXPECT_EQ(active_selection_text(ActiveSelection::official_live()), "OfficialLive");
    EXPECT_EQ(active_selection_text(ActiveSelection::unset()), "Unset");
    EXPECT_NE(active_selection_text(ActiveSelection::relay("x")), active_selection_text(ActiveSelection::official("x")));
}

TEST(RelayProfileRecord, Reader) {
    Case cases[] = {
        {R"({"id": "a", "name": "A"})", "ok"},
        {R"({})", "missing field `id`"},
        {R"({"id": "a"})", "missing field `name`"},
        {R"({"name": "A"})", "missing field `id`"},
        {R"({"id": "", "name": ""})", "ok"},
        {R"({"id": "a", "name": "A", "apiKey": null})", "ok"},
        {R"({"id": "a", "name": "A", "testModel": null})", "invalid type: null, expected a string"},
        {R"({"id": "a", "name": "A", "enabled": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"id": "a", "name": "A", "protocol": "Responses"})",
         "unknown variant `Responses`, expected `responses` or `chatCompletions`"},
        {R"({"id": "a", "name": "A", "relayMode": {"pureApi": null}})", "ok"},
        {R"({"id": "a", "name": "A", "contextSelection": {}})", "ok"},
        {R"({"id": "a", "name": "A", "contextSelection": {"skills": "x"}})",
         "invalid type: string \"x\", expected a sequence"},
        {R"({"id": "a", "name": "A", "contextSelection": {"skills": [1]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"id": "a", "name": "A", "contextSelection": [[], ["s"], ["p"]]})", "ok"},
        {R"({"id": "a", "name": "A", "contextSelection": [[], [], [], []]})",
         "invalid length 4, expected fewer elements in array"},
        {R"({"id": "a", "name": "A", "contextSelection": "x"})",
         "invalid type: string \"x\", expected struct RelayContextSelection"},
        {R"({"id": 1, "name": "A"})", "invalid type: integer `1`, expected a string"},
        {R"({"id": "a", "name": "A", "unknownKey": {"deep": null}})", "ok"},
        {R"(["a", "A"])", "ok"},
        {R"(["a"])", "invalid length 1, expected struct RelayProfile with 30 elements"},
        {R"([])", "invalid length 0, expected struct RelayProfile with 30 elements"},
        {R"("a")", "invalid type: string \"a\", expected struct RelayProfile"},
        {"null", "invalid type: null, expected struct RelayProfile"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(relay_profile_deserialize(P(c.json))), c.want) << c.json;

    Json thirty = Json::array({"a", "A"});
    for (int i = 2; i < 30; ++i) thirty.push_back(nullptr);
    // Position 3 (enabled) takes no null.
    EXPECT_EQ(outcome(relay_profile_deserialize(thirty)), "invalid type: null, expected a boolean");
    Json thirty_one = Json::array({"a", "A", true, "", "", "", "", "responses", "mixedApi", false, false, "", "", "",
                                   true, Json::object(), false, "", "", "patch", "", "", "", "", "", "", "", "",
                                   "", "", "extra"});
    ASSERT_EQ(thirty_one.size(), 31u);
    EXPECT_EQ(outcome(relay_profile_deserialize(thirty_one)), "invalid length 31, expected fewer elements in array");
    thirty_one.erase(30);
    EXPECT_EQ(outcome(relay_profile_deserialize(thirty_one)), "ok");
}

TEST(RelayProfileRecord, DefaultsAndWriter) {
    auto p = relay_profile_deserialize(P(R"({"name": "A", "id": "a"})"));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->enabled);
    EXPECT_EQ(p->protocol, RelayProtocol::Responses);
    EXPECT_EQ(p->relayMode, RelayMode::MixedApi);
    EXPECT_FALSE(p->officialMixApiKey);
    EXPECT_FALSE(p->directMode);
    EXPECT_TRUE(p->useCommonConfig);
    EXPECT_FALSE(p->contextSelectionInitialized);
    EXPECT_EQ(p->modelInsertMode, RelayModelInsertMode::Patch);
    EXPECT_EQ(p->contextSelection, RelayContextSelection{});
    const std::vector<std::string> always = {"id",
                                             "name",
                                             "enabled",
                                             "upstreamBaseUrl",
                                             "protocol",
                                             "relayMode",
                                             "officialMixApiKey",
                                             "directMode",
                                             "testModel",
                                             "configContents",
                                             "authContents",
                                             "useCommonConfig",
                                             "contextSelection",
                                             "contextSelectionInitialized",
                                             "contextWindow",
                                             "autoCompactLimit",
                                             "modelInsertMode",
                                             "modelList"};
    EXPECT_EQ(keys_of(relay_profile_serialize(*p)), always);
    EXPECT_EQ(relay_profile_serialize(*p)["contextSelection"].dump(), R"({"mcpServers":[],"skills":[],"plugins":[]})");

    // In-memory fields are read but never written; optional texts only when not empty.
    auto q = relay_profile_deserialize(
        P(R"({"userAgent": "ua", "hiddenModels": " ", "apiKey": "k", "model": "m", "baseUrl": "b", "id": "a",
             "name": "A", "modelAliases": "", "extra": 1, "hiddenChannels": "c"})"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->apiKey, "k");
    EXPECT_EQ(q->model, "m");
    EXPECT_EQ(q->baseUrl, "b");
    Json written = relay_profile_serialize(*q);
    std::vector<std::string> want = always;
    want.insert(want.end(), {"hiddenModels", "hiddenChannels", "userAgent"});
    EXPECT_EQ(keys_of(written), want);
    EXPECT_EQ(written["hiddenModels"], " ");
    // Written then read: same record except the three in-memory fields.
    RelayProfile back = *relay_profile_deserialize(written);
    RelayProfile expected = *q;
    expected.apiKey.clear();
    expected.model.clear();
    expected.baseUrl.clear();
    EXPECT_EQ(back, expected);
}

TEST(RelayProfileRecord, ListFailsAsAWhole) {
    auto r = relay_profile_list_deserialize(P(R"([{"id": "a", "name": "A"}, {"id": "b", "name": "B"}, {"id": "c"}])"));
    EXPECT_EQ(outcome(r), "missing field `name`");
    EXPECT_EQ(outcome(relay_profile_list_deserialize(P("[]"))), "ok");
}

TEST(AggregateRecords, Readers) {
    Case members[] = {
        {R"({"relayId": "r1"})", "ok"},
        {R"({"relayId": "r1", "weight": 0})", "ok"},
        {R"({"relayId": "r1", "weight": 4294967295})", "ok"},
        {R"({"relayId": "r1", "weight": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"relayId": "r1", "weight": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"relayId": "r1", "weight": 2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"relayId": "r1", "weight": 5.0})", "invalid type: floating point `5.0`, expected u32"},
        {R"({"relayId": "r1", "weight": "3"})", "invalid type: string \"3\", expected u32"},
        {R"({"weight": 2})", "missing field `relayId`"},
        {R"(["r1", 5])", "ok"},
        {R"(["r1"])", "ok"},
        {R"([])", "invalid length 0, expected struct AggregateRelayMember with 2 elements"},
        {R"(["r1", 5, 6])", "invalid length 3, expected fewer elements in array"},
        {R"("r1")", "invalid type: string \"r1\", expected struct AggregateRelayMember"},
    };
    for (const auto& c : members) EXPECT_EQ(outcome(aggregate_relay_member_deserialize(P(c.json))), c.want) << c.json;
    EXPECT_EQ(aggregate_relay_member_serialize(*aggregate_relay_member_deserialize(P(R"({"relayId": "r1"})"))).dump(),
              R"({"relayId":"r1","weight":1})");
    EXPECT_EQ(aggregate_relay_member_deserialize(P(R"(["r1", 5])"))->weight, 5u);

    Case aggregates[] = {
        {R"({"id": "a", "name": "A"})", "ok"},
        {R"({})", "missing field `id`"},
        {R"({"id": "a"})", "missing field `name`"},
        {R"({"id": "a", "name": null})", "invalid type: null, expected a string"},
        {R"(["a", "A"])", "ok"},
        {R"(["a"])", "invalid length 1, expected struct AggregateRelayProfile with 4 elements"},
        {R"(["a", "A", "failover", [], 1])", "invalid length 5, expected fewer elements in array"},
        {R"({"id": "a", "name": "A", "members": ["r1"]})", "invalid type: string \"r1\", expected struct AggregateRelayMember"},
        {R"({"id": "a", "name": "A", "members": {}})", "invalid type: map, expected a sequence"},
        {R"({"id": "a", "name": "A", "strategy": "roundRobin"})",
         "unknown variant `roundRobin`, expected one of `failover`, `conversationRoundRobin`, `requestRoundRobin`, "
         "`weightedRoundRobin`"},
        {"null", "invalid type: null, expected struct AggregateRelayProfile"},
    };
    for (const auto& c : aggregates)
        EXPECT_EQ(outcome(aggregate_relay_profile_deserialize(P(c.json))), c.want) << c.json;
    auto a = aggregate_relay_profile_deserialize(
        P(R"({"note": 1, "id": "a", "name": "A", "members": [{"relayId": "r2", "weight": 3}, ["r1"]]})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->strategy, AggregateRelayStrategy::Failover);
    EXPECT_EQ(aggregate_relay_profile_serialize(*a).dump(),
              R"({"id":"a","name":"A","strategy":"failover","members":[{"relayId":"r2","weight":3},{"relayId":"r1","weight":1}]})");

    const char* full = R"({"appPath": "/opt/Codex", "codexHome": "/h/.codex", "userDataPath": "/h/ud",
                          "debugPort": 9229, "helperPort": 57400, "activeSelection": {"kind": "unset"}})";
    Case clients[] = {
        {full, "ok"},
        {R"({"codexHome": "/h", "userDataPath": "/u", "debugPort": 1, "helperPort": 2, "activeSelection": {"kind": "unset"}})",
         "missing field `appPath`"},
        {R"({"appPath": "a", "codexHome": "/h", "debugPort": 1, "helperPort": 2, "activeSelection": {"kind": "unset"}})",
         "missing field `userDataPath`"},
        {R"({"appPath": "a", "codexHome": "/h", "userDataPath": "/u", "debugPort": 1, "helperPort": 2})",
         "missing field `activeSelection`"},
        {R"({"appPath": "a", "codexHome": 1, "userDataPath": "/u", "debugPort": 1, "helperPort": 2, "activeSelection": {"kind": "unset"}})",
         "invalid type: integer `1`, expected path string"},
        {R"({"appPath": "a", "codexHome": "/h", "userDataPath": "/u", "debugPort": 65536, "helperPort": 2, "activeSelection": {"kind": "unset"}})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"appPath": "a", "codexHome": "/h", "userDataPath": "/u", "debugPort": "9229", "helperPort": 2, "activeSelection": {"kind": "unset"}})",
         "invalid type: string \"9229\", expected u16"},
        {R"({"appPath": "a", "codexHome": "/h", "userDataPath": "/u", "debugPort": 0, "helperPort": 65535, "activeSelection": {"kind": "relay"}})",
         "missing field `profileId`"},
        {R"(["a", "/h", "/u", 1, 2])", "invalid length 5, expected struct CodexClientProfile with 6 elements"},
        {R"(["a", "/h", "/u", 1, 2, ["unset"]])", "ok"},
        {R"(["a", "/h", "/u", 1, 2, ["unset"], 7])", "invalid length 7, expected fewer elements in array"},
    };
    for (const auto& c : clients) EXPECT_EQ(outcome(codex_client_profile_deserialize(P(c.json))), c.want) << c.json;
    auto client = codex_client_profile_deserialize(P(std::string(full).insert(1, R"("extra": true, )")));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->codexHome, fs::path("/h/.codex"));
    EXPECT_EQ(codex_client_profile_serialize(*client)->dump(),
              R"({"appPath":"/opt/Codex","codexHome":"/h/.codex","userDataPath":"/h/ud","debugPort":9229,"helperPort":57400,"activeSelection":{"kind":"unset"}})");
    CodexClientProfile bad = *client;
    bad.codexHome = fs::path("/h/\xff");
    EXPECT_EQ(outcome(codex_client_profile_serialize(bad)), "path contains invalid UTF-8 characters");
}

TEST(MakerPreset, ProfileAndRecognition) {
    auto list = default_relay_profiles();
    ASSERT_EQ(list.size(), 1u);
    const RelayProfile& preset = list[0];
    EXPECT_EQ(preset.id, "default");
    EXPECT_EQ(preset.relayMode, RelayMode::PureApi);
    EXPECT_TRUE(preset.contextSelectionInitialized);
    EXPECT_EQ(preset.authContents, "{}\n");
    EXPECT_EQ(preset.configContents, std::string("model_provider = \"vandrel\"\n\n[model_providers.vandrel]\n"
                                                 "name = \"Vandrel API\"\nwire_api = \"responses\"\n"
                                                 "requires_openai_auth = true\nbase_url = \"") +
                                         std::string(kVandrelDefaultRelayEndpoint) + "\"\n");
    EXPECT_TRUE(is_vandrel_relay_profile(preset));
    EXPECT_EQ(default_active_relay_id(), "default");

    auto by = [](auto change) {
        RelayProfile p;
        p.id = "vandrel";
        p.name = "mine";
        change(p);
        return is_vandrel_relay_profile(p);
    };
    EXPECT_FALSE(by([](RelayProfile&) {}));  // the id plays no part
    EXPECT_FALSE(by([](RelayProfile& p) { p.name = "vandrel api"; }));
    EXPECT_FALSE(by([](RelayProfile& p) { p.name = " Vandrel API"; }));
    EXPECT_TRUE(by([](RelayProfile& p) { p.name = "Vandrel API"; }));
    EXPECT_TRUE(by([](RelayProfile& p) { p.configContents = "# model_provider = \"vandrel\"\n"; }));
    EXPECT_FALSE(by([](RelayProfile& p) { p.configContents = "model_provider=\"vandrel\"\n"; }));
    EXPECT_TRUE(by([](RelayProfile& p) { p.upstreamBaseUrl = std::string(kVandrelSecondRelayEndpoint) + "///"; }));
    EXPECT_TRUE(by([](RelayProfile& p) { p.upstreamBaseUrl = std::string(kVandrelApiEndpoint); }));
    EXPECT_FALSE(by([](RelayProfile& p) { p.upstreamBaseUrl = std::string(kVandrelDefaultRelayEndpoint) + "/v1"; }));
    EXPECT_FALSE(by([](RelayProfile& p) { p.upstreamBaseUrl = " " + std::string(kVandrelDefaultRelayEndpoint); }));
    EXPECT_FALSE(by([](RelayProfile& p) { p.upstreamBaseUrl = "HTTPS://GATEWAY.VANDREL.AI"; }));
}

TEST(SettingsDocument, MissingKeysAndRecordDefault) {
    auto empty = backend_settings_deserialize(Json::object());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->codexAppNativeMenuPlacement);
    EXPECT_TRUE(empty->codexAppNativeMenuLocalization);
    EXPECT_FALSE(empty->vandrelApiKeyId);
    EXPECT_FALSE(empty->vandrelCustomApiKeyId);
    EXPECT_TRUE(empty->activeSelection.is_unset());
    EXPECT_EQ(empty->launchMode, LaunchMode::Patch);
    EXPECT_EQ(empty->zedRemoteOpenStrategy, ZedOpenStrategy::AddToFocusedWorkspace);
    EXPECT_EQ(empty->relayProfiles, default_relay_profiles());
    EXPECT_EQ(empty->activeRelayId, "default");
    EXPECT_TRUE(empty->providerSyncEnabled);
    BackendSettings record_default = settings_default();
    EXPECT_FALSE(record_default.codexAppNativeMenuPlacement);
    EXPECT_FALSE(record_default.codexAppNativeMenuLocalization);
    record_default.codexAppNativeMenuPlacement = record_default.codexAppNativeMenuLocalization = true;
    EXPECT_EQ(record_default, *empty);

    Json written = *backend_settings_serialize(settings_default());
    ASSERT_EQ(written.size(), 47u);
    std::vector<std::string> want_keys(backend_settings_keys_for_tests().begin(), backend_settings_keys_for_tests().end());
    EXPECT_EQ(keys_of(written), want_keys);
    EXPECT_EQ(written.begin().key(), "vandrelOnboardingCompleted");
    EXPECT_EQ(written["vandrelApiKeyId"], nullptr);
    EXPECT_EQ(written["vandrelCustomApiKeyId"], nullptr);
    EXPECT_EQ(keys_of(written).back(), "activeAggregateRelayId");
    EXPECT_EQ(written["activeAggregateRelayId"], "");
}

TEST(SettingsDocument, ReaderTable) {
    Case cases[] = {
        {R"({"vandrelApiKeyId": null})", "ok"},
        {R"({"vandrelApiKeyId": 0})", "ok"},
        {R"({"vandrelApiKeyId": 18446744073709551615})", "ok"},
        {R"({"vandrelApiKeyId": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"vandrelApiKeyId": 1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"vandrelApiKeyId": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {R"({"enhancementsEnabled": null})", "invalid type: null, expected a boolean"},
        {R"({"enhancementsEnabled": "false"})", "invalid type: string \"false\", expected a boolean"},
        {R"({"enhancementsEnabled": 0})", "invalid type: integer `0`, expected a boolean"},
        {R"({"codexAppPath": null})", "invalid type: null, expected a string"},
        {R"({"codexCloneDirs": "x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"relayProfiles": {}})", "invalid type: map, expected a sequence"},
        {R"({"LaunchMode": 5, "providerSyncDefaultVersion": "x", "other": null})", "ok"},
        {R"({"launchMode": "Relay"})", "unknown variant `Relay`, expected `patch` or `relay`"},
        {R"({"relayProfiles": [{"id": "a", "name": "A"}, {"id": "b"}]})", "missing field `name`"},
        {R"({"activeSelection": {"kind": "relay"}})", "missing field `profileId`"},
        {R"({"codexClientProfiles": [{}]})", "missing field `appPath`"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(backend_settings_deserialize(P(c.json))), c.want) << c.json;

    auto s = backend_settings_deserialize(P(R"({"relayProfiles": [], "activeRelayId": "", "LaunchMode": "relay",
                                               "codexAppPath": "", "vandrelApiKeyId": 18446744073709551615})"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->relayProfiles.empty());
    EXPECT_EQ(s->activeRelayId, "");
    EXPECT_EQ(s->launchMode, LaunchMode::Patch);
    EXPECT_EQ(s->vandrelApiKeyId, 18446744073709551615ull);
}

TEST(SettingsDocument, WriterOutputReadsBack) {
    BackendSettings s = settings_default();
    s.vandrelOnboardingCompleted = true;
    s.vandrelApiKeyId = 7;
    s.vandrelCustomApiKeyId = "";
    s.codexCloneDirs = {"/src/a", "/src/b"};
    s.providerSyncEnabled = false;
    s.activeSelection = ActiveSelection::official("acc");
    s.launchMode = LaunchMode::Relay;
    s.zedRemoteOpenStrategy = ZedOpenStrategy::Default;
    s.relayProfiles.push_back(*relay_profile_deserialize(P(R"({"id": "r", "name": "R", "relayMode": "aggregate"})")));
    s.aggregateRelayProfiles.push_back({"r", "R", AggregateRelayStrategy::WeightedRoundRobin, {{"default", 3}}});
    s.codexClientProfiles.push_back({"/opt/c", "/h/.c", "/h/ud", 9333, 57500, ActiveSelection::relay("r")});
    Json written = *backend_settings_serialize(s);
    // Only the in-memory fields of the profiles are not written.
    for (auto& p : s.relayProfiles) p.baseUrl.clear();
    EXPECT_EQ(*backend_settings_deserialize(written), s);
    EXPECT_EQ(backend_settings_clone(s), s);
}
