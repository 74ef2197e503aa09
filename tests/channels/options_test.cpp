#include "channels/options.h"

#include <gtest/gtest.h>

namespace vv::channels {
namespace {

Json item(std::string model, std::string route_key, bool is_default) {
    Json i = {{"model", model}, {"route_key", route_key}};
    i["routed_model"] = route_key.empty() ? model : route_key + "/" + model;
    i["default"] = is_default;
    return i;
}

// M has a default channel and a second one; N has no default; a/b is a model
// whose own name holds a slash.
Json sample_catalog() {
    return {{"catalog_version", "v7"},
            {"items", Json::array({item("M", "", true), item("M", "fast", false), item("N", "slow", false),
                                   item("a/b", "", true)})}};
}

settings::RelayProfile profile(std::string hidden_models = "", std::string hidden_channels = "") {
    settings::RelayProfile p;
    p.id = "vandrel";
    p.hiddenModels = std::move(hidden_models);
    p.hiddenChannels = std::move(hidden_channels);
    return p;
}

// "" means keep, "!" means refused, anything else the model sent upstream.
// The two rules on the built options, checked against the one-pass choice.
std::string decide(const Json& catalog, const settings::RelayProfile& p, const std::string& requested) {
    Json options = channel_picker_build_options(catalog, p);
    std::string outcome;
    if (auto routed = channel_picker_routed_model_for_tests(options, requested)) {
        outcome = *routed;
    } else if (auto ok = channel_picker_default_channel_for_tests(options, requested); !ok) {
        EXPECT_EQ(ok.error().message(), kNoDefaultChannel);
        outcome = "!";
    }
    auto chosen = channel_picker_choose(catalog, p, requested);
    EXPECT_EQ(chosen ? chosen->value_or("") : "!", outcome) << requested;
    return outcome;
}

TEST(ChannelChoice, RequestedModelTable) {
    const std::string p64(64, 'p'), p65(65, 'p');
    struct Case {
        std::string requested, hidden_models, hidden_channels, outcome;
    } cases[] = {
        {"M", "", "", ""},                      // plain model with a default channel: unchanged
        {"N", "", "", "!"},                     // plain model without one: refused
        {"slow/N", "", "", "slow/N"},           // a routed id passes, default or not
        {"fast/M", "", "", "fast/M"},
        {"old/M", "", "", "M"},                 // a withdrawn channel falls back to the default
        {"x_1-2/M", "", "", "M"},
        {p64 + "/M", "", "", "M"},
        {p65 + "/M", "", "", "!"},
        {"Old/M", "", "", "!"},                 // prefixes: lower case, digits, _ and - only
        {"o.ld/M", "", "", "!"},
        {"_x/M", "", "", "!"},
        {"/M", "", "", "!"},
        {"old/N", "", "", "!"},                 // a prefix does not give N a default
        {"a/b", "", "", ""},                    // a model name with a slash is matched whole first
        {"p/a/b", "", "", "a/b"},               // only the first slash splits
        {"p/q/M", "", "", "!"},
        {"m", "", "", "!"},                     // case matters
        {"", "", "", "!"},
        {"M", " M \n", "", "!"},                // a hidden model is decided as unknown
        {"p/M", "M [note]", "", "!"},
        {"fast/M", "\r\nfast/M\r\n", "", "M"},  // hidden by its routed id: the prefix rule then applies
        {"slow/N", "slow/N", "", "!"},
        {"M", "", " \n", ""},                   // blank lines hide nothing
        {"M", "", "  fast  \r\n", ""},          // the other channel hidden: the default stays
        {"fast/M", "", "fast", "M"},            // a hidden pinned channel falls back to the default
        {"a/b", "", "\r\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide(sample_catalog(), profile(c.hidden_models, c.hidden_channels), c.requested), c.outcome)
            << "requested " << c.requested << " hidden " << c.hidden_models << "|" << c.hidden_channels;
}

TEST(ChannelChoice, MalformedOptionsRefuseEverything) {
    for (Json catalog : {Json::object(), Json{{"items", nullptr}}, Json{{"items", Json::object()}},
                         Json{{"items", Json::array({"M", 1, Json{{"model", 5}, {"default", true}}})}}}) {
        EXPECT_EQ(decide(catalog, profile(), "M"), "!") << catalog.dump();
        EXPECT_EQ(decide(catalog, profile(), "p/M"), "!") << catalog.dump();
    }
    // A default given as the text "true" or the number 1 is no default.
    Json texts = {{"items", Json::array({{{"model", "M"}, {"routed_model", "M"}, {"default", "true"}},
                                         {{"model", "M"}, {"routed_model", "M"}, {"default", 1}}})}};
    EXPECT_EQ(decide(texts, profile(), "M"), "!");
}

TEST(ChannelOptions, HiddenItemsLeaveAndTheRestKeepsItsPlace) {
    Json catalog = sample_catalog();
    catalog["status"] = "from-gateway";
    catalog["generated_at"] = "t";
    Json options = channel_picker_options_response(catalog, profile("N", "fast"));
    std::vector<std::string> keys;
    for (auto it = options.begin(); it != options.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"catalog_version", "items", "status", "generated_at"}));
    EXPECT_EQ(options["status"], "ok");
    ASSERT_EQ(options["items"].size(), 2u);
    EXPECT_EQ(options["items"][0], catalog["items"][0]);
    EXPECT_EQ(options["items"][1], catalog["items"][3]);

    // An item without route_key or routed_model is only dropped by a field it has.
    Json sparse = {{"items", Json::array({{{"model", "X"}}, {{"model", "Y"}, {"route_key", "k"}}})}};
    EXPECT_EQ(channel_picker_build_options(sparse, profile("", "k"))["items"].size(), 1u);
    EXPECT_EQ(channel_picker_build_options(sparse, profile("X", ""))["items"].size(), 1u);
    // No items array: an empty one, status appended last.
    EXPECT_EQ(channel_picker_options_response(Json{{"a", 1}}, profile()).dump(), R"({"a":1,"items":[],"status":"ok"})");
}

TEST(ChannelCatalogDerivations, ModelWindowsAndModelList) {
    Json catalog = {{"items", Json::array({
                                  {{"model", "M"}, {"routed_model", "M"}, {"default", true}, {"context_window", 200000}},
                                  {{"model", "M"}, {"routed_model", "fast/M"}, {"default", false}, {"context_window", 128000}},
                                  {{"model", "vendor/Claude-X"}, {"routed_model", "cc/vendor/Claude-X"}, {"context_window", 0}},
                                  {{"model", "claude-y/other"}, {"routed_model", "z/claude-y/other"}},
                                  {{"model", "W"}, {"routed_model", "W"}, {"default", true}, {"context_window", 1.5}},
                                  {{"model", "M"}, {"routed_model", "M"}, {"default", true}, {"context_window", 100}},
                                  {{"model", 7}, {"routed_model", "seven"}},
                              })}};
    settings::RelayProfile p = profile();
    p.contextWindow = "400000";
    p.modelLongContext = R"({"M":"1"})";
    channel_catalog_models_text(p, catalog);
    // A model id inserted again keeps its first place and takes the later value.
    EXPECT_EQ(p.modelWindows, R"({"M":"100","fast/M":"128000","cc/vendor/Claude-X":"1000000"})");
    EXPECT_EQ(p.contextWindow, "");
    EXPECT_EQ(p.modelLongContext, "");

    EXPECT_EQ(channel_catalog_default_models(catalog),
              (std::vector<std::string>{"M", "fast/M", "vendor/Claude-X", "cc/vendor/Claude-X", "claude-y/other",
                                        "z/claude-y/other", "W"}));
}

}  // namespace
}  // namespace vv::channels
