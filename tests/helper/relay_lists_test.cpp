#include "helper/relay_lists.h"

#include <gtest/gtest.h>

namespace vv::helper {
namespace {

TEST(ModelIds, FromListText) {
    std::set<std::string> seen;
    EXPECT_EQ(model_ids_from_list_text("a, b\nA,a[1m]", seen), (std::vector<std::string>{"a", "b", "A"}));
    EXPECT_EQ(seen, (std::set<std::string>{"A", "a", "b"}));
    // Ids already seen are skipped; carriage returns separate too; windows are dropped.
    EXPECT_EQ(model_ids_from_list_text("b\rc [200k]\r\n\r\n,,d[0]", seen), (std::vector<std::string>{"c", "d[0]"}));
    std::set<std::string> fresh;
    EXPECT_EQ(model_ids_from_list_text("[1m], \u3000x\u3000,", fresh), (std::vector<std::string>{"[1m]", "x"}));
    EXPECT_TRUE(model_ids_from_list_text("", fresh).empty());
}

}  // namespace
}  // namespace vv::helper

namespace vv::helper {
namespace {

settings::BackendSettings with_profiles(std::initializer_list<const char*> ids) {
    settings::BackendSettings s;
    s.relayProfiles.clear();
    for (const char* id : ids) {
        settings::RelayProfile p;
        p.id = id;
        p.name = std::string("name of ") + id;
        s.relayProfiles.push_back(p);
    }
    return s;
}

std::vector<std::string> names(const std::vector<settings::RelayProfile>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
}

TEST(AggregateCandidates, TakesMembersFromTheStartWrappingAround) {
    auto s = with_profiles({"r1", "r2", "r3", "R1"});
    std::vector<settings::AggregateRelayMember> members = {{"r1", 1}, {"r2", 5}, {"r3", 0}};
    auto r = aggregate_candidate_profiles(s, "agg", members, 2, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"name of r3", "name of r1"}));
    r = aggregate_candidate_profiles(s, "agg", members, 7, 4);  // start past the end, more than one round
    ASSERT_TRUE(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"name of r2", "name of r3", "name of r1", "name of r2"}));
    EXPECT_TRUE(aggregate_candidate_profiles(s, "agg", members, 0, 0).value().empty());
    EXPECT_TRUE(aggregate_candidate_profiles(s, "agg", {}, 0, 3).value().empty());
}

TEST(AggregateCandidates, AnUnknownMemberFailsTheList) {
    auto s = with_profiles({"r1", "r3"});
    std::vector<settings::AggregateRelayMember> members = {{"r1", 1}, {"r2", 1}, {"r3", 1}};
    auto r = aggregate_candidate_profiles(s, "agg-1", members, 0, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), service::AggregateRelayError::unknown_member("agg-1", "r2"));
    EXPECT_EQ(r.error().display_text(), "聚合供应商「agg-1」引用了不存在的供应商「r2」");
    // Ids are compared exactly.
    members = {{"R1", 1}};
    EXPECT_FALSE(aggregate_candidate_profiles(with_profiles({"r1"}), "a", members, 0, 1));
    members = {{"r1 ", 1}};
    EXPECT_FALSE(aggregate_candidate_profiles(with_profiles({"r1"}), "a", members, 0, 1));
    // The members before the unknown one are not enough: the whole list fails.
    members = {{"r3", 1}, {"r2", 1}};
    EXPECT_FALSE(aggregate_candidate_profiles(s, "agg-1", members, 0, 2));
    EXPECT_TRUE(aggregate_candidate_profiles(s, "agg-1", members, 0, 1));
}

}  // namespace
}  // namespace vv::helper
