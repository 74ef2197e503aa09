// Provider tables: the shape every configuration text is brought into before
// it is rendered or written, and the document helpers the other steps share.
#include "relay/provider_tables.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "relay/relay_config.h"

using namespace vv;
using namespace vv::relay;

namespace {

struct NormalizeCase {
    const char* name;
    std::string in;
    std::optional<std::string> out;  // none: the input unchanged, byte for byte
};

std::string normalized(const std::string& in) {
    auto r = relay_config_normalize_provider_tables(in);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
}

}  // namespace

TEST(ProviderTables, NormalizeTable) {
    const NormalizeCase cases[] = {
        {"no provider keys", "model = \"m\"\n# c\n[tui]\nx = 1\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"bom only", "\xEF\xBB\xBF", std::nullopt},
        {"other relay selected with its table", "model_provider = \"r\"\n[model_providers.r]\nbase_url = \"u\"\n",
         std::nullopt},
        {"built-in openai table moves",
         "model_provider = \"openai\"\n\n[model_providers.openai]\nbase_url = \"https://x/v1\"\n",
         "model_provider = \"openai-custom\"\n\n[model_providers.openai-custom]\nbase_url = \"https://x/v1\"\n"
         "wire_api = \"responses\"\nname = \"openai-custom\"\n"},
        {"moved id already taken",
         "[model_providers.openai]\nname = \"Mine\"\nwire_api = \"chat\"\n[model_providers.openai-custom]\nbase_url = \"b\"\n",
         "[model_providers.openai-custom-2]\nname = \"Mine\"\nwire_api = \"responses\"\n[model_providers.openai-custom]\n"
         "base_url = \"b\"\n"},
        {"profiles follow the moved table, exact match only",
         "[model_providers.ollama]\nbase_url = \"b\"\n[profiles.a]\nmodel_provider = \"ollama\"\n[profiles.b]\n"
         "model_provider = \" ollama\"\n",
         "[model_providers.ollama-custom]\nbase_url = \"b\"\nwire_api = \"responses\"\nname = \"ollama-custom\"\n"
         "[profiles.a]\nmodel_provider = \"ollama-custom\"\n[profiles.b]\nmodel_provider = \" ollama\"\n"},
        {"shorthand base url",
         "openai_base_url = \"  https://relay.example/v1 \"\nbase_url = \"other\"\n# keep\napproval_policy = \"never\"\n",
         "# keep\napproval_policy = \"never\"\nmodel_provider = \"custom\"\n\n[model_providers.custom]\nname = \"custom\"\n"
         "wire_api = \"responses\"\nbase_url = \"https://relay.example/v1\"\nrequires_openai_auth = true\n"},
        {"blank openai_base_url does not fall back", "openai_base_url = \" \"\nbase_url = \"https://b\"\n", std::nullopt},
        {"another provider keeps a top-level base_url", "model_provider = \"r\"\nbase_url = \"https://b\"\n", std::nullopt},
        {"dangling chatgpt selection", "model_provider = \"chatgpt\"\nx = 1\n", "x = 1\n"},
        {"chatgpt with its table", "model_provider = \"chatgpt\"\n[model_providers.chatgpt]\nname = \"c\"\n", std::nullopt},
        {"inline model_providers becomes a table",
         "model_provider = \"r\"\nmodel_providers = { r = { base_url = \"u\" } }\n",
         "model_provider = \"r\"\n\n[model_providers]\nr = { base_url = \"u\" }\n"},
        {"bom dropped when changed", "\xEF\xBB\xBFmodel_provider = \"chatgpt\"\n", ""},
        {"bom kept when unchanged", "\xEF\xBB\xBFmodel = \"m\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalized(c.in), c.out.value_or(c.in));
    }
}

TEST(ProviderTables, CustomIdTakenGetsCounter) {
    EXPECT_EQ(normalized("base_url = \"https://b\"\n[model_providers.custom]\nname = \"x\"\n"),
              "model_provider = \"custom-2\"\n[model_providers.custom]\nname = \"x\"\n\n[model_providers.custom-2]\n"
              "name = \"custom-2\"\nwire_api = \"responses\"\nbase_url = \"https://b\"\nrequires_openai_auth = true\n");
}

TEST(ProviderTables, ParseErrors) {
    auto r = relay_config_normalize_provider_tables("a = = 1\n");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("config.toml TOML 解析失败：")) << r.error().message();
    auto doc = relay_config_parse_document("\xEF\xBB\xBF\xEF\xBB\xBF  \n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(relay_config_document_text(*doc), "");
}

TEST(ProviderTables, TableHelpers) {
    auto doc = relay_config_parse_document("model_provider = \" r \"\nmodel_providers = 3\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(relay_config_model_provider(*doc), "r");
    // A value of the wrong kind is replaced by a table.
    ASSERT_TRUE(relay_config_provider_table(*doc, "r"));
    EXPECT_EQ(doc->kind({"model_providers", "r"}), vv::toml::Kind::Table);
    EXPECT_EQ(relay_config_free_provider_id(*doc, "r"), "r-2");

    auto entries = relay_config_parse_document(
        "[mcp_servers.a]\nenabled = false\ndisabled = false\n[mcp_servers.b]\nenabled = \"no\"\n"
        "[mcp_servers.c]\nenabled = true\ndisabled = true\n[mcp_servers]\nd = { enabled = false }\n");
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_TRUE(relay_config_vivazeed_off_entry(*entries, {"mcp_servers", "a"}));
    EXPECT_FALSE(relay_config_vivazeed_off_entry(*entries, {"mcp_servers", "b"}));
    EXPECT_TRUE(relay_config_vivazeed_off_entry(*entries, {"mcp_servers", "c"}));
    EXPECT_FALSE(relay_config_vivazeed_off_entry(*entries, {"mcp_servers", "d"}));
}
