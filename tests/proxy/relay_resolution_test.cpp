#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/relay_resolution.h"
#include "testlib/catalog_rules.h"
#include "testlib/fixtures.h"

namespace vv::proxy {
namespace {

using settings::AggregateRelayStrategy;

RelayProfile relay(std::string id, std::string key = "sk") {
    RelayProfile p = settings::relay_profile_placeholder();
    p.id = id;
    p.name = "Relay " + id;
    p.baseUrl = "https://" + id + ".example/v1";
    p.upstreamBaseUrl = p.baseUrl;
    p.apiKey = std::move(key);
    p.relayMode = settings::RelayMode::PureApi;
    return p;
}

BackendSettings with_aggregate(AggregateRelayStrategy strategy, std::vector<std::pair<std::string, std::uint32_t>> members) {
    BackendSettings s = settings::settings_default();
    s.relayProfiles.clear();
    RelayProfile agg = relay("agg", "");
    agg.relayMode = settings::RelayMode::Aggregate;
    s.relayProfiles.push_back(agg);
    for (const char* id : {"A", "B", "C"}) s.relayProfiles.push_back(relay(id));
    settings::AggregateRelayProfile a;
    a.id = "agg";
    a.name = "Pool";
    a.strategy = strategy;
    for (auto& [id, w] : members) a.members.push_back({id, w});
    s.aggregateRelayProfiles.push_back(a);
    s.activeRelayId = "agg";
    s.activeSelection = settings::ActiveSelection::relay("agg");
    return s;
}

std::vector<std::string> picks(RelayRotation& rotation, const BackendSettings& s, int n,
                               std::optional<std::string> key = std::nullopt) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        auto r = rotation.resolve_effective(s, key);
        out.push_back(r ? r->id : "error: " + r.error().display_text());
    }
    return out;
}

using Ids = std::vector<std::string>;

class Rotation : public ::testing::Test {
protected:
    RelayRotation rotation;
    std::vector<std::string> picks(const BackendSettings& s, int n, std::optional<std::string> key = std::nullopt) {
        return vv::proxy::picks(rotation, s, n, std::move(key));
    }
};

TEST_F(Rotation, Strategies) {
    auto rr = with_aggregate(AggregateRelayStrategy::RequestRoundRobin, {{"A", 1}, {"B", 1}, {"C", 1}});
    EXPECT_EQ(picks(rr, 2), (Ids{"A", "B"}));
    // A model-list call sees the member the next request gets and moves nothing.
    EXPECT_EQ(rotation.resolve_for_models(rr)->id, "C");
    EXPECT_EQ(picks(rr, 2), (Ids{"C", "A"}));

    rotation.clear();
    auto weighted = with_aggregate(AggregateRelayStrategy::WeightedRoundRobin, {{"A", 2}, {"B", 0}});
    EXPECT_EQ(picks(weighted, 6), (Ids{"A", "A", "B", "A", "A", "B"}));

    rotation.clear();
    auto sticky = with_aggregate(AggregateRelayStrategy::ConversationRoundRobin, {{"A", 1}, {"B", 1}, {"C", 1}});
    EXPECT_EQ(picks(sticky, 1, "conv-1"), (Ids{"A"}));
    EXPECT_EQ(picks(sticky, 1), (Ids{"B"}));
    EXPECT_EQ(picks(sticky, 2, "conv-1"), (Ids{"A", "A"}));
    EXPECT_EQ(picks(sticky, 1, "conv-2"), (Ids{"C"}));
}

TEST_F(Rotation, FailoverMovesOnlyOnFailure) {
    auto s = with_aggregate(AggregateRelayStrategy::Failover, {{"A", 1}, {"B", 1}, {"C", 1}});
    EXPECT_EQ(picks(s, 2), (Ids{"A", "A"}));
    rotation.advance(s, false);
    EXPECT_EQ(picks(s, 1), (Ids{"A"}));
    rotation.advance(s, true);
    rotation.advance(s, true);
    EXPECT_EQ(picks(s, 1), (Ids{"C"}));
    // Editing the aggregate restarts the rotation; editing a member relay does not.
    s.relayProfiles[1].apiKey = "sk-new";
    EXPECT_EQ(picks(s, 1), (Ids{"C"}));
    s.aggregateRelayProfiles[0].members[0].weight = 5;
    EXPECT_EQ(picks(s, 1), (Ids{"A"}));
}

// Two rotations of one aggregate move on their own: what one has handed out
// or failed over does not move the other.
TEST_F(Rotation, TwoRotationsKeepTheirOwnPlace) {
    auto rr = with_aggregate(AggregateRelayStrategy::RequestRoundRobin, {{"A", 1}, {"B", 1}, {"C", 1}});
    RelayRotation other;
    EXPECT_EQ(picks(rr, 2), (Ids{"A", "B"}));
    EXPECT_EQ(vv::proxy::picks(other, rr, 1), (Ids{"A"}));
    EXPECT_EQ(picks(rr, 1), (Ids{"C"}));

    auto failover = with_aggregate(AggregateRelayStrategy::Failover, {{"A", 1}, {"B", 1}});
    EXPECT_EQ(picks(failover, 1), (Ids{"A"}));
    EXPECT_EQ(vv::proxy::picks(other, failover, 1), (Ids{"A"}));
    rotation.advance(failover, true);
    EXPECT_EQ(picks(failover, 1), (Ids{"B"}));
    EXPECT_EQ(vv::proxy::picks(other, failover, 1), (Ids{"A"}));
}

