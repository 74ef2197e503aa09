// The edits that the Codex configuration code makes, written against this API
// on realistic texts: merging a common configuration, normalising provider
// tables, selecting and carrying over MCP servers, a dormant provider table,
// and cutting a text into tables. The operations themselves belong to their
// callers; these tests pin down that the editor gives them what they need.

#include <gtest/gtest.h>

#include "toml/document.h"
#include "toml/oracle.h"

namespace vv::toml {
namespace {

using testing::agrees_with_tomlpp;

Document parsed(std::string_view text) {
    auto d = Document::parse(text);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : Document();
}

Path join(Path p, const std::string& k) {
    p.push_back(k);
    return p;
}

// Overlay wins for values; tables merge key by key at every depth.
void merge(Document& target, const Path& tp, const Document& overlay, const Path& op) {
    for (const auto& k : overlay.keys(op)) {
        Path o = join(op, k), t = join(tp, k);
        auto tk = target.kind(t);
        if (tk && is_table_like(*tk) && is_table_like(*overlay.kind(o))) {
            merge(target, t, overlay, o);
            continue;
        }
        ASSERT_TRUE(target.copy_from(overlay, o, t));
    }
}

TEST(TomlConsumers, MergeCommonConfigurationIntoARenderedOne) {
    Document target = parsed(
        "model = \"gpt-5\"\nmodel_provider = \"relay\"\n\n[model_providers.relay]\nbase_url = "
        "\"http://127.0.0.1:57321/v1\"\n\n[mcp_servers.mine]\ncommand = \"mine\"\n");
    Document common = parsed(
        "approval_policy = \"never\"  # common\n\n[mcp_servers.shared]\ncommand = \"shared\"\n\n[mcp_servers.mine]\n"
        "args = [\"--x\"]\n\n[tui]\nnotifications = true\n");
    merge(target, {}, common, {});
    EXPECT_EQ(target.print(),
              "model = \"gpt-5\"\nmodel_provider = \"relay\"\napproval_policy = \"never\"  # common\n\n"
              "[model_providers.relay]\nbase_url = \"http://127.0.0.1:57321/v1\"\n\n[mcp_servers.mine]\ncommand = "
              "\"mine\"\nargs = [\"--x\"]\n\n[mcp_servers.shared]\ncommand = \"shared\"\n\n[tui]\nnotifications = true\n");
    EXPECT_TRUE(agrees_with_tomlpp(target));
}

TEST(TomlConsumers, MergeIntoInlineAndDottedTables) {
    Document target = parsed("tui = { theme = \"dark\" }\nfeatures.a = true\n");
    Document common = parsed("[tui]\nnotifications = true\n\n[features]\nb = false\n");
    merge(target, {}, common, {});
    EXPECT_EQ(target.print(), "tui = { theme = \"dark\", notifications = true }\nfeatures.a = true\nfeatures.b = false\n");
    EXPECT_TRUE(agrees_with_tomlpp(target));
}

TEST(TomlConsumers, NormaliseABuiltInProviderWrittenInline) {
    Document doc = parsed(
        "model_provider = \"openai\"\nmodel_providers = { openai = { base_url = \"https://proxy.example/v1\" } }\n\n"
        "[profiles.work]\nmodel_provider = \"openai\"\n");
    ASSERT_EQ(doc.kind({"model_providers"}), Kind::InlineTable);
    ASSERT_TRUE(doc.make_standard({"model_providers"}));
    ASSERT_TRUE(doc.rename({"model_providers", "openai"}, "openai-custom"));
    for (const auto& p : doc.keys({"profiles"})) {
        if (doc.get_string({"profiles", p, "model_provider"}) == "openai") {
            ASSERT_TRUE(doc.set({"profiles", p, "model_provider"}, Value::string("openai-custom")));
        }
    }
    ASSERT_TRUE(doc.set({"model_provider"}, Value::string("openai-custom")));
    ASSERT_EQ(doc.kind({"model_providers", "openai-custom"}), Kind::InlineTable);
    ASSERT_TRUE(doc.make_standard({"model_providers", "openai-custom"}));
    ASSERT_TRUE(doc.set({"model_providers", "openai-custom", "wire_api"}, Value::string("responses")));
    ASSERT_TRUE(doc.set({"model_providers", "openai-custom", "name"}, Value::string("openai-custom")));
    EXPECT_EQ(doc.print(),
              "model_provider = \"openai-custom\"\n\n[model_providers]\n\n[model_providers.openai-custom]\nbase_url = "
              "\"https://proxy.example/v1\"\nwire_api = \"responses\"\nname = \"openai-custom\"\n\n[profiles.work]\n"
              "model_provider = \"openai-custom\"\n");
    EXPECT_TRUE(agrees_with_tomlpp(doc));
}

TEST(TomlConsumers, ShorthandBaseUrlBecomesAProviderTable) {
    Document doc = parsed("# mine\n\nopenai_base_url = \" https://x.example/v1 \"\nmodel = \"m\"\n\n[tui]\na = 1\n");
    std::string url = " https://x.example/v1 ";
    url = url.substr(1, url.size() - 2);
    for (auto [k, v] : std::vector<std::pair<std::string, Value>>{{"name", Value::string("custom")},
                                                                  {"wire_api", Value::string("responses")},
                                                                  {"base_url", Value::string(url)},
                                                                  {"requires_openai_auth", Value::boolean(true)}})
        ASSERT_TRUE(doc.set({"model_providers", "custom", k}, v));
    ASSERT_TRUE(doc.set({"model_provider"}, Value::string("custom")));
    EXPECT_FALSE(doc.remove({"base_url"}));
    EXPECT_TRUE(doc.remove({"openai_base_url"}));
    EXPECT_EQ(doc.print(),
              "# mine\n\nmodel = \"m\"\nmodel_provider = \"custom\"\n\n[tui]\na = 1\n\n[model_providers.custom]\nname = "
              "\"custom\"\nwire_api = \"responses\"\nbase_url = \"https://x.example/v1\"\nrequires_openai_auth = true\n");
    EXPECT_TRUE(agrees_with_tomlpp(doc));
}

TEST(TomlConsumers, KeepOnlyTheSelectedProvider) {
    Document doc = parsed(
        "model_provider = \"b\"\n\n[model_providers.a]\nbase_url = \"a\"\n\n[model_providers.b] # chosen\nbase_url = "
        "\"b\"\n\n[model_providers.c]\nbase_url = \"c\"\n\n[profiles.p]\nmodel = \"x\"\n");
    for (const auto& k : doc.keys({"model_providers"})) {
        if (k != "b") {
            ASSERT_TRUE(doc.remove({"model_providers", k}));
        }
    }
    EXPECT_EQ(doc.print(),
              "model_provider = \"b\"\n\n[model_providers.b] # chosen\nbase_url = \"b\"\n\n[profiles.p]\nmodel = \"x\"\n");
    EXPECT_EQ(doc.kind({"model_providers"}), Kind::ImplicitTable);
    EXPECT_TRUE(agrees_with_tomlpp(doc));
}

TEST(TomlConsumers, SelectMcpServersAndDropDisabledOnes) {
    Document doc = parsed(
        "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.b]\ncommand = \"b\"\nenabled = false\n\n[mcp_servers.c]  # "
        "keep\ncommand = \"c\"\ndisabled = true\n\n[mcp_servers.d]\ncommand = \"d\"\n\n[mcp_servers.e]\nenv = { "
        "enabled = false }\n");
    const std::vector<std::string> selected = {"a", "b", "c", "e"};
    for (const auto& k : doc.keys({"mcp_servers"})) {
        if (std::find(selected.begin(), selected.end(), k) == selected.end()) {
            ASSERT_TRUE(doc.remove({"mcp_servers", k}));
        }
    }
    for (const auto& k : doc.keys({"mcp_servers"})) {
        Path p{"mcp_servers", k};
        if (doc.kind(p) != Kind::Table) continue;
        bool off = doc.get_bool(join(p, "enabled")) == false || doc.get_bool(join(p, "disabled")) == true;
        if (off) {
            ASSERT_TRUE(doc.remove(p));
        }
    }
    EXPECT_EQ(doc.print(), "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.e]\nenv = { enabled = false }\n");
    EXPECT_TRUE(agrees_with_tomlpp(doc));
}

TEST(TomlConsumers, CarryOverMcpServersFromTheLiveFile) {
    Document config = parsed("model = \"m\"\n\n[mcp_servers.rendered]\ncommand = \"r\"\n\n[profiles.p]\nx = 1\n");
    Document live = parsed(
        "[mcp_servers.common_one]\ncommand = \"c\"\n\n# only here\n[mcp_servers.live_only]\ncommand = \"l\"\n\n"
        "[mcp_servers.live_only.env]\nTOKEN = \"t\"\n\n[mcp_servers.rendered]\ncommand = \"old\"\n");
    const std::vector<std::string> reserved = {"common_one"};
    for (const auto& k : live.keys({"mcp_servers"})) {
        if (std::find(reserved.begin(), reserved.end(), k) != reserved.end()) continue;
        if (config.contains({"mcp_servers", k})) continue;
        ASSERT_TRUE(config.copy_from(live, {"mcp_servers", k}, {"mcp_servers", k}));
    }
    EXPECT_EQ(config.print(),
              "model = \"m\"\n\n[mcp_servers.rendered]\ncommand = \"r\"\n\n# only here\n[mcp_servers.live_only]\ncommand = "
              "\"l\"\n\n[mcp_servers.live_only.env]\nTOKEN = \"t\"\n\n[profiles.p]\nx = 1\n");
    EXPECT_TRUE(agrees_with_tomlpp(config));
}

TEST(TomlConsumers, DormantProviderTableKeepsItsKeyOrder) {
    Document doc = parsed("model = \"m\"\n");
    ASSERT_TRUE(doc.ensure_table({"model_providers", "Tarnwick"}));
    for (auto [k, v] : std::vector<std::pair<std::string, Value>>{
             {"name", Value::string("Tarnwick")},
             {"wire_api", Value::string("responses")},
             {"base_url", Value::string("http://127.0.0.1:57321/v1")},
             {"requires_openai_auth", Value::boolean(false)},
             {"experimental_bearer_token", Value::string("idle-bearer-placeholder")}})
        ASSERT_TRUE(doc.set({"model_providers", "Tarnwick", k}, v));
    EXPECT_EQ(doc.print(),
              "model = \"m\"\n\n[model_providers.Tarnwick]\nname = \"Tarnwick\"\nwire_api = \"responses\"\nbase_url = "
              "\"http://127.0.0.1:57321/v1\"\nrequires_openai_auth = false\nexperimental_bearer_token = "
              "\"idle-bearer-placeholder\"\n");
    EXPECT_EQ(doc.keys({"model_providers", "Tarnwick"}),
              (std::vector<std::string>{"name", "wire_api", "base_url", "requires_openai_auth", "experimental_bearer_token"}));
}

// A provider table replaced by a dormant one keeps the comments above its
// header and the text after it.
TEST(TomlConsumers, DormantTableReplacesAProviderTableInItsPlace) {
    Document doc = parsed(
        "model_provider = \"vandrel\"\n\n# the launcher's relay\n[model_providers.vandrel] # managed\nname = \"Vandrel "
        "API\"\nbase_url = \"https://api.example/v1\"\nexperimental_bearer_token = \"sk-live\"\n\n"
        "[model_providers.vandrel.http_headers]\nX = \"1\"\n\n[mcp_servers.a]\ncommand = \"a\"\n");
    Path t{"model_providers", "vandrel"};
    ASSERT_EQ(doc.kind(t), Kind::Table);
    for (const auto& k : doc.keys(t)) ASSERT_TRUE(doc.remove(join(t, k)));
    for (auto [k, v] : std::vector<std::pair<std::string, Value>>{
             {"name", Value::string("vandrel")},
             {"wire_api", Value::string("responses")},
             {"base_url", Value::string("http://127.0.0.1:57321/v1")},
             {"requires_openai_auth", Value::boolean(false)},
             {"experimental_bearer_token", Value::string("idle-bearer-placeholder")}})
        ASSERT_TRUE(doc.set(join(t, k), v));
    ASSERT_TRUE(doc.remove({"model_provider"}));
    EXPECT_EQ(doc.print(),
              "\n# the launcher's relay\n[model_providers.vandrel] # managed\nname = \"vandrel\"\nwire_api = "
              "\"responses\"\nbase_url = \"http://127.0.0.1:57321/v1\"\nrequires_openai_auth = false\n"
              "experimental_bearer_token = \"idle-bearer-placeholder\"\n\n[mcp_servers.a]\ncommand = \"a\"\n");
    EXPECT_TRUE(agrees_with_tomlpp(doc));
}

TEST(TomlConsumers, TokenReadBackFromEveryTableKind) {
    // A token written inline, in a dotted table or under a header reads back the same way.
    for (const char* text : {"model_provider = \"p\"\nmodel_providers = { p = { experimental_bearer_token = \"t\" } }\n",
                             "model_provider = \"p\"\nmodel_providers.p.experimental_bearer_token = \"t\"\n",
                             "model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \"t\"\n"}) {
        Document doc = parsed(text);
        auto id = doc.get_string({"model_provider"});
        ASSERT_TRUE(id);
        EXPECT_EQ(doc.get_string({"model_providers", *id, "experimental_bearer_token"}), "t") << text;
    }
}

}  // namespace
}  // namespace vv::toml
