// The files a launch writes into the Codex home for each kind of selection,
// compared byte for byte, and the pipeline steps they are made of.
#include "relay/render.h"

#include <functional>

#include <gtest/gtest.h>

#include "relay/apply.h"
#include "relay/common_config.h"
#include "relay/config_neighbours.h"
#include "relay/relay_config.h"
#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
using settings::ActiveSelection;
using settings::BackendSettings;
using settings::RelayMode;
using settings::RelayProtocol;
using testlib::read_text;
using testlib::write_text;

namespace fs = std::filesystem;

namespace {

const char* const kUntouched = "<untouched>";

std::string file_or(const fs::path& p, std::string missing) { return fs::exists(p) ? read_text(p) : missing; }

RelayProfile profile_of(std::string id, RelayMode mode) {
    RelayProfile p;
    p.id = id;
    p.name = "Relay " + id;
    p.relayMode = mode;
    return p;
}

BackendSettings selecting(RelayProfile p) {
    BackendSettings s;
    s.vandrelOnboardingCompleted = true;
    s.activeRelayId = p.id;
    s.activeSelection = ActiveSelection::relay(p.id);
    s.relayProfiles = {std::move(p)};
    return s;
}

struct RenderCase {
    const char* name;
    std::function<BackendSettings()> settings;
    std::string live_config;
    std::string live_auth;  // kUntouched: no auth.json before
    std::string want_config;
    std::string want_auth;  // kUntouched: auth.json as before
};

}  // namespace

