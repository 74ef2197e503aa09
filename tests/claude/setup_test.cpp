#include "claude/setup.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "testlib/fixtures.h"

namespace vv::claude {
namespace {

Json parse(std::string_view text) { return json::parse(text).value(); }

TEST(ClaudeConfigFromJson, DefaultsOfAnEmptyObjectAndAShortArray) {
    auto c = claude_config_from_json(Json::object()).value();
    EXPECT_EQ(c.mode, "official");
    EXPECT_TRUE(c.applyDesktop);
    EXPECT_TRUE(c.applyCli);
    EXPECT_FALSE(c.enhanceDesktop);
    EXPECT_FALSE(c.compactPercent);
    auto a = claude_config_from_json(parse(R"(["gateway"])")).value();
    EXPECT_EQ(a.mode, "gateway");
    EXPECT_TRUE(a.models.empty());
    auto m = claude_config_from_json(parse(R"({"models":[{"id":"a"},["b","B",true,200000]],"Mode":"gateway",
        "model":"x","model":"y","compactPercent":255})")).value();
    ASSERT_EQ(m.models.size(), 2u);
    EXPECT_EQ(m.models[1].displayName, "B");
    EXPECT_EQ(m.models[1].contextWindow, 200000u);
    EXPECT_EQ(m.mode, "official");  // "Mode" is no field
    EXPECT_EQ(m.model, "y");        // a repeated key: the last value
    EXPECT_EQ(m.compactPercent, 255);
}

TEST(ClaudeConfigFromJson, FailuresCarryTheReaderTexts) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"baseUrl":null})", "invalid type: null, expected a string"},
        {R"({"enhanceDesktop":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"compactPercent":256})", "invalid value: integer `256`, expected u8"},
        {R"({"compactPercent":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"compactPercent":"50"})", "invalid type: string \"50\", expected u8"},
        {R"({"models":null})", "invalid type: null, expected a sequence"},
        {R"({"models":["a"]})", "invalid type: string \"a\", expected struct ClaudeModel"},
        {R"({"models":[{"contextWindow":-1}]})", "invalid value: integer `-1`, expected u64"},
        {R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p"])",
         "invalid length 16, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct ClaudeConfig"},
    };
    for (const auto& c : cases) {
        auto r = claude_config_from_json(parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
    EXPECT_EQ(claude_config_from_json(parse(R"({"models":[{"contextWindow":18446744073709551615}]})"))
                  .value()
                  .models[0]
                  .contextWindow,
              18446744073709551615u);
    EXPECT_TRUE(claude_config_from_json(parse(R"({"compactPercent":null,"whatever":{"x":[1,2]}})")));
}

TEST(ClaudeRouteUrlValidate, Table) {
    struct Case {
        const char* in;
        const char* out;    // normalised form, or nullptr
        const char* error;  // message, when it fails
    } cases[] = {
        {"  https://relay.example/v1/  ", "https://relay.example", nullptr},
        {"https://relay.example/api/v1/v1", "https://relay.example/api/v1", nullptr},
        {"https://relay.example/V1", "https://relay.example/V1", nullptr},
        {"HTTPS://Relay.example//v1", "HTTPS://Relay.example/", nullptr},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", nullptr},
        {"ftp://relay.example", nullptr, "线路地址必须为 HTTP 或 HTTPS"},
        {"https://relay.example/?", nullptr, "线路地址不能携带凭据或查询参数"},
        {"https://user@relay.example", nullptr, "线路地址不能携带凭据或查询参数"},
        {"https://relay.example/#x", nullptr, "线路地址不能携带凭据或查询参数"},
        {"not a url", nullptr, "线路地址无效"},
    };
    for (const auto& c : cases) {
        auto r = claude_route_url_validate(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in << ": " << r.error().chain_text();
            EXPECT_EQ(*r, c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.error) << c.in;
        }
    }
}

TEST(ClaudeTargetsResolve, ManagerSettingsChooseTheDesktopFolder) {
    testlib::TempDir home;
    fs::path data = home.path() / ".veroriroveruz";
    auto defaults = claude_target_paths(home.path());
    EXPECT_EQ(defaults.desktop_data_dir, home.path() / "AppData/Local/Claude-3p");
    EXPECT_EQ(defaults.claude_code_settings, home.path() / ".claude/settings.json");

    struct Case {
        const char* settings;  // nullptr: no file
        fs::path desktop;
    } cases[] = {
        {nullptr, defaults.desktop_data_dir},
        {R"({"desktopOfficialProfileId":"{0E8F7E2A-1B2C-4D3E-8F90-A1B2C3D4E5F6}"})",
         defaults.manager_dir / "accounts/profiles/{0E8F7E2A-1B2C-4D3E-8F90-A1B2C3D4E5F6}-3p"},
        {R"({"desktopOfficialProfileId":"not-a-uuid","desktopEnhanced":true})",
         data / "claude/enhanced-data-v3-3p"},
        {R"({"desktopEnhanced":false,"enhanceDesktop":true})", defaults.desktop_data_dir},
        {R"({"desktopEnhanced":"true"})", defaults.desktop_data_dir},
        {R"({"enhanceDesktop":true})", data / "claude/enhanced-data-v3-3p"},
        {"[]", defaults.desktop_data_dir},
    };
    for (const auto& c : cases) {
        fs::remove(defaults.manager_dir / "settings.json");
        if (c.settings) testlib::write_text(defaults.manager_dir / "settings.json", c.settings);
        auto t = claude_targets_resolve_in(home.path(), data);
        ASSERT_TRUE(t) << (c.settings ? c.settings : "none");
        EXPECT_EQ(t->desktop_data_dir, c.desktop) << (c.settings ? c.settings : "none");
    }
    testlib::write_text(defaults.manager_dir / "settings.json", "{not json");
    auto bad = claude_targets_resolve_in(home.path(), data);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "target.manager_settings");
}

