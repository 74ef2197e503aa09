// Profile normalisation where it renders the profile's configuration: which
// profiles are rendered, and what a pure API profile's auth text becomes.
#include <gtest/gtest.h>

#include "relay/relay_config.h"
#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
using settings::RelayMode;

namespace {

RelayProfile profile(RelayMode mode, std::string config) {
    RelayProfile p;
    p.id = "p";
    p.name = "P";
    p.relayMode = mode;
    p.configContents = std::move(config);
    return p;
}

}  // namespace

TEST(NormalizeRendering, WhichProfilesAreRendered) {
    testlib::ScopedHome home;  // no test instance: the helper port is 57321
    const std::string own = "model_provider = \"r\"\n[model_providers.r]\nbase_url = \"https://r/v1\"\n";

    auto mixed = profile(RelayMode::MixedApi, own);
    ASSERT_TRUE(relay_config_normalize_profile(mixed));
    EXPECT_EQ(mixed.configContents, own);  // kept as the user wrote it
    EXPECT_EQ(mixed.upstreamBaseUrl, "https://r/v1");

    auto blank = profile(RelayMode::MixedApi, "");
    blank.baseUrl = "https://legacy/v1";
    ASSERT_TRUE(relay_config_normalize_profile(blank));
    EXPECT_EQ(blank.configContents,
              "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"custom\"\nwire_api = \"responses\"\n"
              "requires_openai_auth = true\nbase_url = \"http://127.0.0.1:57321/v1\"\n");
    EXPECT_EQ(blank.upstreamBaseUrl, "https://legacy/v1");

    auto pure = profile(RelayMode::PureApi, own + "experimental_bearer_token = \" sk-pure \"\n");
    ASSERT_TRUE(relay_config_normalize_profile(pure));
    EXPECT_EQ(pure.configContents,
              "model_provider = \"r\"\n[model_providers.r]\nbase_url = \"http://127.0.0.1:57321/v1\"\nname = \"r\"\n"
              "wire_api = \"responses\"\nrequires_openai_auth = true\n");
    EXPECT_EQ(pure.authContents, R"({"OPENAI_API_KEY":"sk-pure"})");
    EXPECT_EQ(pure.upstreamBaseUrl, "https://r/v1");
    EXPECT_EQ(pure.apiKey, "sk-pure");
    // Normalising again changes nothing: the helper address is recognised as ours.
    auto again = pure;
    ASSERT_TRUE(relay_config_normalize_profile(again));
    EXPECT_EQ(again, pure);

    auto broken = profile(RelayMode::PureApi, "x = [");
    auto st = relay_config_normalize_profile(broken);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("config.toml TOML 解析失败："));
}
