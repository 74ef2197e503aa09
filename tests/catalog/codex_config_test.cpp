// What the catalogue reads of the Codex home and how it names the upstream's
// model list: config.toml, auth.json, the key chain, model list URLs and the
// model ids of an answer.
#include "catalog/codex_config.h"
#include "catalog/probe.h"

#include <gtest/gtest.h>

#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::catalog;

TEST(CodexConfig, ValuesTablesAndTheSelectedProfile) {
    auto snap = codex_config_parse(R"(model = "top"
model_provider = "p1"
profile = "fast"
count = 3
flag = true
inline_provider = { base_url = "https://x" }

[profiles.fast]
model = "from-profile"

[model_providers."p1"]
base_url = 'https://lit.example/v1'  # a literal string
name = "Provider one"  # with a comment
port = 8080

[model_providers.p1.nested]
base_url = "ignored"

[model_providers.p2]
base_url = """
multi"""
)");
    ASSERT_FALSE(snap.read_error);
    EXPECT_EQ(snap.effective.at("model"), "from-profile");
    EXPECT_EQ(snap.top_level.at("model"), "top");
    EXPECT_EQ(snap.top_level.at("count"), "3");
    EXPECT_EQ(snap.top_level.at("flag"), "true");
    EXPECT_FALSE(snap.top_level.count("inline_provider"));
    ASSERT_TRUE(snap.model_providers.count("p1"));
    EXPECT_EQ(snap.model_providers.at("p1").at("base_url"), "https://lit.example/v1");
    EXPECT_EQ(snap.model_providers.at("p1").at("name"), "Provider one");
    EXPECT_EQ(snap.model_providers.at("p1").at("port"), "8080");
    EXPECT_FALSE(snap.model_providers.at("p1").count("nested"));
    EXPECT_EQ(snap.model_providers.at("p2").at("base_url"), "multi");

    // A profile that names no section changes nothing.
    auto plain = codex_config_parse("model = \"m\"\nprofile = \"none\"\n");
    EXPECT_EQ(plain.effective.at("model"), "m");
    // Providers as inline or dotted tables are providers too.
    auto inline_table = codex_config_parse("model_providers = { a = { base_url = \"https://a\" } }\n");
    EXPECT_EQ(inline_table.model_providers.at("a").at("base_url"), "https://a");
    auto dotted = codex_config_parse("model_providers.b.base_url = \"https://b\"\n");
    EXPECT_EQ(dotted.model_providers.at("b").at("base_url"), "https://b");
}

TEST(CodexConfig, FilesThatCannotBeRead) {
    testlib::TempDir dir;
    EXPECT_EQ(codex_config_read(dir / "config.toml").read_error, "missing");
    testlib::write_text(dir / "bad.toml", "a = \"\xff\"\n");
    auto bad = codex_config_read(dir / "bad.toml");
    ASSERT_TRUE(bad.read_error);
    EXPECT_NE(*bad.read_error, "missing");
    EXPECT_TRUE(bad.effective.empty());
    testlib::write_text(dir / "broken.toml", "[model_providers.x\n");
    EXPECT_TRUE(codex_config_read(dir / "broken.toml").read_error->starts_with("config.toml 不是有效的 TOML："));
}

TEST(CodexConfig, AuthJsonKey) {
    testlib::TempDir dir;
    struct C {
        const char* text;
        const char* want;
    };
    const C cases[] = {{R"({"OPENAI_API_KEY": "  sk-1  "})", "sk-1"},
                       {R"({"OPENAI_API_KEY": 5, "api_key": "sk-2"})", "sk-2"},
                       {R"({"OPENAI_API_KEY": "  ", "token": "t"})", "t"},
                       {R"(["sk"])", ""},
                       {"not json", ""}};
    for (const auto& c : cases) {
        testlib::write_text(dir / "auth.json", c.text);
        EXPECT_EQ(codex_auth_json_api_key(dir / "auth.json"), c.want) << c.text;
    }
    EXPECT_EQ(codex_auth_json_api_key(dir / "missing.json"), "");
}

