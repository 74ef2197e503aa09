// The protocol proxy's model route sends a model that the catalogue lists for
// another relay profile to that profile, under its upstream model id.
#include <gtest/gtest.h>

#include "catalog/relay_services.h"
#include "proxy/relay_resolution.h"
#include "relay/neighbours.h"

using namespace vv;

namespace {

settings::RelayProfile profile(std::string id, std::string list, settings::RelayMode mode) {
    settings::RelayProfile p;
    p.id = id;
    p.name = "Relay " + id;
    p.relayMode = mode;
    p.protocol = settings::RelayProtocol::ChatCompletions;
    p.upstreamBaseUrl = "https://" + id + ".example/v1";
    p.baseUrl = p.upstreamBaseUrl;
    p.modelList = std::move(list);
    return p;
}

const auto rules = catalog::model_catalog_relay_services();

// A catalogue that lists no model of another relay.
struct NoOtherModels : relay::ModelCatalogServices {
    std::vector<relay::CatalogEntry> model_catalog_collect_models(const relay::ModelListEntries&, std::string_view,
                                                                  const Json&) const override {
        return {};
    }
    std::optional<std::uint64_t> model_catalog_long_context_window(std::string_view, const Json&) const override {
        return std::nullopt;
    }
    std::vector<relay::ExtraModelEntry> model_catalog_profile_entries(
        const settings::RelayProfile&, std::span<const settings::RelayProfile>,
        std::span<const std::string>) const override {
        return {};
    }
    std::vector<relay::ExtraModelEntry> models_cache_profile_entries(const settings::RelayProfile&) const override {
        return {};
    }
    std::string model_catalog_provider_label(const settings::RelayProfile&, std::string_view,
                                             std::string_view display_name) const override {
        return std::string(display_name);
    }
    void model_catalog_apply_auto_compact_limits(std::vector<relay::CatalogEntry>&, const Json&,
                                                 std::optional<std::uint64_t>,
                                                 std::optional<std::uint64_t>) const override {}
    std::string model_catalog_json_from_entries(const std::vector<relay::CatalogEntry>&, std::optional<std::uint64_t>,
                                                const Json*) const override {
        return "{}";
    }
    std::vector<Json> model_catalog_template_entries(const std::vector<relay::ExtraModelEntry>&,
                                                     std::optional<std::uint64_t>, std::size_t) const override {
        return {};
    }
    Json builtin_template_model() const override { return Json::object(); }
};

}  // namespace

TEST(CatalogueModelRoute, SlugsOfOtherRelays) {
    settings::BackendSettings s = settings::settings_default();
    s.relayProfiles = {profile("alpha", "m1", settings::RelayMode::MixedApi), profile("r2", "m1\nx1\nm1", settings::RelayMode::PureApi)};
    s.activeRelayId = "alpha";
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay("alpha"));

    // Without catalogue entries for other relays the proxy knows plain ids only.
    const NoOtherModels none;
    EXPECT_FALSE(proxy::model_route_resolve(s, none, "m1@r2", {}));
    ASSERT_TRUE(proxy::model_route_resolve(s, none, "x1", {}));

    struct C {
        const char* requested;
        std::optional<std::string> upstream;
    };
    const C cases[] = {{"m1@r2", "m1"}, {" m1@r2#2 ", "m1"}, {"x1", "x1"}, {"m1", std::nullopt}, {"m1@nowhere", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        auto route = proxy::model_route_resolve(s, *rules, c.requested, {});
        ASSERT_EQ(route.has_value(), c.upstream.has_value());
        if (!route) continue;
        EXPECT_EQ(route->upstream_model, *c.upstream);
        EXPECT_EQ(route->source_relay_id, "r2");
        EXPECT_EQ(route->relay.id, "custom-model:r2:" + *c.upstream);
    }
}

