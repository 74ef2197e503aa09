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

struct Installed {
    Installed() { relay::install_model_catalog_services(catalog::model_catalog_relay_services()); }
    ~Installed() { relay::install_model_catalog_services(nullptr); }
};

}  // namespace

TEST(CatalogueModelRoute, SlugsOfOtherRelays) {
    settings::BackendSettings s = settings::settings_default();
    s.relayProfiles = {profile("alpha", "m1", settings::RelayMode::MixedApi), profile("r2", "m1\nx1\nm1", settings::RelayMode::PureApi)};
    s.activeRelayId = "alpha";
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay("alpha"));

    // Without the catalogue's rules the proxy knows plain ids only.
    EXPECT_FALSE(proxy::model_route_resolve(s, "m1@r2", {}));
    ASSERT_TRUE(proxy::model_route_resolve(s, "x1", {}));

    Installed catalogue;
    struct C {
        const char* requested;
        std::optional<std::string> upstream;
    };
    const C cases[] = {{"m1@r2", "m1"}, {" m1@r2#2 ", "m1"}, {"x1", "x1"}, {"m1", std::nullopt}, {"m1@nowhere", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        auto route = proxy::model_route_resolve(s, c.requested, {});
        ASSERT_EQ(route.has_value(), c.upstream.has_value());
        if (!route) continue;
        EXPECT_EQ(route->upstream_model, *c.upstream);
        EXPECT_EQ(route->source_relay_id, "r2");
        EXPECT_EQ(route->relay.id, "custom-model:r2:" + *c.upstream);
    }
}
