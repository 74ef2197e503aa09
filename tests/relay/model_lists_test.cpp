// The model ids of a model-list text.
#include "relay/model_lists.h"

#include <gtest/gtest.h>

namespace vv::relay {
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
}  // namespace vv::relay