TEST_F(Rotation, CandidatesAndMemberChecks) {
    auto s = with_aggregate(AggregateRelayStrategy::Failover, {{"A", 1}, {"B", 1}, {"C", 1}});
    auto after_b = relay_aggregate_candidates(s, "B");
    ASSERT_TRUE(after_b);
    Ids ids;
    for (auto& p : *after_b) ids.push_back(p.id);
    EXPECT_EQ(ids, (Ids{"C", "A"}));

    auto empty = with_aggregate(AggregateRelayStrategy::Failover, {});
    EXPECT_EQ(picks(empty, 1), (Ids{"error: 聚合供应商「agg」没有成员"}));
    auto unknown = with_aggregate(AggregateRelayStrategy::Failover, {{"A", 1}, {"Z", 1}});
    EXPECT_EQ(picks(unknown, 1), (Ids{"error: 聚合供应商「agg」引用了不存在的供应商「Z」"}));
    auto keyless = with_aggregate(AggregateRelayStrategy::Failover, {{"A", 1}, {"B", 1}});
    keyless.relayProfiles[2].apiKey = " ";
    EXPECT_EQ(picks(keyless, 1), (Ids{"error: 聚合供应商「agg」成员「B」缺少 API Base URL 或 Key"}));

    // No aggregate active: the active relay, and the cache is emptied.
    BackendSettings plain = settings::settings_default();
    plain.relayProfiles = {relay("A")};
    plain.activeRelayId = "A";
    plain.activeSelection = settings::ActiveSelection::relay("A");
    EXPECT_EQ(picks(plain, 1), (Ids{"A"}));
    EXPECT_TRUE(relay_aggregate_candidates(plain, "A")->empty());
}

// A model that members of the active aggregate list is the aggregate's: each
// strategy picks among the members that list it, in the aggregate's order,
// and only those are failover candidates. A pinned "model@member" and the
// models of profiles outside the aggregate stay model routes.
TEST_F(Rotation, ModelsTheMembersListGoThroughTheStrategy) {
    auto s = with_aggregate(AggregateRelayStrategy::RequestRoundRobin, {{"A", 1}, {"B", 1}, {"C", 1}});
    s.relayProfiles[1].modelList = "m1";
    s.relayProfiles[2].modelList = "m2";
    s.relayProfiles[3].modelList = "m1\nm2";
    RelayProfile outside = relay("X");
    outside.modelList = "x1";
    s.relayProfiles.push_back(outside);
    const ModelIndex index = ModelIndex::build(s, testlib::catalog_rules());
    ASSERT_TRUE(index.aggregate_members("m1"));
    EXPECT_EQ(*index.aggregate_members("m1"), (Ids{"A", "C"}));
    EXPECT_EQ(*index.aggregate_members("m2"), (Ids{"B", "C"}));
    EXPECT_FALSE(index.aggregate_members("x1"));
    testlib::TempDir dir;
    auto routed = model_route_resolve(s, index, "x1", dir / "c");
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->source_relay_id, "X");
    auto pinned = model_route_resolve(s, index, "m1@C", dir / "c");
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->source_relay_id, "C");

    const auto* m1 = index.aggregate_members("m1");
    auto serve = [&](const BackendSettings& settings, int n, std::optional<std::string> key = std::nullopt) {
        Ids out;
        for (int i = 0; i < n; ++i) {
            auto r = rotation.resolve_effective(settings, key, m1);
            out.push_back(r ? r->id : "error: " + r.error().display_text());
        }
        return out;
    };
    auto candidates = [&](const BackendSettings& settings, std::string_view first) {
        Ids out{std::string(first)};
        auto others = relay_aggregate_candidates(settings, first, m1);
        for (auto& p : others.value()) out.push_back(p.id);
        return out;
    };
    EXPECT_EQ(serve(s, 3), (Ids{"A", "C", "A"}));
    EXPECT_EQ(candidates(s, "C"), (Ids{"C", "A"}));
    // The positions passed over are used up: a request for any model follows on.
    EXPECT_EQ(picks(s, 1), (Ids{"B"}));

    struct Row {
        AggregateRelayStrategy strategy;
        std::vector<std::pair<std::string, std::uint32_t>> members;
        Ids served;
    };
    for (const Row& row : std::vector<Row>{
             {AggregateRelayStrategy::WeightedRoundRobin, {{"A", 2}, {"B", 3}, {"C", 1}}, {"A", "A", "C", "A", "A"}},
             {AggregateRelayStrategy::Failover, {{"B", 1}, {"A", 1}, {"C", 1}}, {"A", "A"}},
         }) {
        rotation.clear();
        BackendSettings t = s;
        t.aggregateRelayProfiles[0].strategy = row.strategy;
        t.aggregateRelayProfiles[0].members.clear();
        for (auto& [id, w] : row.members) t.aggregateRelayProfiles[0].members.push_back({id, w});
        EXPECT_EQ(serve(t, static_cast<int>(row.served.size())), row.served);
    }

    // Failover: a failure on the member serving the model moves the aggregate
    // past it, to the next member that lists the model.
    rotation.clear();
    BackendSettings f = s;
    f.aggregateRelayProfiles[0].strategy = AggregateRelayStrategy::Failover;
    EXPECT_EQ(serve(f, 1), (Ids{"A"}));
    rotation.advance(f, true, "A");
    EXPECT_EQ(serve(f, 1), (Ids{"C"}));
    EXPECT_EQ(candidates(f, "C"), (Ids{"C", "A"}));
    rotation.advance(f, true, "C");
    EXPECT_EQ(serve(f, 1), (Ids{"A"}));

    // Conversations: each sticks to the member it started on.
    rotation.clear();
    BackendSettings c = s;
    c.aggregateRelayProfiles[0].strategy = AggregateRelayStrategy::ConversationRoundRobin;
    EXPECT_EQ(serve(c, 2, "conv-1"), (Ids{"A", "A"}));
    EXPECT_EQ(serve(c, 2, "conv-2"), (Ids{"C", "C"}));
    EXPECT_EQ(serve(c, 1, "conv-1"), (Ids{"A"}));
}

