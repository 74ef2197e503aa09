// Relay profile services the settings store relies on: configuration text
// scanning and clean-up, keys, upstream addresses, helper routing and the
// profile normalisation.
#include "relay/relay_config.h"

#include <set>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "common/json_reader.h"
#include "relay/model_suffix.h"
#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
using settings::RelayMode;
using settings::RelayProtocol;

namespace {

std::vector<std::string> header_lines(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& l : vv::toml::scan_lines(text))
        if (l.header) out.emplace_back(l.name);
    return out;
}

RelayProfile make(RelayMode mode, std::string config = "", std::string auth = "", std::string api_key = "") {
    RelayProfile p;
    p.id = "r";
    p.name = "R";
    p.relayMode = mode;
    p.configContents = std::move(config);
    p.authContents = std::move(auth);
    p.apiKey = std::move(api_key);
    return p;
}

// The lines (1-based) where toml++ sees a table or array-of-tables element
// declared by a header.
std::set<std::size_t> toml_header_lines(std::string_view text) {
    std::set<std::size_t> out;
    ::toml::table doc = ::toml::parse(text);
    std::function<void(const ::toml::node&)> walk = [&](const ::toml::node& n) {
        if (const auto* t = n.as_table()) {
            if (!t->is_inline() && t->source().begin.line > 0) {
                auto line = t->source().begin.line;
                auto col = t->source().begin.column;
                std::string_view l = text;
                for (std::size_t i = 1; i < line; ++i) l = l.substr(l.find('\n') + 1);
                if (l.size() >= col && l[col - 1] == '[') out.insert(line);
            }
            for (const auto& [k, v] : *t) walk(v);
        } else if (const auto* a = n.as_array()) {
            for (const auto& e : *a) walk(e);
        }
    };
    walk(doc);
    return out;
}

}  // namespace

TEST(ConfigLines, HeadersComeFromTheStructureNotFromLineShapes) {
    struct Case {
        const char* text;
        std::vector<std::string> headers;
    } cases[] = {
        {"a = 1\n[x]\nb = 2\n", {"[x]"}},
        {"  [x.y]  \r\n", {"[x.y]"}},
        {"[[arr]]\n[[arr]]\n", {"[[arr]]", "[[arr]]"}},
        {"[x] # note\n", {"[x]"}},
        {"[\"a]b\".c]\n", {"[\"a]b\".c]"}},
        {"s = \"\"\"\n[x]\n\"\"\"\n[y]\n", {"[y]"}},
        {"s = '''\n[x]\n'''\n", {}},
        {"s = \"\"\"one \\\"\"\" quote\n[x]\n\"\"\"\n", {}},
        {"s = \"\"\"\"\"\"\n[x]\n", {"[x]"}},  // empty multi-line string
        {"s = \"\"\"a\"\"\"\"\n[x]\n", {"[x]"}},  // a quote right before the closing quotes
        {"a = [\n  [1],\n  [2]\n]\n[x]\n", {"[x]"}},
        {"a = [ # comment [\n  1,\n]\n[x]\n", {"[x]"}},
        {"a = \"[x]\"\n", {}},
        {"a = '#' # ] [\n[x]\n", {"[x]"}},
        {"# [x]\n", {}},
        {"[x\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(header_lines(c.text), c.headers) << c.text;
}

TEST(ConfigLines, AgreeWithTheTomlParserOnValidDocuments) {
    const char* corpus[] = {
        "model = \"gpt-5\"\n[model_providers.a]\nname = \"a\"\n[model_providers.b]\nx = 1\n",
        "p = \"\"\"\n[mcp_servers.x]\ncommand = 1\n\"\"\"\n[mcp_servers.y]\ncommand = \"y\"\n",
        "arr = [\n  [1, 2],\n  [3],\n]\n[[profiles]]\nname = \"a\"\n[[profiles]]\nname = \"b\"\n",
        "t = { a = 1, b = [ { c = 2 } ] }\n[a.b.c]\nd = 1\n[a]\ne = 2\n",
        "lit = '''\n[not]\n'''\n\n# [also.not]\n[\"quoted.key\"]\nv = 'x'\n",
        "x.y = 1\n[z] # trailing\n[[z.w]]\nq = 1\n",
    };
    for (const char* text : corpus) {
        std::set<std::size_t> ours;
        auto lines = vv::toml::scan_lines(text);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].header) ours.insert(i + 1);
        EXPECT_EQ(ours, toml_header_lines(text)) << text;
    }
}

