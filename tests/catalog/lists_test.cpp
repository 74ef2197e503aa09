// A relay profile's model texts: the effective list, windows, ids, defaults,
// overrides and labels.
#include "catalog/lists.h"

#include <gtest/gtest.h>

using namespace vv;
using namespace vv::catalog;

namespace {

RelayProfile profile(std::string list, std::string windows = "", std::string hidden = "") {
    RelayProfile p;
    p.id = "r1";
    p.name = "Relay one";
    p.modelList = std::move(list);
    p.modelWindows = std::move(windows);
    p.hiddenModels = std::move(hidden);
    return p;
}

RelayProfile vendor(std::string list) {
    RelayProfile p = profile(std::move(list));
    p.name = "Vandrel API";
    return p;
}

using Windows = std::map<std::string, std::string>;

}  // namespace

TEST(ModelLists, EffectiveListAndWindows) {
    struct Case {
        const char* name;
        RelayProfile p;
        std::string text;
        Windows windows;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"windows table with a number value is unusable", profile("gpt-5[200k]", R"({"gpt-5": 200000})"), "gpt-5[200k]",
         {}, {"gpt-5"}},
        {"suffixes read when the table is blank", profile("gpt-5[200k]\r\n\r\ngpt-4.1"), "gpt-5\ngpt-4.1",
         {{"gpt-5", "200000"}}, {"gpt-5", "gpt-4.1"}},
        {"table set: suffix stays in the text", profile("gpt-5[200k]", R"({"gpt-5": "1m"})"), "gpt-5[200k]",
         {{"gpt-5", "1m"}}, {"gpt-5"}},
        {"commas split ids, not lines", profile("a,b"), "a,b", {}, {"a", "b"}},
        {"repeated ids", profile("a\na[100k]\na"), "a\na\na", {{"a", "100000"}}, {"a"}},
        {"hidden by base name", profile("gpt-5\n  gpt-5  \ngpt-5[200k]\ngpt-5-mini", "", "gpt-5[128k]"), "gpt-5-mini",
         {}, {"gpt-5-mini"}},
        {"trailing text makes the table unusable", profile("m", R"({"m": "1k"} x)"), "m", {}, {"m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = relay_profile_model_list_entries(c.p);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.windows, c.windows);
        EXPECT_EQ(relay_profile_model_ids(c.p), c.ids);
    }
}

TEST(ModelLists, VendorRelayWindows) {
    auto p = vendor("anthropic/Claude-Opus-4\ngpt-5");
    EXPECT_EQ(relay_profile_model_list_entries(p).windows, (Windows{{"anthropic/Claude-Opus-4", "1000000"}}));
    p.modelWindowOverrides = R"({"Claude-Opus-4": "200k"})";
    EXPECT_EQ(relay_profile_model_list_entries(p).windows, (Windows{{"anthropic/Claude-Opus-4", "200000"}}));
    p.modelWindowOverrides = R"({"Claude-Opus-4": "abc"})";
    EXPECT_EQ(relay_profile_model_list_entries(p).windows, (Windows{{"anthropic/Claude-Opus-4", "1000000"}}));
    // Another relay: no claude rule, no overrides.
    auto other = profile("anthropic/Claude-Opus-4");
    other.modelWindowOverrides = R"({"Claude-Opus-4": "200k"})";
    EXPECT_TRUE(relay_profile_model_list_entries(other).windows.empty());
    EXPECT_EQ(model_catalog_profile_model_window(other, "anthropic/Claude-Opus-4"), std::nullopt);
}

TEST(ModelLists, DefaultsAndPreferredOrder) {
    EXPECT_EQ(relay_profile_default_model(vendor("gpt-5.6-sol\ngpt-6-astra")), "gpt-6-astra");
    EXPECT_EQ(relay_profile_default_model(vendor("gpt-4.1")), "gpt-4.1");
    EXPECT_EQ(relay_profile_default_model(profile("gpt-5.6-sol\nx")), "gpt-5.6-sol");
    EXPECT_EQ(relay_profile_default_model(profile("x\ngpt-6-astra")), "x");
    EXPECT_EQ(relay_profile_default_model(profile("")), std::nullopt);

    std::vector<std::string> ids{"x", "gpt-5.6-sol", "y", "gpt-6.2-sol", "gpt-5.6-sol", "x"};
    model_catalog_order_preferred(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"gpt-6.2-sol", "gpt-5.6-sol", "x", "y", "x"}));
    EXPECT_EQ(model_ids_unique({" a", "a ", "", "  ", "A", "b"}), (std::vector<std::string>{"a", "A", "b"}));
}

TEST(ModelLists, LabelsProtocolsAndTheReviewModel) {
    EXPECT_EQ(model_catalog_provider_label(vendor(""), "  gpt-5  "), "Vandrel / gpt-5");
    EXPECT_EQ(model_catalog_provider_label(profile(""), "  gpt-5  "), "gpt-5");

    struct P {
        const char* stored;
        std::optional<settings::RelayProtocol> want;
    };
    const P protocols[] = {
        {" Chat-Completions ", settings::RelayProtocol::ChatCompletions},
        {"chat_completion", settings::RelayProtocol::ChatCompletions},
        {"CHAT", settings::RelayProtocol::ChatCompletions},
        {"Responses", settings::RelayProtocol::Responses},
        {"completions", std::nullopt},
    };
    for (const auto& c : protocols) {
        auto p = profile("m");
        p.modelProtocols = std::string(R"({"m": ")") + c.stored + "\"}";
        EXPECT_EQ(relay_profile_model_protocol(p, " m "), c.want) << c.stored;
    }
    auto broken = profile("m");
    broken.modelProtocols = "{not json";
    EXPECT_EQ(relay_profile_model_protocol(broken, "m"), std::nullopt);

    EXPECT_TRUE(is_codex_review_model("codex-auto-review"));
    EXPECT_TRUE(is_codex_review_model("Code Review Codex Auto Review"));
    EXPECT_FALSE(is_codex_review_model("Codex-Auto-Review"));
    EXPECT_FALSE(is_codex_review_model(" codex-auto-review"));
}