TEST(Rendering, SelectionTable) {
    const std::string live_user = "# mine\napproval_policy = \"never\"\n";
    const RenderCase cases[] = {
        {"relay reached directly with its key in the provider table",
         [] {
             auto p = profile_of("r1", RelayMode::MixedApi);
             p.officialMixApiKey = true;
             p.configContents = "model_provider = \"r1\"\n[model_providers.r1]\nbase_url = \"https://r1.example/v1\"\n";
             p.authContents = R"({"OPENAI_API_KEY":" sk-r1 ","account_label":"me"})";
             p.modelList = "m1\nm2";
             return selecting(p);
         },
         live_user, kUntouched,
         "model_provider = \"r1\"\nmodel = \"m1\"\n# mine\napproval_policy = \"never\"\n[model_providers.r1]\nbase_url = \"https://r1.example/v1\"\nname = \"r1\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nexperimental_bearer_token = \"sk-r1\"\n",
         "{\n  \"account_label\": \"me\"\n}\n"},
        {"pure API relay through the helper, auth.json as stored",
         [] {
             auto p = profile_of("r2", RelayMode::PureApi);
             p.configContents =
                 "model_provider = \"r2\"\nmodel = \"m9\"\n[model_providers.r2]\nbase_url = \"https://r2.example/v1\"\n"
                 "experimental_bearer_token = \"gone\"\n";
             p.authContents = R"({"OPENAI_API_KEY":"sk-r2"})";
             return selecting(p);
         },
         "", kUntouched,
         "model_provider = \"r2\"\nmodel = \"m9\"\n[model_providers.r2]\nbase_url = \"http://127.0.0.1:57329/v1\"\nname = \"r2\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n",
         "{\"OPENAI_API_KEY\":\"sk-r2\"}"},
        {"chat completions relay through the helper on the given port",
         [] {
             auto p = profile_of("chat", RelayMode::MixedApi);
             p.protocol = RelayProtocol::ChatCompletions;
             p.upstreamBaseUrl = "https://chat.example/v1";
             p.authContents = R"({"OPENAI_API_KEY":"sk-chat"})";
             return selecting(p);
         },
         "", R"({"auth_mode":"apikey","OPENAI_API_KEY":"old"})",
         "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"custom\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nbase_url = \"http://127.0.0.1:57329/v1\"\nexperimental_bearer_token = \"sk-chat\"\n",
         ""},
        {"aggregate through the helper on the given port, as every profile the helper serves",
         [] {
             auto p = profile_of("agg", RelayMode::Aggregate);
             p.modelList = "m-a";
             return selecting(p);
         },
         "", kUntouched,
         "model_provider = \"custom\"\nmodel = \"m-a\"\n\n[model_providers.custom]\nname = \"custom\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nbase_url = \"http://127.0.0.1:57329/v1\"\nexperimental_bearer_token = \"pooled-relay-bearer-dummy\"\n",
         ""},
        {"official profile without a key: the official login",
         [] {
             auto p = profile_of("off", RelayMode::Official);
             return selecting(p);
         },
         "model_provider = \"vandrel\"\nmodel_catalog_json = \"model-catalogs/v.json\"\n# ours\n[model_providers.vandrel]\n"
         "base_url = \"https://gateway.vandrel.ai/v1\"\nexperimental_bearer_token = \"sk-v\"\n",
         R"({"OPENAI_API_KEY":"sk-v","tokens":{"refresh_token":"rt"}})",
         "# ours\n[model_providers.vandrel]\nname = \"vandrel\"\nwire_api = \"responses\"\nbase_url = \"http://127.0.0.1:57321/v1\"\nrequires_openai_auth = false\nexperimental_bearer_token = \"idle-bearer-placeholder\"\n",
         "{\"tokens\":{\"refresh_token\":\"rt\"}}"},
        {"official profile with a mixed API key",
         [] {
             auto p = profile_of("mix", RelayMode::Official);
             p.officialMixApiKey = true;
             p.configContents =
                 "model_provider = \"mix\"\n[model_providers.mix]\nbase_url = \"https://mix.example/v1\"\n"
                 "experimental_bearer_token = \"sk-mix\"\n";
             return selecting(p);
         },
         "", kUntouched,
         "model_provider = \"mix\"\n[model_providers.mix]\nbase_url = \"https://mix.example/v1\"\nexperimental_bearer_token = \"sk-mix\"\nname = \"mix\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n",
         ""},
        {"the maker's relay with a key",
         [] {
             auto p = settings::default_relay_profiles().front();
             p.authContents = R"({"OPENAI_API_KEY":"sk-vandrel"})";
             p.modelList = "v-1\nv-2";
             return selecting(p);
         },
         "", kUntouched,
         "model_provider = \"vandrel\"\nmodel = \"v-1\"\nmodel_catalog_json = \"model-catalogs/default.json\"\n\n[model_providers.vandrel]\nname = \"Vandrel API\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nbase_url = \"http://127.0.0.1:57329/v1\"\n",
         "{\"OPENAI_API_KEY\":\"sk-vandrel\"}"},
        {"the maker's relay without a key leaves auth.json alone",
         [] { return selecting(settings::default_relay_profiles().front()); },
         "", R"({"keep":"me"})",
         "model_provider = \"vandrel\"\n\n[model_providers.vandrel]\nname = \"Vandrel API\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nbase_url = \"http://127.0.0.1:57329/v1\"\n",
         kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlib::ScopedHome home;
        const fs::path codex = home.path() / ".codex";
        if (!c.live_config.empty()) write_text(codex / "config.toml", c.live_config);
        if (c.live_auth != kUntouched) write_text(codex / "auth.json", c.live_auth);
        auto st = launcher_apply_selection(test_neighbours(), std::nullopt, c.settings(), 57329);
        ASSERT_TRUE(st) << st.error().user_text_for_tests();
        EXPECT_EQ(file_or(codex / "config.toml", "<none>"), c.want_config);
        const std::string want_auth = c.want_auth == kUntouched ? (c.live_auth == kUntouched ? "<none>" : c.live_auth)
                                                                : c.want_auth;
        EXPECT_EQ(file_or(codex / "auth.json", "<none>"), want_auth);
    }
}

TEST(Rendering, ProfileConfigRules) {
    struct Case {
        const char* name;
        std::function<RelayProfile()> profile;
        std::string live;  // the Codex home's config.toml
        std::string want;
    };
    const Case cases[] = {
        {"only the selected provider table stays, its keys unchanged",
         [] {
             auto p = profile_of("p", RelayMode::MixedApi);
             p.officialMixApiKey = true;
             p.configContents = "model_provider = \"b\"\n[model_providers.a]\nbase_url = \"https://a\"\n"
                                "[model_providers.b]\nname = \"B\"\nwire_api = \"responses\"\nrequires_openai_auth = false\n"
                                "base_url = \"https://b\"\n";
             return p;
         },
         "", "model_provider = \"b\"\n[model_providers.b]\nname = \"B\"\nwire_api = \"responses\"\n"
             "requires_openai_auth = false\nbase_url = \"https://b\"\n"},
        {"odd key types are repaired",
         [] {
             auto p = profile_of("p", RelayMode::MixedApi);
             p.officialMixApiKey = true;
             p.configContents = "model_provider = \"b\"\n[model_providers.b]\nname = \" \"\nwire_api = 3\n"
                                "requires_openai_auth = \"yes\"\nbase_url = \"https://b\"\n";
             return p;
         },
         "", "model_provider = \"b\"\n[model_providers.b]\nname = \"b\"\nwire_api = \"responses\"\n"
             "requires_openai_auth = true\nbase_url = \"https://b\"\n"},
        {"the live model wins when the profile lists it; its window suffix goes",
         [] {
             auto p = profile_of("p", RelayMode::Official);
             p.officialMixApiKey = true;
             p.configContents = "model = \"m1\"\n[model_providers.custom]\nbase_url = \"https://c\"\n";
             p.modelList = "m1\nm2[1m]";
             return p;
         },
         "model = \"m2[1m]\"\n",
         "model = \"m2\"\nmodel_provider = \"custom\"\n[model_providers.custom]\nbase_url = \"https://c\"\nname = \"custom\"\n"
         "wire_api = \"responses\"\nrequires_openai_auth = true\n"},
        {"a configured model that is not listed keeps its base id",
         [] {
             auto p = profile_of("p", RelayMode::Official);
             p.officialMixApiKey = true;
             p.configContents = "model = \"x[200k]\"\n";
             return p;
         },
         "model = \"other\"\n",
         "model = \"x\"\nmodel_provider = \"custom\"\n\n[model_providers.custom]\nname = \"custom\"\nwire_api = \"responses\"\n"
         "requires_openai_auth = true\n"},
        {"chat completions without an address still goes to the helper",
         [] {
             auto p = profile_of("p", RelayMode::MixedApi);
             p.protocol = RelayProtocol::ChatCompletions;
             p.configContents = "vandrel_vivaze_chat_base_url = \"\"\n";
             return p;
         },
         "", "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"custom\"\nwire_api = \"responses\"\n"
             "requires_openai_auth = true\nbase_url = \"http://127.0.0.1:57321/v1\"\n"},
        {"profiles before the provider section: the provider section moves up",
         [] {
             auto p = profile_of("p", RelayMode::MixedApi);
             p.officialMixApiKey = true;
             p.configContents = "model_provider = \"r\"\n[profiles.fast]\nmodel = \"m\"\n";
             p.authContents = R"({"OPENAI_API_KEY":"k"})";
             return p;
         },
         "", "model_provider = \"r\"\n[model_providers.r]\nname = \"r\"\nwire_api = \"responses\"\n"
             "requires_openai_auth = true\nexperimental_bearer_token = \"k\"\n\n[profiles.fast]\nmodel = \"m\"\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlib::TempDir home;
        if (!c.live.empty()) write_text(home / "config.toml", c.live);
        auto r = relay_config_render_profile_config(home.path(), c.profile(), 57321);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.want);
    }
    auto bad = profile_of("p", RelayMode::MixedApi);
    bad.configContents = "\xEF\xBB\xBF\xEF\xBB\xBFx = [";
    auto r = relay_config_render_profile_config(std::nullopt, bad, 57321);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("config.toml TOML 解析失败：line 1")) << r.error().message();
}