// The catalogue of an active aggregate pins each of its models to every
// member that lists it, the first member too: each pin reaches its member,
// while the unpinned model is the aggregate's.
TEST(CatalogueModelRoute, AggregatePinsReachTheirMember) {
    settings::BackendSettings s = settings::settings_default();
    s.relayProfiles = {profile("pool", "", settings::RelayMode::Aggregate),
                       profile("b", "m1", settings::RelayMode::PureApi),
                       profile("a", "m1", settings::RelayMode::PureApi)};
    settings::AggregateRelayProfile pool;
    pool.id = "pool";
    pool.name = "Pool";
    pool.members = {{"a", 1}, {"b", 1}};
    s.aggregateRelayProfiles = {pool};
    s.activeRelayId = "pool";
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay("pool"));
    const proxy::ModelIndex index = proxy::ModelIndex::build(s, *rules);
    ASSERT_TRUE(index.aggregate_members("m1"));
    EXPECT_EQ(*index.aggregate_members("m1"), (std::vector<std::string>{"a", "b"}));
    for (const char* member : {"a", "b"}) {
        auto route = proxy::model_route_resolve(s, index, std::string("m1@") + member, {});
        ASSERT_TRUE(route) << member;
        EXPECT_EQ(route->source_relay_id, member);
        EXPECT_EQ(route->upstream_model, "m1");
    }
}

// On the maker's relay every model of another relay is offered as
// "model@relay": the catalogue's entries are looked up before the rule that
// stops plain model-list routing after onboarding, so those slugs reach their
// relay; a plain id of another relay routes only before onboarding.
TEST(CatalogueModelRoute, VendorRelayRoutesCatalogueSlugsFirst) {
    settings::BackendSettings s = settings::settings_default();
    settings::RelayProfile vendor = profile("vendor", "gpt-5", settings::RelayMode::PureApi);
    vendor.name = "Vandrel API";
    vendor.protocol = settings::RelayProtocol::Responses;
    settings::RelayProfile r2 = profile("r2", "m1\nx1", settings::RelayMode::PureApi);
    r2.protocol = settings::RelayProtocol::Responses;
    s.relayProfiles = {vendor, r2};
    s.activeRelayId = "vendor";
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay("vendor"));

    struct C {
        bool onboarded;
        const char* requested;
        std::optional<std::string> upstream;
    };
    const C cases[] = {
        {true, "m1@r2", "m1"},  {true, " x1@r2 ", "x1"}, {true, "x1", std::nullopt},
        {false, "m1@r2", "m1"}, {false, "x1", "x1"},     {true, "gpt-5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.requested) + (c.onboarded ? " (onboarded)" : ""));
        s.vandrelOnboardingCompleted = c.onboarded;
        auto route = proxy::model_route_resolve(s, *rules, c.requested, {});
        ASSERT_EQ(route.has_value(), c.upstream.has_value());
        if (!route) continue;
        EXPECT_EQ(route->upstream_model, *c.upstream);
        EXPECT_EQ(route->source_relay_id, "r2");
        EXPECT_EQ(route->relay.baseUrl, "https://r2.example/v1");
    }
}

// A routed model's protocol is what its relay's modelProtocols names, read
// as the catalogue reads it.
TEST(CatalogueModelRoute, ProtocolOverridesAsWritten) {
    settings::BackendSettings s = settings::settings_default();
    settings::RelayProfile r2 = profile("r2", "m1", settings::RelayMode::PureApi);
    r2.protocol = settings::RelayProtocol::Responses;
    s.relayProfiles = {profile("alpha", "a", settings::RelayMode::MixedApi), r2};
    s.activeRelayId = "alpha";
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay("alpha"));

    using settings::RelayProtocol;
    struct C {
        const char* stored;
        RelayProtocol want;
    };
    const C cases[] = {
        {R"({"m1":" Chat-Completions "})", RelayProtocol::ChatCompletions},
        {R"({"m1":"chat"})", RelayProtocol::ChatCompletions},
        {R"({"m1":"chatCompletions"})", RelayProtocol::ChatCompletions},
        {R"({"m1":"completions"})", RelayProtocol::Responses},  // names nothing: the relay's own protocol
        {R"({"m1":"Responses"})", RelayProtocol::Responses},
        {"", RelayProtocol::Responses},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        s.relayProfiles[1].modelProtocols = c.stored;
        auto route = proxy::model_route_resolve(s, *rules, "m1", {});
        ASSERT_TRUE(route);
        EXPECT_EQ(route->relay.protocol, c.want);
    }
}
