#include "service/relay_rotation.h"

#include <fmt/format.h>

namespace vv::service {

std::string AggregateRelayError::display_text() const {
    switch (kind) {
        case Kind::NoActiveAggregate: return "未找到当前聚合供应商";
        case Kind::EmptyAggregateMembers: return fmt::format("聚合供应商「{}」没有成员", aggregate_id);
        case Kind::UnknownMemberRelay:
            return fmt::format("聚合供应商「{}」引用了不存在的供应商「{}」", aggregate_id, relay_id);
        case Kind::InvalidMemberRelay:
            return fmt::format("聚合供应商「{}」成员「{}」缺少 API Base URL 或 Key", aggregate_id, relay_id);
    }
    return {};
}

}  // namespace vv::service
