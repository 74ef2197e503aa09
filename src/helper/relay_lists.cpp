#include "helper/relay_lists.h"

#include <algorithm>

#include "common/text.h"
#include "relay/model_suffix.h"

namespace vv::helper {

std::vector<std::string> model_ids_from_list_text(std::string_view list_text, std::set<std::string>& seen) {
    std::vector<std::string> ids;
    for (std::string_view piece : relay::model_list_pieces(list_text)) {
        std::string base = relay::model_suffix_parse(piece).base;
        if (!base.empty() && seen.insert(base).second) ids.push_back(std::move(base));
    }
    return ids;
}

service::RotationResult<std::vector<settings::RelayProfile>> aggregate_candidate_profiles(
    const settings::BackendSettings& settings, std::string_view aggregate_id,
    std::span<const settings::AggregateRelayMember> members, std::size_t start, std::size_t count) {
    std::vector<settings::RelayProfile> out;
    // Callers ask only for members of an aggregate that has some; without any there is nothing to take.
    if (members.empty()) return out;
    out.reserve(std::min(count, members.size()));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& member = members[(start % members.size() + i % members.size()) % members.size()];
        auto profile = service::relay_rotation_member_profile(settings, member.relayId);
        if (!profile)
            return std::unexpected(service::AggregateRelayError::unknown_member(std::string(aggregate_id), member.relayId));
        out.push_back(std::move(*profile));
    }
    return out;
}

}  // namespace vv::helper
