#pragma once
// The shared conversions that take relay profiles and aggregates.
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/relay_rotation.h"
#include "settings/settings.h"

namespace vv::helper {

// The unique base model ids of a model-list text in order of first appearance:
// pieces between carriage returns, line feeds and commas, trimmed, without
// their window suffix; ids already in `seen` are skipped (and new ones added).
std::vector<std::string> model_ids_from_list_text(std::string_view list_text, std::set<std::string>& seen);

// The relay profiles (from the settings) of `count` members taken from `start`
// on, wrapping around, in order; the first member whose relay id names no
// profile fails the whole list with UnknownMemberRelay.
service::RotationResult<std::vector<settings::RelayProfile>> aggregate_candidate_profiles(
    const settings::BackendSettings& settings, std::string_view aggregate_id,
    std::span<const settings::AggregateRelayMember> members, std::size_t start, std::size_t count);

}  // namespace vv::helper