TEST(RelayResolution, ModelRoutes) {
    BackendSettings s = settings::settings_default();
    RelayProfile active = relay("main");
    active.modelList = "gpt-5\nshared";
    RelayProfile other = relay("other", "sk-other");
    other.modelList = "special[200k], shared\n# hidden-model";
    other.modelProtocols = R"({"special":"chatCompletions"})";
    RelayProfile disabled = relay("off");
    disabled.enabled = false;
    disabled.modelList = "only-disabled";
    s.relayProfiles = {active, other, disabled};
    s.activeRelayId = "main";
    s.activeSelection = settings::ActiveSelection::relay("main");
    testlib::TempDir dir;

    auto route = model_route_resolve(s, testlib::catalog_rules(), "  special ", dir / "credentials.enc");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->relay.id, "custom-model:other:special");
    EXPECT_EQ(route->relay.name, "Relay other / special");
    EXPECT_EQ(route->relay.apiKey, "sk-other");
    EXPECT_EQ(route->relay.protocol, settings::RelayProtocol::ChatCompletions);
    EXPECT_EQ(route->upstream_model, "special");
    EXPECT_EQ(route->source_relay_id, "other");
    EXPECT_FALSE(model_route_resolve(s, testlib::catalog_rules(), "shared", dir / "c"));         // the active relay lists it
    EXPECT_FALSE(model_route_resolve(s, testlib::catalog_rules(), "hidden-model", dir / "c"));   // commented out
    EXPECT_FALSE(model_route_resolve(s, testlib::catalog_rules(), "only-disabled", dir / "c"));  // a disabled profile never routes
    EXPECT_FALSE(model_route_resolve(s, testlib::catalog_rules(), " ", dir / "c"));
    EXPECT_TRUE(is_custom_model_id("custom-model:x"));
    EXPECT_FALSE(is_custom_model_id("Custom-Model:x"));
}

TEST(RelayResolution, SmallHelpers) {
    EXPECT_EQ(conversation_key(Json::parse(R"({"conversation":{"id":"x"},"conversation_id":"  word  "})")), "word");
    EXPECT_EQ(conversation_key(Json::parse(R"({"previous_response_id":"resp_1"})")), "resp_1");
    // The Codex CLI sends its conversation id as the prompt cache key; the
    // Responses API's own members come first.
    EXPECT_EQ(conversation_key(Json::parse(R"({"prompt_cache_key":"019b-thread"})")), "019b-thread");
    EXPECT_EQ(conversation_key(Json::parse(R"({"prompt_cache_key":"cache","previous_response_id":"resp_2"})")), "resp_2");
    EXPECT_FALSE(conversation_key(Json::parse(R"({"prompt_cache_key":7})")));
    EXPECT_FALSE(conversation_key(Json::parse(R"({"conversation":" "})")));
    EXPECT_FALSE(conversation_key(Json::array()));
    EXPECT_EQ(pick_first_non_empty_text(" ", std::string("  ua  ")), "ua");
    EXPECT_EQ(pick_first_non_empty_text(" own ", std::string("ua")), "own");
    EXPECT_EQ(pick_first_non_empty_text("", std::nullopt), "");
    RelayProfile p = relay("x", "");
    p.baseUrl = " ";
    EXPECT_EQ(upstream_base_and_key_check(p).error().message(), "上游 Base URL 不能为空");
    p.baseUrl = "https://x";
    EXPECT_EQ(upstream_base_and_key_check(p).error().message(), "上游 Key 不能为空");
}

}  // namespace
}  // namespace vv::proxy