TEST(CodexConfig, UpstreamCandidate) {
    auto env = EnvironmentSnapshot::of({{"SET_KEY", " sk-env "}, {"OPENAI_API_KEY", "sk-generic"}, {"BLANK", " "}});
    auto candidate = [&](const std::string& text) {
        auto snap = codex_config_parse(text);
        return codex_config_upstream_candidate(snap.model_providers, snap.effective, env, "sk-auth");
    };
    struct C {
        const char* name;
        std::string config;
        std::optional<std::string> id;
        std::string key;
    };
    const C cases[] = {
        {"single table without model_provider", "[model_providers.only]\nbase_url = \"https://o\"\n", "config:only", ""},
        {"two tables without model_provider", "[model_providers.a]\nbase_url = \"https://a\"\n[model_providers.b]\nbase_url = \"https://b\"\n", std::nullopt, ""},
        {"provider without a table", "model_provider = \"openai\"\n", std::nullopt, ""},
        {"blank base URL", "model_provider = \"a\"\n[model_providers.a]\nbase_url = \"  \"\n", std::nullopt, ""},
        {"own key wins over the variable", "model_provider = \"a\"\n[model_providers.a]\nbase_url = \"https://a\"\napi_key = \"sk-own\"\nenv_key = \"SET_KEY\"\n", "config:a", "sk-own"},
        {"unset variable, then the next field", "model_provider = \"a\"\n[model_providers.a]\nbase_url = \"https://a\"\nenv_key = \"UNSET\"\napi_key_env = \"SET_KEY\"\n", "config:a", "sk-env"},
        {"blank variable counts as unset", "model_provider = \"a\"\n[model_providers.a]\nbase_url = \"https://a\"\nenv_key = \"BLANK\"\n", "config:a", ""},
        {"generic keys only for the login provider", "model_provider = \"a\"\n[model_providers.a]\nbase_url = \"https://a\"\n", "config:a", ""},
        {"login provider: variables first", "model_provider = \"a\"\n[model_providers.a]\nbase_url = \"https://a\"\nrequires_openai_auth = true\n", "config:a", "sk-generic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = candidate(c.config);
        ASSERT_EQ(got.has_value(), c.id.has_value());
        if (!got) continue;
        EXPECT_EQ(got->id, *c.id);
        EXPECT_EQ(got->api_key, c.key);
        EXPECT_EQ(got->type, "config");
    }
    auto no_env = EnvironmentSnapshot::of({});
    auto snap = codex_config_parse("model_provider = \"a\"\n[model_providers.a]\nbase_url = \"https://a\"\nrequires_openai_auth = true\n");
    EXPECT_EQ(codex_config_upstream_candidate(snap.model_providers, snap.effective, no_env, "sk-auth")->api_key, "sk-auth");
    auto named = codex_config_parse("[model_providers.x]\nbase_url = \"https://x\"\nname = \" Named \"\n");
    EXPECT_EQ(codex_config_upstream_candidate(named.model_providers, named.effective, no_env, "")->name, "Named");
}

TEST(ProbeUrls, ModelListAddresses) {
    struct C {
        const char* base;
        const char* models;
    };
    const C cases[] = {
        {"https://relay.example/v1/", "https://relay.example/v1/models"},
        {"https://relay.example", "https://relay.example/v1/models"},
        {"https://relay.example/api/v4", "https://relay.example/api/v4/models"},
        {"https://relay.example/video", "https://relay.example/video/v1/models"},
        {"https://relay.example/v1/models/", "https://relay.example/v1/models"},
        {"https://relay.example/v1beta", "https://relay.example/v1beta/models"},
        {"https://relay.example/api", "https://relay.example/api/v1/models"},
        {"https://User:Secret@Relay.Example:443/v1?key=k#frag", "https://relay.example/v1/models"},
        {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/models"},
        {"v2relay", "v2relay/models"},
        {"///", ""},
        {"?only-query", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(upstream_models_url(c.base), c.models) << c.base;
    EXPECT_EQ(upstream_url_normalize("HTTPS://User:Secret@Relay.Example:8443/v1?x#y"), "https://relay.example:8443/v1");
    EXPECT_FALSE(upstream_url_has_version_suffix("https://x/v"));
    EXPECT_FALSE(upstream_url_has_version_suffix(""));
}

TEST(ProbeUrls, ModelIdsOfAnAnswer) {
    struct C {
        const char* body;
        std::vector<std::string> ids;
    };
    const C cases[] = {
        {R"({"data": [{"id": " a "}, {"id": "a"}, "b", {"name": "c"}, 7]})", {"a", "b", "c"}},
        {R"({"data": [], "id": "x"})", {"x"}},
        {R"({"data": [], "models": ["m1"]})", {"m1"}},
        {R"({"models": {"data": [{"id": "d1"}]}})", {"d1"}},
        {R"(["a", " a ", ""])", {"a"}},
        {R"({"id": "single"})", {"single"}},
        {R"("just a string")", {}},
        {R"({"data": [{"id": " ", "model": " m "}]})", {"m"}},
        {R"({"items": [{"data": [{"id": "deep"}]}]})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(upstream_model_ids_from_json(Json::parse(c.body)), c.ids) << c.body;
}
