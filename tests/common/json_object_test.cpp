// The house JSON object: members kept in the order written, found by name
// through its index once it has more than a few, through every change the
// value makes (insert, erase, copy, move, repeated names).
#include "common/json_object.h"

#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/json_reader.h"

using vv::Json;

namespace {

std::string key(std::size_t i) { return "k" + std::to_string(i); }

// An object of n members k0..k(n-1) whose values are their numbers.
Json numbered(std::size_t n) {
    Json o = Json::object();
    for (std::size_t i = 0; i < n; ++i) o[key(i)] = i;
    return o;
}

// Every member is found with its own value, and the order is the written one.
void expect_consistent(const Json& o, const std::vector<std::size_t>& order) {
    ASSERT_EQ(o.size(), order.size());
    std::size_t at = 0;
    for (auto it = o.begin(); it != o.end(); ++it, ++at) {
        EXPECT_EQ(it.key(), key(order[at]));
        auto found = o.find(key(order[at]));
        ASSERT_NE(found, o.end()) << key(order[at]);
        EXPECT_EQ(found->get<std::size_t>(), order[at]);
    }
}

std::vector<std::size_t> upto(std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

TEST(JsonObject, LookupsStayRightThroughGrowthAndErasure) {
    // Sizes on both sides of the point where the index begins, and past
    // several of its regrowths.
    for (std::size_t n : {3u, 11u, 12u, 13u, 40u, 1000u}) {
        SCOPED_TRACE(n);
        Json o = numbered(n);
        expect_consistent(o, upto(n));
        EXPECT_EQ(o.count("absent"), 0u);
        EXPECT_FALSE(o.contains("k" + std::to_string(n)));
        // Erasing from the front and the middle moves the later members.
        o.erase(key(0));
        o.erase(o.find(key(n / 2)));
        auto order = upto(n);
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(n / 2));
        order.erase(order.begin());
        expect_consistent(o, order);
        EXPECT_FALSE(o.contains(key(0)));
        // A name added again goes to the end, found at its new place.
        o[key(0)] = 0;
        order.push_back(0);
        expect_consistent(o, order);
    }
}

TEST(JsonObject, CopiesAndMovesKeepTheirLookups) {
    Json original = numbered(100);
    Json copy = original;
    copy.erase(key(5));
    EXPECT_TRUE(original.contains(key(5))) << "a copy has an index of its own";
    Json moved = std::move(copy);
    EXPECT_FALSE(moved.contains(key(5)));
    EXPECT_EQ(moved[key(99)], 99);
    Json assigned;
    assigned = moved;
    assigned.update(Json{{"k1", "changed"}, {"new", true}});
    EXPECT_EQ(assigned["k1"], "changed");
    EXPECT_EQ(assigned.back(), true);
    EXPECT_EQ(moved["k1"], 1);
    EXPECT_EQ(original, numbered(100));
    EXPECT_NE(original, moved);
}

TEST(JsonObject, RepeatedNamesAreFoundAtTheirFirstOccurrence) {
    std::string text = "{";
    for (std::size_t i = 0; i < 30; ++i) text += "\"" + key(i) + "\":" + std::to_string(i) + ",";
    text += R"("k3":"again","k29":"last"})";
    auto kept = vv::json::parse_keeping_duplicates(text);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 32u);
    EXPECT_EQ((*kept)["k3"], 3);
    EXPECT_EQ((*kept)["k29"], 29);
    // With the first gone, the next occurrence is the one found.
    kept->erase(kept->find("k3"));
    EXPECT_EQ((*kept)["k3"], "again");
    // An ordinary parse keeps the first place and the last value.
    Json plain = Json::parse(text);
    EXPECT_EQ(plain.size(), 30u);
    EXPECT_EQ(plain["k3"], "again");
    EXPECT_EQ(std::next(plain.begin(), 3).key(), "k3");
}

TEST(JsonObject, AnObjectOfManyMembersIsReadInLinearTime) {
    // 200,000 members: with a lookup that scans the members, the parse alone
    // takes minutes.
    constexpr std::size_t kMembers = 200000;
    std::string text = "{";
    for (std::size_t i = 0; i < kMembers; ++i) text += (i ? ",\"" : "\"") + key(i) + "\":" + std::to_string(i);
    text += "}";
    Json o = vv::json::parse_or_null(text);
    ASSERT_EQ(o.size(), kMembers);
    for (std::size_t i = 0; i < kMembers; i += 997) EXPECT_EQ(o[key(i)], i);
    auto strict = vv::json::parse(text);
    ASSERT_TRUE(strict);
    EXPECT_EQ((*strict)[key(kMembers - 1)], kMembers - 1);
}

}  // namespace