TEST(UuidParseAny, FourForms) {
    EXPECT_TRUE(uuid_parse_any("0e8f7e2a1b2c4d3e8f90a1b2c3d4e5f6"));
    EXPECT_TRUE(uuid_parse_any("0E8F7E2A-1B2C-4D3E-8F90-A1B2C3D4E5F6"));
    EXPECT_TRUE(uuid_parse_any("{0e8f7e2a-1b2c-4d3e-8f90-a1b2c3d4e5f6}"));
    EXPECT_TRUE(uuid_parse_any("urn:uuid:0e8f7e2a-1b2c-4d3e-8f90-a1b2c3d4e5f6"));
    EXPECT_FALSE(uuid_parse_any("0e8f7e2a-1b2c-4d3e-8f90-a1b2c3d4e5f"));
    EXPECT_FALSE(uuid_parse_any("0e8f7e2a11b2c-4d3e-8f90-a1b2c3d4e5f6"));
    EXPECT_FALSE(uuid_parse_any("g e8f7e2a1b2c4d3e8f90a1b2c3d4e5f6"));
}

TEST(ClaudeDesktopInferenceConfig, DefaultModelFirstFamiliesAndEffort) {
    auto c = claude_config_from_json(parse(R"({"baseUrl":"https://r/v1/","model":"c","haikuModel":"a","opusModel":"a",
        "models":[{"id":"a","displayName":"A","contextWindow":1000000,"supports1m":false},
                  {"id":"b","contextWindow":999999,"supports1m":true},{"id":"c"}]})")).value();
    Json e = claude_desktop_inference_config(c, "k");
    EXPECT_EQ(e.dump(),
              R"({"inferenceProvider":"gateway","inferenceCredentialKind":"static","inferenceGatewayBaseUrl":"https://r/v1/",)"
              R"("inferenceGatewayApiKey":"k","inferenceGatewayAuthScheme":"bearer","deploymentDisplayName":"VerorirOveruz",)"
              R"("inferenceModels":[{"name":"c"},{"name":"a","labelOverride":"A","supports1m":true,)"
              R"("anthropicFamilyTier":"haiku","isFamilyDefault":true},{"name":"b"}],"toolSearchEnabled":false,)"
              R"("isClaudeCodeForDesktopEnabled":true})");
    c.effort = "high";
    EXPECT_EQ(claude_desktop_inference_config(c, "k")["defaultModelEffort"], "high");
}

TEST(ClaudeModelSerialize, CompactFixedKeys) {
    std::vector<ClaudeModel> models{{"a\"b", "名", true, 5}, {"c", "", false, 0}};
    EXPECT_EQ(claude_models_serialize(models),
              R"([{"id":"a\"b","displayName":"名","supports1m":true,"contextWindow":5},)"
              R"({"id":"c","displayName":"","supports1m":false,"contextWindow":0}])");
    EXPECT_EQ(claude_models_serialize({}), "[]");
}

TEST(UrlHostIsLoopback, Hosts) {
    EXPECT_TRUE(url_host_is_loopback("http://127.0.0.1:9/x"));
    EXPECT_TRUE(url_host_is_loopback("http://127.8.9.10"));
    EXPECT_TRUE(url_host_is_loopback("http://localhost:1"));
    EXPECT_TRUE(url_host_is_loopback("http://[::1]:1"));
    EXPECT_FALSE(url_host_is_loopback("http://127.example.com"));
    EXPECT_FALSE(url_host_is_loopback("http://10.0.0.1"));
}

}  // namespace
}  // namespace vv::claude
