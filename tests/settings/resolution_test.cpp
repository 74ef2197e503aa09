// Which relay profile, aggregate or official login is in effect.
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "testlib/settings_store.h"

using namespace vv;
using namespace vv::settings;

namespace {

RelayProfile profile(std::string id, std::string name = "R", RelayMode mode = RelayMode::MixedApi) {
    RelayProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.relayMode = mode;
    return p;
}

BackendSettings with_profiles(std::vector<RelayProfile> list, std::string active) {
    BackendSettings s = settings_default();
    s.relayProfiles = std::move(list);
    s.activeRelayId = std::move(active);
    return s;
}

}  // namespace

TEST(Selection, EffectiveSelectionAndLegacyFields) {
    BackendSettings s = settings_default();
    s.activeRelayId = "  ";
    EXPECT_TRUE(settings_effective_selection(s).is_unset());
    EXPECT_FALSE(settings_selection_is_official(s));
    EXPECT_TRUE(settings_needs_onboarding(s, std::nullopt));
    s.activeRelayId = " r1 ";
    EXPECT_EQ(settings_effective_selection(s), ActiveSelection::relay("r1"));
    s.relayProfilesEnabled = false;
    EXPECT_EQ(settings_effective_selection(s), ActiveSelection::official_live());
    EXPECT_TRUE(settings_selection_is_official(s));
    s.activeSelection = ActiveSelection::relay(" p ");
    EXPECT_EQ(settings_effective_selection(s), ActiveSelection::relay(" p "));
    s.activeSelection = ActiveSelection::official("acc");
    EXPECT_TRUE(settings_selection_is_official(s));
}

TEST(Selection, SetAndFill) {
    BackendSettings s = settings_default();
    settings_set_active_selection(s, ActiveSelection::relay(" x "));
    EXPECT_TRUE(s.relayProfilesEnabled);
    EXPECT_EQ(s.activeRelayId, " x ");
    settings_set_active_selection(s, ActiveSelection::official("a"));
    EXPECT_FALSE(s.relayProfilesEnabled);
    EXPECT_EQ(s.activeRelayId, " x ");
    settings_set_active_selection(s, ActiveSelection::unset());
    EXPECT_FALSE(s.relayProfilesEnabled);
    EXPECT_TRUE(s.activeSelection.is_unset());

    EXPECT_TRUE(settings_fill_legacy_selection(s));
    EXPECT_EQ(s.activeSelection, ActiveSelection::official_live());
    EXPECT_FALSE(settings_fill_legacy_selection(s));
    BackendSettings t = settings_default();
    t.activeRelayId = " ";
    EXPECT_FALSE(settings_fill_legacy_selection(t));
    t.activeRelayId = " r ";
    EXPECT_TRUE(settings_fill_legacy_selection(t));
    EXPECT_EQ(t.activeSelection, ActiveSelection::relay("r"));
}

TEST(Selection, ActiveRelayProfile) {
    // A default-only list with the legacy single relay: the built legacy profile.
    BackendSettings legacy = settings_default();
    legacy.relayBaseUrl = "https://old/v1";
    legacy.relayApiKey = "sk-old";
    RelayProfile built = settings_active_relay_profile(legacy);
    EXPECT_EQ(built.relayMode, RelayMode::MixedApi);
    EXPECT_TRUE(built.officialMixApiKey);
    EXPECT_EQ(built.name, "默认中转");
    EXPECT_EQ(built.upstreamBaseUrl, "https://old/v1");
    EXPECT_EQ(built.baseUrl, "https://old/v1");
    EXPECT_EQ(built.apiKey, "sk-old");
    // The placeholder alone counts as default-only too.
    legacy.relayProfiles = {relay_profile_placeholder()};
    EXPECT_EQ(settings_active_relay_profile(legacy).relayMode, RelayMode::MixedApi);
    // Without the legacy fields the preset itself.
    EXPECT_EQ(settings_active_relay_profile(settings_default()), default_relay_profiles().front());
    // Two profiles: not default-only; the one with the id.
    BackendSettings two = with_profiles({profile("x"), default_relay_profiles().front()}, "default");
    two.relayBaseUrl = "https://old/v1";
    EXPECT_EQ(settings_active_relay_profile(two).name, "Vandrel API");
    // A changed preset is not the default list any more.
    BackendSettings changed = settings_default();
    changed.relayProfiles[0].modelList = "m";
    changed.relayBaseUrl = "https://old/v1";
    EXPECT_EQ(settings_active_relay_profile(changed).name, "Vandrel API");
    // No trimming; a stand-by profile with the untrimmed id.
    BackendSettings spaced = with_profiles({profile("r1")}, " r1 ");
    spaced.relayBaseUrl = "https://legacy";
    RelayProfile standby = settings_active_relay_profile(spaced);
    EXPECT_EQ(standby.id, " r1 ");
    EXPECT_EQ(standby.relayMode, RelayMode::Official);
    EXPECT_FALSE(standby.officialMixApiKey);
    EXPECT_EQ(standby.upstreamBaseUrl, "https://legacy");
    EXPECT_EQ(settings_active_relay_profile(with_profiles({}, "")).id, "default");
    // The selection's profileId plays no part.
    BackendSettings diff = with_profiles({profile("a", "A"), profile("b", "B")}, "a");
    diff.activeSelection = ActiveSelection::relay("b");
    EXPECT_EQ(settings_effective_selection(diff).profileId, "b");
    EXPECT_EQ(settings_active_relay_profile(diff).id, "a");
}

