#include "claude/claude_models.h"

#include <gtest/gtest.h>

#include "claude/claude.h"
#include "common/json_reader.h"

namespace vv::claude {
namespace {

Result<std::vector<ClaudeModel>> models_of(const Json& v) {
    std::vector<ClaudeModel> models;
    if (auto st = json::read_value(v, models); !st) return std::unexpected(st.error());
    return models;
}

TEST(ClaudeModels, ReadObjectAndArrayForms) {
    auto v = json::parse(R"([["a","A",true,1000000],["b"],[],{"id":"c","contextWindow":5,"x":1}])").value();
    auto models = models_of(v);
    ASSERT_TRUE(models) << models.error().chain_text();
    ASSERT_EQ(models->size(), 4u);
    EXPECT_EQ((*models)[0], (ClaudeModel{"a", "A", true, 1000000}));
    EXPECT_EQ((*models)[1], (ClaudeModel{"b", "", false, 0}));
    EXPECT_EQ((*models)[2], ClaudeModel{});
    EXPECT_EQ((*models)[3], (ClaudeModel{"c", "", false, 5}));
    EXPECT_TRUE(models_of(Json::array()).value().empty());
    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {R"([["a","A",true,1,2]])", "invalid length 5, expected fewer elements in array"},
        {R"([["a","A",true,-1]])", "invalid value: integer `-1`, expected u64"},
        {R"([["a",1]])", "invalid type: integer `1`, expected a string"},
        {R"([["a","A","yes"]])", "invalid type: string \"yes\", expected a boolean"},
        {R"([["ok"],"x"])", "invalid type: string \"x\", expected struct ClaudeModel"},
    };
    for (const auto& b : bad) {
        auto r = models_of(json::parse(b.text).value());
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().message(), b.message);
    }
}

TEST(ClaudeModels, RouteIdsAndTheirInverse) {
    std::vector<ClaudeModel> models = {{"m-long", "", false, 1000000},
                                       {"m-short", "", true, 999999},
                                       {"dup", "", false, 1},
                                       {"dup", "", false, 2000000}};
    auto routes = claude_route_ids(models);
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes.at("m-long"), claude::claude_route_model_id("m-long") + "[1m]");
    EXPECT_EQ(routes.at("m-short"), claude::claude_route_model_id("m-short"));  // its own flag does not count
    EXPECT_EQ(routes.at("dup"), claude::claude_route_model_id("dup") + "[1m]");  // the later one wins
    auto back = claude_route_map_invert(routes);
    EXPECT_EQ(back.at(claude::claude_route_model_id("m-long")), "m-long");
    EXPECT_EQ(back.at(claude::claude_route_model_id("m-short")), "m-short");

    auto inv = claude_route_map_invert({{"a", "claude-vsw-x[1m]"},
                                        {"b", "[1M]"},
                                        {"c", "y[1m][1m]"},
                                        {"d", "z[1x]"},
                                        {"e", "claude-vsw-x"}});
    EXPECT_EQ(inv, (std::map<std::string, std::string>{
                       {"", "b"}, {"claude-vsw-x", "e"}, {"y[1m]", "c"}, {"z[1x]", "d"}}));
}

TEST(ClaudeModels, DesktopEntries) {
    ClaudeConfig config;
    config.models = {{"opus-haiku", "Both", false, 1000000}, {"son", "", true, 999999}, {"other", "O", false, 0}};
    config.opusModel = "opus-haiku";
    config.sonnetModel = "son";
    config.haikuModel = "opus-haiku";
    EXPECT_EQ(claude_desktop_model_entries(config).dump(),
              R"([{"name":"opus-haiku","labelOverride":"Both","supports1m":true,"anthropicFamilyTier":"haiku",)"
              R"("isFamilyDefault":true},{"name":"son","anthropicFamilyTier":"sonnet","isFamilyDefault":true},)"
              R"({"name":"other","labelOverride":"O"}])");
    EXPECT_EQ(claude_desktop_model_entries(ClaudeConfig{}), Json::array());
}

TEST(ClaudeModels, LatestTurnRecord) {
    auto records = json::parse(R"([
        {"sessionId":"s","surface":"code","origin":"turn","ts":1000,"n":1},
        {"sessionId":"s","surface":"code","origin":"turn","ts":"1970-01-01T00:00:02Z","n":2},
        {"sessionId":"s","surface":"code","origin":"turn","ts":2000,"n":3},
        {"sessionId":"s","surface":"desktop","origin":"turn","ts":9000,"n":4},
        {"sessionId":"s","surface":"code","origin":"turn","ts":"soon","n":5},
        {"sessionId":"S","surface":"code","origin":"turn","ts":9000,"n":6},
        {"sessionId":"s","surface":"code","origin":"tool","ts":9000,"n":7},
        {"sessionId":"s","surface":"code","origin":"turn","ts":-1,"n":8},
        {"sessionId":"s","surface":"code","origin":"turn","n":9},
        "not a record"
    ])").value();
    auto r = claude_latest_turn_record(records, "s", 0);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["n"], 3);  // equal times: the later record
    r = claude_latest_turn_record(records, "s", 2000);
    ASSERT_TRUE(r);  // a record exactly at the bound qualifies
    EXPECT_EQ((*r)["n"], 3);
    EXPECT_FALSE(claude_latest_turn_record(records, "s", 2001));
    EXPECT_FALSE(claude_latest_turn_record(records, "x", 0));
    EXPECT_FALSE(claude_latest_turn_record(Json::object(), "s", 0));
}

}  // namespace
}  // namespace vv::claude