TEST(Rendering, HoistOnlyTheFirstProviderSection) {
    EXPECT_EQ(relay_config_hoist_provider_table("a = 1\n[profiles.x]\nm = 1\n[model_providers.p]\nb = 2\n[other]\nc = 3"),
              "a = 1\n[model_providers.p]\nb = 2\n\n[profiles.x]\nm = 1\n[other]\nc = 3\n");
    EXPECT_EQ(relay_config_hoist_provider_table("[model_providers.p]\nb = 2\n[profiles.x]\n"),
              "[model_providers.p]\nb = 2\n[profiles.x]\n");
    EXPECT_EQ(relay_config_hoist_provider_table("a = 1"), "a = 1\n");
}

TEST(Rendering, AuthTextOfAProfile) {
    testlib::TempDir home;
    EXPECT_EQ(*relay_config_profile_auth_text(home.path(), ""), "");
    write_text(home / "auth.json", R"({"OPENAI_API_KEY":"k","a":1,"b":2})");
    // The last member takes the removed member's place.
    EXPECT_EQ(*relay_config_profile_auth_text(home.path(), " "), "{\n  \"b\": 2,\n  \"a\": 1\n}\n");
    EXPECT_EQ(*relay_config_profile_auth_text(home.path(), R"({"OPENAI_API_KEY":"k"})"), "");
    EXPECT_EQ(relay_config_profile_auth_text(home.path(), "[1]").error().message(), "auth.json 必须是 JSON 对象");
    EXPECT_EQ(relay_config_profile_auth_text(home.path(), "{").error().message(), "auth.json JSON 解析失败");
    EXPECT_EQ(relay_config_write_rendered_config(home.path(), "\xEF\xBB\xBF \n").error().message(), "config.toml 内容不能为空");
}