TEST(Selection, ActiveAggregate) {
    BackendSettings s = with_profiles({profile("pool", "Pool", RelayMode::Aggregate), profile("r")}, "pool");
    s.aggregateRelayProfiles = {{"other", "O", AggregateRelayStrategy::Failover, {}},
                                {"pool", "Pool", AggregateRelayStrategy::RequestRoundRobin, {{"r", 1}}}};
    struct Case {
        const char* active_aggregate;
        bool found;
    } cases[] = {{"", true}, {" pool ", true}, {"pool", true}, {"other", false}};
    for (const auto& c : cases) {
        s.activeAggregateRelayId = c.active_aggregate;
        auto a = settings_active_aggregate_profile(s);
        EXPECT_EQ(a.has_value(), c.found) << c.active_aggregate;
        if (a) {
            EXPECT_EQ(a->strategy, AggregateRelayStrategy::RequestRoundRobin);
        }
    }
    s.activeAggregateRelayId = "";
    EXPECT_TRUE(testlib::relay_rules_store()->active_relay_ready(s));
    s.activeRelayId = "r";
    EXPECT_FALSE(settings_active_aggregate_profile(s));
    s.activeRelayId = "pool";
    s.aggregateRelayProfiles.clear();
    EXPECT_FALSE(settings_active_aggregate_profile(s));
}

TEST(Selection, RelayReady) {
    const auto store = testlib::relay_rules_store();
    BackendSettings s = with_profiles({profile("r")}, "r");
    s.relayProfiles[0].configContents = "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://p/v1\"\n";
    EXPECT_TRUE(store->active_relay_ready(s));  // mixedApi without its own key: through the helper
    s.relayProfiles[0].officialMixApiKey = true;
    EXPECT_FALSE(store->active_relay_ready(s));
    s.relayProfiles[0].configContents.clear();
    s.relayProfiles[0].protocol = RelayProtocol::ChatCompletions;
    EXPECT_FALSE(store->active_relay_ready(s));  // no address at all
}

TEST(Selection, Onboarding) {
    BackendSettings s = with_profiles({profile("x")}, "x");
    s.activeSelection = ActiveSelection::relay("VANDREL");
    EXPECT_TRUE(settings_needs_onboarding(s, std::nullopt));
    s.relayProfiles.push_back(profile("VANDREL", "mine"));
    EXPECT_FALSE(settings_needs_onboarding(s, std::nullopt));
    s.activeSelection = ActiveSelection::relay("x");
    EXPECT_FALSE(settings_needs_onboarding(s, std::nullopt));
    EXPECT_TRUE(settings_needs_onboarding(s, ActiveSelection::relay("vandrel")));
    EXPECT_FALSE(settings_needs_onboarding(s, ActiveSelection::official_live()));
    EXPECT_FALSE(settings_needs_onboarding(s, ActiveSelection::relay("x")));
    EXPECT_FALSE(settings_needs_onboarding(s, ActiveSelection::unset()));  // falls back to the document's
    s.activeSelection = ActiveSelection::official_live();
    EXPECT_FALSE(settings_needs_onboarding(s, std::nullopt));
    BackendSettings fresh = settings_default();
    EXPECT_TRUE(settings_needs_onboarding(fresh, std::nullopt));  // the preset is selected through the legacy fields
    fresh.vandrelOnboardingCompleted = true;
    EXPECT_FALSE(settings_needs_onboarding(fresh, std::nullopt));
}

TEST(Selection, SelectVandrelPreset) {
    BackendSettings s = with_profiles({profile("vandrel", "a"), profile("vandrel-2", "b")}, "vandrel");
    settings_select_vandrel_preset(s);
    ASSERT_EQ(s.relayProfiles.size(), 3u);
    EXPECT_EQ(s.relayProfiles[0].id, "vandrel-3");
    EXPECT_EQ(s.relayProfiles[0].name, "Vandrel API");
    EXPECT_EQ(s.activeSelection, ActiveSelection::relay("vandrel-3"));
    EXPECT_EQ(s.activeRelayId, "vandrel-3");
    EXPECT_TRUE(s.relayProfilesEnabled);

    RelayProfile maker = profile("mk", "Gateway");
    maker.upstreamBaseUrl = std::string(kVandrelDefaultRelayEndpoint) + "/";
    BackendSettings t = with_profiles({profile("a"), profile("b"), maker}, "a");
    t.relayProfilesEnabled = false;
    settings_select_vandrel_preset(t);
    ASSERT_EQ(t.relayProfiles.size(), 3u);
    EXPECT_EQ(t.relayProfiles[2].id, "mk");
    EXPECT_EQ(t.activeRelayId, "mk");
    EXPECT_TRUE(t.relayProfilesEnabled);

    BackendSettings empty = with_profiles({}, "");
    settings_select_vandrel_preset(empty);
    EXPECT_EQ(empty.relayProfiles.at(0).id, "vandrel");
}

TEST(Selection, ActiveRelayIsVandrel) {
    BackendSettings s = settings_default();
    s.activeSelection = ActiveSelection::relay("default");
    EXPECT_TRUE(settings_active_relay_is_vandrel(s));
    s.launchMode = LaunchMode::Relay;
    EXPECT_FALSE(settings_active_relay_is_vandrel(s));
    s.launchMode = LaunchMode::Patch;
    s.activeSelection = ActiveSelection::official_live();
    EXPECT_FALSE(settings_active_relay_is_vandrel(s));
    BackendSettings other = with_profiles({profile("x")}, "x");
    other.activeSelection = ActiveSelection::relay("x");
    EXPECT_FALSE(settings_active_relay_is_vandrel(other));
}
