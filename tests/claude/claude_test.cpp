#include "claude/claude.h"

#include <gtest/gtest.h>

namespace vv::claude {
namespace {

TEST(ClaudeRouteModelId, IsThePrefixedSha256OfTheIdInDecimalBytes) {
    // Digests as sha256sum computes them, each byte as three decimal digits.
    EXPECT_EQ(claude_route_model_id(""),
              "claude-vsw-227176196066152252028020154251244200153111185036039174065228100155147076164149153027120082184"
              "085");
    EXPECT_EQ(claude_route_model_id("abc"),
              "claude-vsw-186120022191143001207234065065064222093174034035176003097163150023122156180016255097242000"
              "021173");
    std::string id = claude_route_model_id("模型");
    EXPECT_EQ(id.size(), 107u);
    EXPECT_NE(id, claude_route_model_id("模型 "));  // no trimming
}

TEST(JsonTimestampToMs, Table) {
    struct Case {
        Json value;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {Json(0), 0},
        {Json(1740816550123), 1740816550123},
        {Json(std::uint64_t{18446744073709551615u}), std::uint64_t{18446744073709551615u}},
        {Json(-1), std::nullopt},
        {Json(5.0), std::nullopt},
        {Json(true), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json::array({1}), std::nullopt},
        {Json("2025-03-01T08:09:10.123Z"), 1740816550123},
        {Json("2025-03-01T16:09:10.123+08:00"), 1740816550123},
        {Json("2025-03-01T08:09:10Z"), 1740816550000},
        {Json("2025-03-01T08:09:10.1239Z"), 1740816550123},  // fractions past milliseconds are cut
        {Json("1970-01-01T00:00:00Z"), 0},
        {Json("1969-12-31T23:59:59.999Z"), std::nullopt},  // before the epoch
        {Json("2025-03-01 08:09:10"), std::nullopt},       // no offset
        {Json("2025-02-30T00:00:00Z"), std::nullopt},
        {Json("yesterday"), std::nullopt},
        {Json("1740816550123"), std::nullopt},  // digits in a string are not a time stamp
    };
    for (const auto& c : cases) EXPECT_EQ(json_timestamp_to_ms(c.value), c.want) << c.value.dump();
}

}  // namespace
}  // namespace vv::claude
