// The official login: the system's provider tables turn dormant, the keys
// that select a relay go, OPENAI_API_KEY leaves auth.json.
#include "relay/official.h"

#include <gtest/gtest.h>

#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
using testlib::read_text;
using testlib::write_text;
namespace fs = std::filesystem;

namespace {

const char* const kDormant = "name = \"{}\"\nwire_api = \"responses\"\nbase_url = \"http://127.0.0.1:57321/v1\"\n"
                             "requires_openai_auth = false\nexperimental_bearer_token = \"idle-bearer-placeholder\"\n";

std::string dormant(const std::string& id) {
    std::string t = kDormant;
    t.replace(t.find("{}"), 2, id);
    return t;
}

OfficialConfig render(const std::string& config, std::optional<std::string> live_auth = {},
                      std::optional<std::string> given = {}) {
    testlib::TempDir home;
    if (!config.empty()) write_text(home / "config.toml", config);
    if (live_auth) write_text(home / "auth.json", *live_auth);
    auto r = relay_config_render_official_config(home.path(), given);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : OfficialConfig{};
}

}  // namespace

TEST(Official, ConfigTable) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    const Case cases[] = {
        {"the maker's relay goes dormant, its comments stay",
         "model_provider = \"vandrel\"\nmodel_catalog_json = \"model-catalogs/v.json\"\nkeep = 1\n\n# the maker's relay\n"
         "[model_providers.vandrel]  # here\nbase_url = \"https://gateway.vandrel.ai\"\nexperimental_bearer_token = \"sk\"\n"
         "[mcp_servers.x]\ncommand = \"x\"\n",
         "keep = 1\n\n# the maker's relay\n[model_providers.vandrel]  # here\n" + dormant("vandrel") +
             "[mcp_servers.x]\ncommand = \"x\"\n"},
        {"the selected relay of the user's goes dormant, another one stays",
         "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://m\"\n[model_providers.other]\n"
         "base_url = \"https://o\"\n",
         "[model_providers.mine]\n" + dormant("mine") + "[model_providers.other]\nbase_url = \"https://o\"\n"},
        {"a built-in table is moved first, then goes dormant",
         "model_provider = \"openai\"\n[model_providers.openai]\nbase_url = \"https://o\"\n",
         "[model_providers.openai-custom]\n" + dormant("openai-custom")},
        {"an own id that is not selected goes dormant too",
         "[model_providers.custom]\nbase_url = \"https://c\"\n[model_providers.Tarnwick]\nx = 1\n",
         "[model_providers.custom]\n" + dormant("custom") + "[model_providers.Tarnwick]\n" + dormant("Tarnwick")},
        {"a model_provider line under a table header stays",
         "[profiles.p]\nmodel_provider = \"openai\"\nbase_url = \"x\"\n", "[profiles.p]\nmodel_provider = \"openai\"\nbase_url = \"x\"\n"},
        {"no config.toml", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.in).config_text, c.want);
    }
}

TEST(Official, AuthText) {
    // A ChatGPT login without an API key: auth.json stays as it is.
    EXPECT_EQ(render("", R"({"auth_mode":"chatgpt","tokens":{"refresh_token":"r"}})").auth_text, std::nullopt);
    EXPECT_EQ(render("", R"({"a":1,"OPENAI_API_KEY":"k","b":[2]})").auth_text, R"({"a":1,"b":[2]})");
    EXPECT_EQ(render("", "not json").auth_text, std::nullopt);
    EXPECT_EQ(render("").auth_text, std::nullopt);
    // A given text is used as it is; a blank one counts as none.
    EXPECT_EQ(render("", R"({"OPENAI_API_KEY":"k"})", std::string(" {\"x\":1} ")).auth_text, " {\"x\":1} ");
    EXPECT_EQ(render("", R"({"OPENAI_API_KEY":"k"})", std::string("  ")).auth_text, "{}");
}

// The switch back writes the file in its own line ends, as a relay apply does.
TEST(Official, ApplyKeepsTheLineEndsOfTheFile) {
    for (const char* eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol == std::string("\n") ? "LF" : "CRLF");
        testlib::TempDir home;
        const std::string e(eol);
        write_text(home / "config.toml", "# mine" + e + "model_provider = \"vandrel\"" + e + "approval_policy = \"never\"" + e +
                                             "[tui]" + e + "theme = \"dark\"" + e);
        ASSERT_TRUE(relay_config_apply_official(home.path(), std::nullopt, nullptr));
        EXPECT_EQ(read_text(home / "config.toml"), "# mine" + e + "approval_policy = \"never\"" + e + "[tui]" + e +
                                                       "theme = \"dark\"" + e);
    }
}

TEST(Official, ApplyLeavesALoginAloneAndCleansTheModelsCache) {
    testlib::TempDir home;
    const std::string login = R"({"auth_mode":"chatgpt","tokens":{"refresh_token":"r"}})";
    write_text(home / "auth.json", login);
    write_text(home / "config.toml", "model_provider = \"vandrel\"\n[model_providers.vandrel]\nbase_url = \"u\"\n");
    write_text(home / "models_cache.json",
               R"({"models":[{"slug":"a","description":"自定义供应商 · a","priority":1000},{"slug":"b"}]})");
    ASSERT_TRUE(relay_config_apply_official(home.path(), std::nullopt, nullptr));
    EXPECT_EQ(read_text(home / "auth.json"), login);
    EXPECT_EQ(read_text(home / "config.toml"), "[model_providers.vandrel]\n" + dormant("vandrel"));
    EXPECT_EQ(read_text(home / "models_cache.json"), "{\n  \"models\": [\n    {\n      \"slug\": \"b\"\n    }\n  ]\n}");
    // The previous pair was backed up once; a second apply changes nothing.
    ASSERT_TRUE(relay_config_apply_official(home.path(), std::nullopt, nullptr));
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "backups"), fs::directory_iterator()), 1);
}
