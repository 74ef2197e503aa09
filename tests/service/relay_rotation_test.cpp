#include "service/relay_rotation.h"

#include <gtest/gtest.h>

namespace vv::service {
namespace {

TEST(AggregateRelayError, DisplayTexts) {
    EXPECT_EQ(AggregateRelayError::no_active_aggregate().to_error().message(), "未找到当前聚合供应商");
    EXPECT_EQ(AggregateRelayError::empty_members("agg").display_text(), "聚合供应商「agg」没有成员");
    EXPECT_EQ(AggregateRelayError::unknown_member("agg", "r1").display_text(),
              "聚合供应商「agg」引用了不存在的供应商「r1」");
    EXPECT_EQ(AggregateRelayError::invalid_member("agg", "r2").display_text(),
              "聚合供应商「agg」成员「r2」缺少 API Base URL 或 Key");
}

}  // namespace
}  // namespace vv::service