TEST(ConfigText, NormalizeDropsRepeats) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"model = \"a\"\nmodel = \"b\"\n", "model = \"a\"\n"},
        {"\n\n[t]\nx = 1\n[u]\ny = 2\n[t]\nx = 3\nz = 4\n[v]\n", "[t]\nx = 1\n[u]\ny = 2\n[v]\n"},
        {"a.b = 1\na.b = 2\n", "a.b = 1\na.b = 2\n"},  // dotted keys are never compared
        {"[t]\nmodel = 1\n[u]\nmodel = 2\n", "[t]\nmodel = 1\n[u]\nmodel = 2\n"},
        {"  \n\t\n", ""},
        {"", ""},
        {"k = 1\r\nk = 2\r\n", "k = 1\n"},
        // A repeated key takes its multi-line value with it.
        {"p = 1\np = \"\"\"\nq = 2\n\"\"\"\nq = 3\n", "p = 1\nq = 3\n"},
        // A line inside a multi-line string is not a key.
        {"s = \"\"\"\nk = 1\n\"\"\"\nk = 2\n", "s = \"\"\"\nk = 1\n\"\"\"\nk = 2\n"},
        // Array-of-tables headers add elements; they are not repeats.
        {"[[a]]\nx = 1\n[[a]]\nx = 2\n", "[[a]]\nx = 1\n[[a]]\nx = 2\n"},
        {"# c\n# c\nk = 1\n", "# c\n# c\nk = 1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(vv::toml::normalize_config_text(c.in), c.out) << c.in;
}

TEST(ConfigText, RemoveTopLevelKeyAndTopLevelValue) {
    EXPECT_EQ(vv::toml::remove_top_level_key("model = 1\r\nx = 2\n[t]\nmodel = 3\n", "model"), "x = 2\n[t]\nmodel = 3\n");
    EXPECT_EQ(vv::toml::remove_top_level_key("a = 1\r\nb = 2", "c"), "a = 1\nb = 2");
    EXPECT_EQ(vv::toml::remove_top_level_key("a = 1\n", "a"), "");
    EXPECT_EQ(vv::toml::remove_top_level_key("m = \"\"\"\nx\n\"\"\"\nk = 1\n", "m"), "k = 1\n");

    EXPECT_EQ(vv::toml::top_level_value("model = \"gpt\" # c\n", "model"), " \"gpt\" # c");
    EXPECT_EQ(vv::toml::top_level_value("# model = 1\n\n[t]\nmodel = 2\n", "model"), std::nullopt);
    EXPECT_EQ(vv::toml::top_level_value("x=1\nmodel=2", "model"), "2");
    EXPECT_EQ(vv::toml::top_level_value("s = \"\"\"\nmodel = 1\n\"\"\"\n", "model"), std::nullopt);
    EXPECT_EQ(vv::toml::text_with_newline("  a\n\n"), "a\n");
    EXPECT_EQ(vv::toml::text_with_newline(" \n"), "");
}

