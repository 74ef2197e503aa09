// Catalogue entries: the built-in model list, a profile's own models, the
// custom provider models of the other relays and their entries.
#include "catalog/custom.h"
#include "catalog/entries.h"

#include <gtest/gtest.h>

using namespace vv;
using namespace vv::catalog;

namespace {

std::vector<std::string> keys(const Json& o) {
    std::vector<std::string> out;
    for (const auto& item : o.items()) out.push_back(item.key());
    return out;
}

RelayProfile routed(std::string id, std::string list) {
    RelayProfile p;
    p.id = std::move(id);
    p.name = "Relay " + p.id;
    p.relayMode = settings::RelayMode::PureApi;
    p.upstreamBaseUrl = "https://relay.example/v1";
    p.baseUrl = " https://relay.example/v1// ";
    p.modelList = std::move(list);
    return p;
}

}  // namespace

TEST(BuiltinList, FixedModelsAndTemplate) {
    auto doc = Json::parse(model_catalog_bundled_text());
    const Json& models = doc["models"];
    ASSERT_EQ(models.size(), 6u);
    struct Row {
        const char* slug;
        const char* display;
        int priority;
        const char* visibility;
        int max_window;
    };
    const Row rows[] = {{"gpt-5.5", "GPT-5.5", 0, "list", 272000},        {"gpt-5.4", "gpt-5.4", 2, "list", 1000000},
                        {"gpt-5.4-mini", "GPT-5.4-Mini", 4, "list", 272000}, {"gpt-5.3-codex", "gpt-5.3-codex", 6, "list", 272000},
                        {"gpt-5.2", "gpt-5.2", 10, "list", 272000},          {"codex-auto-review", "Codex Auto Review", 29, "hide", 1000000}};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(rows[i].slug);
        EXPECT_EQ(models[i]["slug"], rows[i].slug);
        EXPECT_EQ(models[i]["display_name"], rows[i].display);
        EXPECT_EQ(models[i]["priority"], rows[i].priority);
        EXPECT_EQ(models[i]["visibility"], rows[i].visibility);
        EXPECT_EQ(models[i]["context_window"], 272000);
        EXPECT_EQ(models[i]["max_context_window"], rows[i].max_window);
        EXPECT_EQ(models[i]["effective_context_window_percent"], 95);
        EXPECT_EQ(keys(models[i]).front(), "slug");
        EXPECT_EQ(models[i].contains("model_messages"), i != 4);
    }
    EXPECT_TRUE(model_catalog_bundled_text().ends_with("\r\n"));
    EXPECT_EQ(model_catalog_bundled_slugs(),
              (std::vector<std::string>{"gpt-5.5", "gpt-5.4", "gpt-5.4-mini", "gpt-5.3-codex", "gpt-5.2", "codex-auto-review"}));
    EXPECT_EQ((*model_catalog_bundled_template())["slug"], "gpt-5.5");
}

