#include "support/conversions_relay.h"

#include <gtest/gtest.h>

namespace vv::support {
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

TEST(ProviderDisplayName, NameThenIdThenPlaceholder) {
    settings::RelayProfile p;
    p.name = "  中转 A ";
    p.id = "r1";
    EXPECT_EQ(provider_display_name(p), "中转 A");
    p.name = " \t";
    p.id = "  r1  ";
    EXPECT_EQ(provider_display_name(p), "r1");
    p.id = "\u3000";
    EXPECT_EQ(provider_display_name(p), "未命名供应商");
}

}  // namespace
}  // namespace vv::support