TEST(ConfigToml, BearerTokenAndProvider) {
    struct Case {
        std::string text;
        std::optional<std::string> token;
    } cases[] = {
        {"\xEF\xBB\xBF\xEF\xBB\xBFmodel_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \"  tok  \"\n",
         "tok"},
        // What the system writes it reads back: an inline table holds the token as well.
        {"model_provider = \"p\"\nmodel_providers = { p = { experimental_bearer_token = \"t2\" } }\n", "t2"},
        {"model_provider = \"p\"\n[model_providers]\np = { experimental_bearer_token = \"t3\" }\n", "t3"},
        {"model_provider = \" p \"\n[model_providers.p]\nexperimental_bearer_token = \"t4\"\n", "t4"},
        {"[model_providers.p]\nexperimental_bearer_token = \"t\"\n", std::nullopt},
        {"model_provider = \"q\"\n[model_providers.p]\nexperimental_bearer_token = \"t\"\n", std::nullopt},
        {"model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \"  \"\n", std::nullopt},
        {"model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = 5\n", std::nullopt},
        {"model_provider = \"p\"\nmodel_providers = 3\n", std::nullopt},
        {"not toml = = =", std::nullopt},
        {"   ", std::nullopt},
        // Read as TOML 1.0 reads it: the U+FEFF after the line-ending backslash stays.
        {"model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \"\"\"sk-a\\\n  \xEF\xBB\xBF"
         "b\"\"\"\n",
         "sk-a\xEF\xBB\xBF" "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(vv::toml::text_bearer_token(c.text), c.token) << c.text;
    EXPECT_EQ(vv::toml::text_bearer_token(cases[1].text), "t2");
    EXPECT_TRUE(vv::toml::names_model_provider("\xEF\xBB\xBFmodel_provider = \"x\"\n"));
    EXPECT_FALSE(vv::toml::names_model_provider("model_provider = 3\n"));
    EXPECT_FALSE(vv::toml::names_model_provider("model_provider = \" \"\n"));
    EXPECT_FALSE(vv::toml::names_model_provider(""));
}

TEST(AuthText, ApiKeyLoginAndSanitising) {
    EXPECT_EQ(relay_config_auth_api_key(R"({"OPENAI_API_KEY": "  sk-1 "})"), "sk-1");
    EXPECT_EQ(relay_config_auth_api_key(R"({"OPENAI_API_KEY": "  "})"), std::nullopt);
    EXPECT_EQ(relay_config_auth_api_key(R"({"OPENAI_API_KEY": 1})"), std::nullopt);
    EXPECT_EQ(relay_config_auth_api_key(R"(["OPENAI_API_KEY"])"), std::nullopt);
    EXPECT_EQ(relay_config_auth_api_key("nope"), std::nullopt);

    EXPECT_TRUE(relay_config_is_chatgpt_auth(R"({"auth_mode": "ChatGPT", "tokens": {"refresh_token": "r"}})"));
    EXPECT_FALSE(relay_config_is_chatgpt_auth(R"({"auth_mode": "chatgpt ", "tokens": {"refresh_token": "r"}})"));
    EXPECT_FALSE(relay_config_is_chatgpt_auth(R"({"auth_mode": "chatgpt", "tokens": {"id_token": " "}})"));
    EXPECT_FALSE(relay_config_is_chatgpt_auth(R"({"auth_mode": "chatgpt"})"));

    EXPECT_EQ(*relay_config_sanitize_auth_json(R"({"a": 1, "OPENAI_API_KEY": "k", "b": 2, "c": 3})"),
              "{\n  \"a\": 1,\n  \"c\": 3,\n  \"b\": 2\n}\n");
    EXPECT_EQ(*relay_config_sanitize_auth_json(R"({"OPENAI_API_KEY": "k"})"), "");
    EXPECT_EQ(*relay_config_sanitize_auth_json("  "), "");
    EXPECT_EQ(relay_config_sanitize_auth_json("[1]").error().message(), "auth.json 必须是 JSON 对象");
    EXPECT_EQ(relay_config_sanitize_auth_json("{x").error().message(), "auth.json JSON 解析失败");
}

TEST(RelayProfileKey, EffectiveApiKey) {
    const std::string provider_token =
        "model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \" tok \"\n";
    struct Case {
        RelayProfile p;
        std::string want;
    } cases[] = {
        {make(RelayMode::Aggregate, provider_token, R"({"OPENAI_API_KEY": "k"})", "x"), "pooled-relay-bearer-dummy"},
        {make(RelayMode::PureApi, provider_token, R"({"OPENAI_API_KEY": " k "})"), "k"},
        {make(RelayMode::PureApi, provider_token, R"({"OPENAI_API_KEY": " "})"), "tok"},
        {make(RelayMode::MixedApi, "", "", "  legacy "), "legacy"},
        {make(RelayMode::Official, provider_token, R"({"OPENAI_API_KEY": "k"})"), "tok"},
        {make(RelayMode::Official, "", R"({"OPENAI_API_KEY": "k"})", " a "), "a"},
        {make(RelayMode::Official, "broken = = toml", "", ""), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_profile_effective_api_key(c.p), c.want);
}

TEST(RelayProfileUrl, ChatBaseUrl) {
    auto chat = [](std::string config, std::string upstream = "", std::string base = "") {
        RelayProfile p = make(RelayMode::MixedApi, std::move(config));
        p.protocol = RelayProtocol::ChatCompletions;
        p.upstreamBaseUrl = std::move(upstream);
        p.baseUrl = std::move(base);
        return p;
    };
    auto responses = [](std::string config, std::string upstream = "", std::string base = "") {
        RelayProfile p = make(RelayMode::MixedApi, std::move(config));
        p.upstreamBaseUrl = std::move(upstream);
        p.baseUrl = std::move(base);
        return p;
    };
    const std::string helper = "http://127.0.0.1:57321/v1";
    struct Case {
        RelayProfile p;
        std::string want;
    } cases[] = {
        {make(RelayMode::Aggregate, "base_url = \"https://x\""), helper},
        {chat("vandrel_vivaze_chat_base_url = \"https://c/v1\"\n", "", "https://b"), "https://c/v1"},
        {chat("", " https://u ", "https://b"), "https://u"},
        {chat("", "", " https://b "), "https://b"},
        {chat("model_provider = \"p\"\n[model_providers.p]\nbase_url = \"" + helper + "\"\n"), ""},
        {responses("model_provider = \"p\"\n[model_providers.p]\nbase_url = \"" + helper + "\"\n", " https://up ",
                   "https://b"),
         "https://up"},
        {responses("model_provider = \"openai\"\nopenai_base_url = \"https://o/v1\"\n"), "https://o/v1"},
        {responses("model_provider = \"openai\"\nopenai_base_url = \"https://o/v1\"\n[model_providers.openai]\n"
                   "base_url = \"https://t/v1\"\n"),
         "https://t/v1"},
        {responses("model_provider = \"a\"\n[model_providers.a]\nname = \"a\"\n[model_providers.b]\n"
                   "base_url = \" https://second \"\n"),
         "https://second"},
        {responses("model_provider = \"a\"\n[model_providers.z]\nbase_url = \"https://z\"\n[model_providers.b]\n"
                   "base_url = \"https://b\"\n"),
         "https://b"},
        {responses("base_url = \"https://top\"\n"), "https://top"},
        {responses("not = = toml", "https://up", " https://b "), "https://b"},
        // Only the upstream address: it is the address (never none, which
        // would leave Codex sending the key to its own default endpoint).
        {responses("", " https://up ", ""), "https://up"},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_profile_chat_base_url(c.p), c.want) << c.p.configContents;
}

TEST(RelayProfileUrl, RoutesViaHelper) {
    const std::string with_url = "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://x/v1\"\n";
    auto p = make(RelayMode::MixedApi, with_url);
    EXPECT_TRUE(relay_profile_routes_via_chat_base_url(p));
    p.officialMixApiKey = true;
    EXPECT_FALSE(relay_profile_routes_via_chat_base_url(p));
    p.protocol = RelayProtocol::ChatCompletions;
    EXPECT_TRUE(relay_profile_routes_via_chat_base_url(p));
    EXPECT_FALSE(relay_profile_routes_via_chat_base_url(make(RelayMode::PureApi, "")));
    EXPECT_TRUE(relay_profile_routes_via_chat_base_url(make(RelayMode::PureApi, with_url)));
    EXPECT_FALSE(relay_profile_routes_via_chat_base_url(make(RelayMode::Official, with_url)));
}

// The maker's relay in direct mode goes through the helper unless the saved
// API route is the direct one; another relay in direct mode never does.
TEST(RelayProfileUrl, DirectModeFollowsTheSavedApiRoute) {
    const std::string with_url = "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://x/v1\"\n";
    auto other = make(RelayMode::PureApi, with_url);
    other.directMode = true;
    auto maker = other;
    maker.name = "Vandrel API";
    struct Case {
        const char* saved;  // api-route.json, none: no file
        bool maker_routes;
    };
    const Case cases[] = {
        {nullptr, false},
        {R"({"routeId": "default"})", false},
        {R"({"routeId": "hk-1"})", true},
        {"not json", true},  // unreadable: the rules below decide
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved ? c.saved : "no file");
        testlib::ScopedHome home;
        if (c.saved) testlib::write_text(home.data_dir() / "api-route.json", c.saved);
        EXPECT_FALSE(relay_profile_routes_via_chat_base_url(other));
        EXPECT_EQ(relay_profile_routes_via_chat_base_url(maker), c.maker_routes);
    }
}

TEST(RelayProfileNormalize, MakerRelay) {
    RelayProfile p = make(RelayMode::MixedApi,
                          "model = \"m\"\nmodel_provider = \"vandrel\"\nmodel_context_window = 5\n"
                          "model_auto_compact_token_limit = 4\n[model_providers.vandrel]\nmodel = \"stay\"\n"
                          "base_url = \"https://gateway.vandrel.ai/v1\"\n");
    p.protocol = RelayProtocol::ChatCompletions;
    p.testModel = "t";
    p.userAgent = "ua";
    p.contextWindow = "100";
    p.autoCompactLimit = "90";
    p.officialMixApiKey = true;
    p.upstreamBaseUrl = "https://gateway.vandrel.ai/v1";
    const std::string url_before = relay_profile_chat_base_url(p);
    ASSERT_TRUE(relay_config_normalize_profile(p));
    EXPECT_EQ(p.relayMode, RelayMode::PureApi);
    EXPECT_EQ(p.protocol, RelayProtocol::Responses);
    EXPECT_FALSE(p.officialMixApiKey);
    EXPECT_TRUE(p.testModel.empty() && p.userAgent.empty() && p.contextWindow.empty() && p.autoCompactLimit.empty());
    EXPECT_EQ(p.configContents,
              "model_provider = \"vandrel\"\n[model_providers.vandrel]\nmodel = \"stay\"\n"
              "base_url = \"https://gateway.vandrel.ai/v1\"\n");
    EXPECT_EQ(p.upstreamBaseUrl, url_before);
    EXPECT_EQ(p.baseUrl, url_before);

    // A maker relay known only by its address keeps it even without a configuration.
    RelayProfile bare = make(RelayMode::PureApi);
    bare.upstreamBaseUrl = "https://gateway.vandrel.ai";
    ASSERT_TRUE(relay_config_normalize_profile(bare));
    EXPECT_EQ(bare.upstreamBaseUrl, "https://gateway.vandrel.ai");
}

TEST(RelayProfileNormalize, WindowSuffixMove) {
    RelayProfile p = make(RelayMode::Official);
    p.modelList = "a[200k]\r\nb";
    ASSERT_TRUE(relay_config_normalize_profile(p));
    EXPECT_EQ(p.modelList, "a\nb");
    EXPECT_EQ(p.modelWindows, R"({"a":"200000"})");
    RelayProfile kept = make(RelayMode::Official);
    kept.modelList = "a[1m]";
    kept.modelWindows = "{}";
    ASSERT_TRUE(relay_config_normalize_profile(kept));
    EXPECT_EQ(kept.modelList, "a[1m]");
    RelayProfile plain = make(RelayMode::Official);
    plain.modelList = "a, b";
    ASSERT_TRUE(relay_config_normalize_profile(plain));
    EXPECT_EQ(plain.modelWindows, "");  // no suffix to move; the list is only merged
    EXPECT_EQ(plain.modelList, "a\nb");
}

TEST(RelayProfileNormalize, OfficialOnly) {
    RelayProfile legacy = make(RelayMode::Official, "model_provider = \"x\"\n", R"({"OPENAI_API_KEY": "k"})");
    legacy.baseUrl = "https://old";
    legacy.upstreamBaseUrl = "https://old";
    legacy.model = "m";
    legacy.modelList = "n";
    ASSERT_TRUE(relay_config_normalize_profile(legacy));
    EXPECT_EQ(legacy.configContents, "");
    EXPECT_EQ(legacy.authContents, "");
    EXPECT_EQ(legacy.modelList, "m\nn");
    EXPECT_TRUE(legacy.model.empty() && legacy.baseUrl.empty() && legacy.upstreamBaseUrl.empty());

    RelayProfile login = make(RelayMode::Official, "approval_policy = \"never\"\n",
                              R"({"auth_mode": "chatgpt", "tokens": {"access_token": "a"}})");
    ASSERT_TRUE(relay_config_normalize_profile(login));
    EXPECT_EQ(login.configContents, "approval_policy = \"never\"\n");  // names no provider: kept
    EXPECT_EQ(login.authContents, "{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\n    \"access_token\": \"a\"\n  }\n}\n");
}

TEST(RelayProfileNormalize, RelayProfiles) {
    RelayProfile pure = make(RelayMode::PureApi, "", "", " sk-9 ");
    pure.upstreamBaseUrl = "https://u/v1";
    ASSERT_TRUE(relay_config_normalize_profile(pure));
    EXPECT_EQ(pure.authContents, R"({"OPENAI_API_KEY":"sk-9"})");
    EXPECT_EQ(pure.apiKey, "sk-9");
    // An empty configuration: the entered address is not replaced by an empty one.
    EXPECT_EQ(pure.upstreamBaseUrl, "https://u/v1");

    RelayProfile mixed = make(RelayMode::MixedApi,
                              "model = \"gpt-5\"\nmodel_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://p/v1\"\n");
    mixed.modelList = "x, gpt-5\n\nx,y";
    const std::string config = mixed.configContents;
    ASSERT_TRUE(relay_config_normalize_profile(mixed));
    EXPECT_EQ(mixed.configContents, config);
    EXPECT_EQ(mixed.model, "gpt-5");
    EXPECT_EQ(mixed.modelList, "gpt-5\nx\ny");
    EXPECT_EQ(mixed.upstreamBaseUrl, "https://p/v1");
    EXPECT_EQ(mixed.baseUrl, "https://p/v1");
    EXPECT_EQ(relay_config_merge_model_list("m", "x\nm\n\nx,y"), "m\nx\ny");
}

TEST(ModelSuffix, Grammar) {
    struct Case {
        const char* in;
        const char* base;
        std::optional<std::uint64_t> window;
    } cases[] = {
        {"gpt-5[1m]", "gpt-5", 1000000},
        {"gpt-5[1M]", "gpt-5", 1000000},
        {"  gpt-5 [ +200 k ] ", "gpt-5", 200000},
        {"a[128000]", "a", 128000},
        {"a[1m] x", "a[1m] x", std::nullopt},
        {"[1m]", "[1m]", std::nullopt},
        {"a[beta][2k]", "a[beta]", 2000},
        {"a[beta]", "a[beta]", std::nullopt},
        {"a[0]", "a[0]", std::nullopt},
        {"a[0k]", "a[0k]", std::nullopt},
        {"a[1.5k]", "a[1.5k]", std::nullopt},
        {"a[-1]", "a[-1]", std::nullopt},
        {"a[1kk]", "a[1kk]", std::nullopt},
        {"a[1g]", "a[1g]", std::nullopt},
        {"a[18446744073709551616]", "a[18446744073709551616]", std::nullopt},
        {"a[18446744073709551615]", "a", 18446744073709551615ull},
        {"a[18446744073709552m]", "a[18446744073709552m]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = model_suffix_parse(c.in);
        EXPECT_EQ(r.base, c.base) << c.in;
        EXPECT_EQ(r.window, c.window) << c.in;
    }
}
TEST(ProviderDisplayName, NameThenIdThenPlaceholder) {
    settings::RelayProfile p;
    p.name = "  中转 A ";
    p.id = "r1";
    EXPECT_EQ(provider_display_name(p), "中转 A");
    p.name = " \t";
    p.id = "  r1  ";
    EXPECT_EQ(provider_display_name(p), "r1");
    p.id = "\u3000";
    EXPECT_EQ(provider_display_name(p), "未命名供应商");
}