TEST(ProfileModels, CollectingAndWindows) {
    auto slugs = [](const std::vector<CatalogModel>& v) {
        std::vector<std::string> out;
        for (const auto& m : v) out.push_back(m.slug);
        return out;
    };
    EXPECT_EQ(slugs(model_catalog_collect_models("a, b\nA", {}, "", Json::object())), (std::vector<std::string>{"a", "b", "A"}));
    auto one = model_catalog_collect_models("x[200k]\nx", {{"x", "64k"}}, "", Json::object());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].contextWindow, 64000u);  // from the table, never from the suffix
    EXPECT_EQ(slugs(model_catalog_collect_models("y, x", {}, "x", Json::object())), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(slugs(model_catalog_collect_models("y", {}, " z ", Json::object())), (std::vector<std::string>{"z", "y"}));
    auto named = model_catalog_collect_models("m", {}, "", Json::parse(R"({"m": "  Model M  "})"));
    EXPECT_EQ(named[0].displayName, "Model M");

    struct W {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    for (const W& w : {W{"200k", 200000}, W{"1M", 1000000}, W{"+128000", 128000}, W{"0", std::nullopt},
                       W{"12.5k", std::nullopt}, W{"abc", std::nullopt}}) {
        auto r = model_catalog_collect_models("m", {{"m", w.text}}, "", Json::object());
        EXPECT_EQ(r[0].contextWindow, w.want) << w.text;
    }

    const Json on = Json::parse(R"({"claude-sonnet-4": "ON"})");
    EXPECT_EQ(model_catalog_long_context_window("anthropic.claude-sonnet-4@beta", on), 1000000u);
    EXPECT_EQ(model_catalog_long_context_window("claude-sonnet-4", Json::parse(R"({"claude-sonnet-4": "off"})")), 272000u);
    EXPECT_EQ(model_catalog_long_context_window("gpt-5.4", Json::parse(R"({"gpt-5.4": "on"})")), std::nullopt);
    EXPECT_EQ(model_catalog_normalize_model_key("A/B/Claude-X@y"), "claude-x");
    EXPECT_EQ(model_catalog_normalize_model_key("anthropic.anthropic.claude-x"), "claude-x");

    RelayProfile vendor;
    vendor.name = "Vandrel API";
    vendor.modelList = "claude-sonnet-4";
    vendor.modelLongContext = R"({"claude-sonnet-4": "off"})";
    EXPECT_EQ(relay_profile_catalog_models(vendor).records[0].contextWindow, 1000000u);  // the vendor rule, not the switch
}

TEST(ProfileModels, AutoCompactLimits) {
    struct C {
        const char* text;
        std::uint64_t window;
        std::optional<std::uint64_t> want;
    };
    const C cases[] = {{"80%", 272000, 217600}, {"0%", 272000, std::nullopt}, {"150%", 272000, std::nullopt},
                       {"0", 272000, 1},        {"500000", 272000, 272000},    {"1%", 50, 1},
                       {"12.5%", 272000, std::nullopt}, {"-5", 272000, std::nullopt}, {"+", 272000, std::nullopt},
                       {"100%", UINT64_MAX, UINT64_MAX / 100}, {"", 272000, std::nullopt}, {"10", 0, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(model_auto_compact_parse(c.text, c.window), c.want) << c.text;

    std::vector<CatalogModel> records{{std::nullopt, std::nullopt, "a", "a"}, {100000, std::nullopt, "b", "b"},
                                      {std::nullopt, std::nullopt, "c", "c"}};
    model_catalog_apply_auto_compact(records, Json::parse(R"({"a": "50%", "c": "150%"})"), std::nullopt, 200000);
    EXPECT_EQ(records[0].autoCompactTokenLimit, 136000u);
    EXPECT_EQ(records[1].autoCompactTokenLimit, 100000u);  // never above its window
    EXPECT_EQ(records[2].autoCompactTokenLimit, 200000u);  // unusable value: the profile limit
    model_catalog_apply_auto_compact(records, Json::object(), std::nullopt, std::nullopt);
    EXPECT_EQ(records[0].autoCompactTokenLimit, std::nullopt);
}

TEST(ProfileModels, RenderedEntries) {
    std::vector<CatalogModel> records{{std::nullopt, std::nullopt, "a", "Model A"}, {64000, 1000, "b", "b"}};
    Json doc = Json::parse(model_catalog_render_entries(records, std::nullopt, nullptr));
    ASSERT_EQ(doc["models"].size(), 2u);
    const Json& a = doc["models"][0];
    EXPECT_EQ(a["description"], "Model A");
    EXPECT_EQ(a["context_window"], 272000);
    EXPECT_EQ(a["max_context_window"], 272000);
    EXPECT_EQ(a["effective_context_window_percent"], 100);
    EXPECT_EQ(a["priority"], 1000);
    EXPECT_EQ(a["additional_speed_tiers"], Json::array());
    EXPECT_TRUE(a["auto_compact_token_limit"].is_null());
    EXPECT_EQ(doc["models"][1]["priority"], 1001);
    EXPECT_EQ(doc["models"][1]["auto_compact_token_limit"], 1000);
    // The template's own keys stay; the two it lacks come last.
    auto k = keys(a);
    EXPECT_EQ(k[k.size() - 2], "auto_compact_token_limit");
    EXPECT_EQ(k.back(), "service_tiers");
    EXPECT_EQ(a["shell_type"], "shell_command");
}

TEST(CustomProviders, SlugsAgainstTheActiveProfile) {
    RelayProfile active = routed("act", "m1");
    std::vector<RelayProfile> others{routed("r2", "gpt-5.4, m1\nm1"), routed("r3", "m1\n#note\nhidden-one"),
                                     routed("off", "m9")};
    others[1].hiddenModels = "hidden-one";
    others[2].enabled = false;
    std::vector<std::string> slugs;
    for (const auto& r : model_catalog_custom_records_for_profile(active, others)) slugs.push_back(r.slug);
    EXPECT_EQ(slugs, (std::vector<std::string>{"gpt-5.4@r2", "m1@r2", "m1@r2#2", "m1@r3"}));

    RelayProfile vendor = routed("v", "");
    vendor.name = "Vandrel API";
    slugs.clear();
    for (const auto& r : model_catalog_custom_records_for_profile(vendor, others)) slugs.push_back(r.slug);
    EXPECT_EQ(slugs, (std::vector<std::string>{"gpt-5.4@r2", "m1@r2", "m1@r2", "m1@r3"}));

    // A profile Codex reaches directly is no custom provider.
    RelayProfile direct = routed("direct", "d1");
    direct.relayMode = settings::RelayMode::Official;
    const std::vector<RelayProfile> only{direct};
    EXPECT_TRUE(model_catalog_custom_records(only).empty());
}

TEST(CustomProviders, WindowsLimitsAndEntries) {
    RelayProfile p = routed("r2", "m1[64k]\nclaude-x\nplain");
    p.autoCompactLimit = "100000";
    const std::vector<RelayProfile> list{p};
    auto records = model_catalog_custom_records(list);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].contextWindow, 64000u);
    EXPECT_EQ(records[0].autoCompactTokenLimit, 64000u);
    EXPECT_EQ(records[1].contextWindow, 0u);  // the claude rule is the vendor relay's only
    EXPECT_EQ(records[2].autoCompactTokenLimit, 100000u);

    RelayProfile vendor_side = p;
    vendor_side.name = "Vandrel API";
    const std::vector<RelayProfile> vlist{vendor_side};
    EXPECT_EQ(model_catalog_custom_records(vlist)[1].contextWindow, 1000000u);

    // The built-in template: its own keys kept, the fixed ones overwritten.
    auto entries = model_catalog_template_entries(records, 200000, 6);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["display_name"], "Relay r2 / m1");
    EXPECT_EQ(entries[0]["description"], "自定义供应商 · Relay r2 · https://relay.example/v1");
    EXPECT_EQ(entries[0]["context_window"], 64000);
    EXPECT_EQ(entries[1]["context_window"], 200000);
    EXPECT_EQ(entries[0]["priority"], 1006);
    EXPECT_EQ(entries[2]["priority"], 1008);
    EXPECT_EQ(entries[0]["effective_context_window_percent"], 100);
    EXPECT_EQ(entries[0]["additional_speed_tiers"], Json::array());
    EXPECT_EQ(entries[0]["base_instructions"], "");
    EXPECT_FALSE(entries[0].contains("minimal_client_version"));
    EXPECT_EQ(custom_model_summary(records[0]).dump(),
              R"({"id":"m1","model":"m1","provider_id":"r2","display_name":"Relay r2/m1"})");

    // An empty template: exactly the fixed members, in their order.
    CustomModelRecord bare;
    bare.providerName = "P";
    bare.model = "  spaced  ";
    bare.alias = "   ";
    bare.baseUrl = "///";
    bare.slug = " s ";
    std::vector<Json> out;
    model_catalog_custom_entry({bare}, Json::object(), std::nullopt, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(keys(out[0]), (std::vector<std::string>{"slug", "display_name", "description", "context_window",
                                                      "max_context_window", "effective_context_window_percent",
                                                      "auto_compact_token_limit", "priority", "visibility",
                                                      "supported_in_api", "additional_speed_tiers", "service_tiers",
                                                      "availability_nux", "upgrade", "base_instructions"}));
    EXPECT_EQ(out[0]["slug"], "s");
    EXPECT_EQ(out[0]["display_name"], "P /   spaced  ");
    EXPECT_EQ(out[0]["description"], "自定义供应商 · P · ");
    EXPECT_EQ(out[0]["context_window"], 272000);
    EXPECT_TRUE(out[0]["auto_compact_token_limit"].is_null());
    // A template holding a minimal client version loses it.
    out.clear();
    model_catalog_custom_entry({bare}, Json::parse(R"({"minimal_client_version": "1.0", "extra": 1})"), std::nullopt, 0, out);
    EXPECT_FALSE(out[0].contains("minimal_client_version"));
    EXPECT_EQ(keys(out[0]).front(), "extra");
}

TEST(CustomProviders, ModelsCacheLeavesOutBuiltinSlugsAndRepeats) {
    const std::vector<RelayProfile> list{routed("r", "gpt-5.4\nm1\nm1[8k]")};
    auto entries = models_cache_profile_entries(list[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].slug, "m1");
}
