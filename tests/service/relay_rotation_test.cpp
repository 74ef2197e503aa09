#include "service/relay_rotation.h"

#include <gtest/gtest.h>

namespace vv::service {
namespace {

using settings::AggregateRelayStrategy;
using Strategy = AggregateRelayStrategy;

settings::RelayProfile relay(std::string id, std::string key = "sk-1") {
    settings::RelayProfile p;
    p.id = std::move(id);
    p.baseUrl = "https://" + p.id + ".example/v1";
    p.apiKey = std::move(key);
    return p;
}

// Settings with an active aggregate "agg" over the given members (relay ids
// a, b, c exist unless removed).
settings::BackendSettings with_aggregate(Strategy strategy, std::vector<std::pair<std::string, std::uint32_t>> members) {
    auto s = settings::settings_default();
    s.relayProfiles = {relay("a"), relay("b"), relay("c")};
    settings::RelayProfile entry = relay("agg");
    entry.relayMode = settings::RelayMode::Aggregate;
    s.relayProfiles.push_back(entry);
    s.activeRelayId = "agg";
    settings::AggregateRelayProfile agg;
    agg.id = "agg";
    agg.name = "聚合";
    agg.strategy = strategy;
    for (auto& [id, w] : members) agg.members.push_back({id, w});
    s.aggregateRelayProfiles = {agg};
    return s;
}

std::string run(AggregateRotationState& st, const settings::BackendSettings& s, std::optional<std::string> key = {}) {
    auto p = relay_rotation_next(st, s, key);
    return p ? p->id : "error: " + p.error().display_text();
}

TEST(AggregateRelayError, DisplayTexts) {
    EXPECT_EQ(AggregateRelayError::no_active_aggregate().to_error().message(), "未找到当前聚合供应商");
    EXPECT_EQ(AggregateRelayError::empty_members("agg").display_text(), "聚合供应商「agg」没有成员");
    EXPECT_EQ(AggregateRelayError::unknown_member("agg", "r1").display_text(),
              "聚合供应商「agg」引用了不存在的供应商「r1」");
    EXPECT_EQ(AggregateRelayError::invalid_member("agg", "r2").display_text(),
              "聚合供应商「agg」成员「r2」缺少 API Base URL 或 Key");
}

TEST(RelayRotation, SequencesPerStrategy) {
    struct Case {
        const char* name;
        Strategy strategy;
        std::vector<std::pair<std::string, std::uint32_t>> members;
        std::vector<std::optional<std::string>> keys;  // one request each
        std::vector<std::string> expected;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"request round robin", Strategy::RequestRoundRobin, {{"a", 1}, {"b", 1}, {"c", 1}},
         {none, none, none, none, none}, {"a", "b", "c", "a", "b"}},
        {"conversations stick", Strategy::ConversationRoundRobin, {{"a", 1}, {"b", 1}},
         {"c1", "c2", "c1", "c1", none, "c2", "c3"}, {"a", "b", "a", "a", "a", "b", "b"}},
        {"weighted", Strategy::WeightedRoundRobin, {{"a", 3}, {"b", 0}},
         {none, none, none, none, none, none, none, none}, {"a", "a", "a", "b", "a", "a", "a", "b"}},
        {"weighted 2/0/1", Strategy::WeightedRoundRobin, {{"a", 2}, {"b", 0}, {"c", 1}},
         {none, none, none, none, none}, {"a", "a", "b", "c", "a"}},
        {"failover stays", Strategy::Failover, {{"a", 1}, {"b", 1}}, {none, "k", none}, {"a", "a", "a"}},
    };
    for (const auto& c : cases) {
        auto s = with_aggregate(c.strategy, c.members);
        auto st = relay_rotation_active_aggregate(s);
        ASSERT_TRUE(st) << c.name << ": " << st.error().display_text();
        std::vector<std::string> got;
        for (const auto& k : c.keys) got.push_back(run(*st, s, k));
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(RelayRotation, HugeWeightsNeedNoMemory) {
    auto s = with_aggregate(Strategy::WeightedRoundRobin, {{"a", UINT32_MAX}, {"b", UINT32_MAX}});
    auto st = relay_rotation_active_aggregate(s);
    ASSERT_TRUE(st);
    EXPECT_EQ(weighted_length(st->members), 2ull * UINT32_MAX);
    st->weighted_cursor = UINT32_MAX - 1;
    EXPECT_EQ(run(*st, s), "a");
    EXPECT_EQ(run(*st, s), "b");
    EXPECT_EQ(st->weighted_cursor, std::uint64_t(UINT32_MAX) + 1);
}

TEST(RelayRotation, PeekChangesNothingAndIgnoresStickiness) {
    auto s = with_aggregate(Strategy::ConversationRoundRobin, {{"a", 1}, {"b", 1}});
    auto st = relay_rotation_active_aggregate(s);
    ASSERT_TRUE(st);
    EXPECT_EQ(run(*st, s, "conv"), "a");
    auto peek = relay_rotation_peek(*st, s);
    ASSERT_TRUE(peek);
    EXPECT_EQ(peek->id, "b");  // the next member in turn, though "conv" sticks to a
    EXPECT_EQ(relay_rotation_peek(*st, s)->id, "b");
    EXPECT_EQ(run(*st, s, "conv"), "a");
    auto w = with_aggregate(Strategy::WeightedRoundRobin, {{"a", 1}, {"c", 2}});
    auto ws = relay_rotation_active_aggregate(w);
    run(*ws, w);
    EXPECT_EQ(relay_rotation_peek(*ws, w)->id, "c");
    EXPECT_EQ(ws->weighted_cursor, 1u);
}

TEST(RelayRotation, MemberFailures) {
    auto s = with_aggregate(Strategy::Failover, {{"a", 1}, {"gone", 1}});
    auto st = relay_rotation_active_aggregate(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), AggregateRelayError::unknown_member("agg", "gone"));

    // A member with a blank key fails every choice, even when it would not be chosen.
    auto ok = with_aggregate(Strategy::Failover, {{"a", 1}, {"b", 1}});
    auto state = relay_rotation_active_aggregate(ok);
    ASSERT_TRUE(state);
    auto broken = ok;
    broken.relayProfiles[1].apiKey = "  ";
    auto r = relay_rotation_next(*state, broken, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AggregateRelayError::invalid_member("agg", "b"));
    EXPECT_FALSE(relay_rotation_peek(*state, broken));
    auto no_url = ok;
    no_url.relayProfiles[0].baseUrl = "";
    EXPECT_EQ(relay_rotation_next(*state, no_url, std::nullopt).error(), AggregateRelayError::invalid_member("agg", "a"));

    auto empty = with_aggregate(Strategy::Failover, {});
    EXPECT_EQ(relay_rotation_active_aggregate(empty).error(), AggregateRelayError::empty_members("agg"));

    auto inactive = ok;
    inactive.activeRelayId = "a";
    EXPECT_EQ(relay_rotation_active_aggregate(inactive).error(), AggregateRelayError::no_active_aggregate());

    // A deleted member relay after the state was built.
    auto deleted = ok;
    deleted.relayProfiles.erase(deleted.relayProfiles.begin() + 1);
    EXPECT_EQ(relay_rotation_next(*state, deleted, std::nullopt).error(),
              AggregateRelayError::unknown_member("agg", "b"));
    // A failed choice leaves the counters alone.
    EXPECT_EQ(state->round_robin_cursor, 0u);
}

TEST(RelayRotation, MemberProfileAndDuplicateIds) {
    auto s = with_aggregate(Strategy::RequestRoundRobin, {{"a", 1}});
    auto first = relay("a", "first");
    auto second = relay("a", "second");
    s.relayProfiles = {first, second, relay("agg")};
    s.relayProfiles[2].relayMode = settings::RelayMode::Aggregate;
    EXPECT_EQ(relay_rotation_member_profile(s, "a")->apiKey, "first");  // the first match is returned
    EXPECT_FALSE(relay_rotation_member_profile(s, "A"));
    // The member check indexes by id with a later profile winning.
    s.relayProfiles[1].apiKey = "";
    EXPECT_EQ(relay_rotation_active_aggregate(s).error(), AggregateRelayError::invalid_member("agg", "a"));
}

TEST(StickyConversations, Bounded) {
    StickyConversations sticky(3);
    sticky.insert("k1", "a");
    sticky.insert("k2", "b");
    sticky.insert("k3", "c");
    EXPECT_EQ(sticky.find("k1"), "a");  // now the most recent
    sticky.insert("k4", "d");           // forgets k2, the least recently used
    EXPECT_EQ(sticky.size(), 3u);
    EXPECT_FALSE(sticky.find("k2"));
    EXPECT_EQ(sticky.find("k1"), "a");
    EXPECT_EQ(sticky.find("k4"), "d");
}

}  // namespace
}  // namespace vv::service
