#include "common/json_scan.h"

#include "common/json_text.h"

namespace vv::json {

std::optional<std::vector<MemberSpan>> scan_object_members(std::string_view text, std::size_t limit) {
    auto scanned = object_members(text, {.limit = limit});
    if (!scanned) return std::nullopt;
    std::vector<MemberSpan> members;
    members.reserve(scanned->members.size());
    for (const ObjectMember& m : scanned->members) members.push_back({m.key_token.of(text), m.value.of(text)});
    return members;
}

}  // namespace vv::json
