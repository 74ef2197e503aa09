#pragma once
// The catalogue's own small readers beside a relay profile's model rules. The
// rules themselves (the effective model list, model ids, default model,
// windows, labels and protocol overrides) have one home, relay/model_lists.h,
// shared with the Codex catalogue file and the proxy's model route; the
// catalogue names them here as its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/model_lists.h"
#include "relay/model_suffix.h"

namespace vv::catalog {

using settings::RelayProfile;

using relay::kDefaultContextWindow;
using relay::kLongContextWindow;
using relay::kPreferredModels;
using relay::model_catalog_order_preferred;
using relay::model_catalog_pick_preferred_default;
using relay::model_catalog_profile_model_window;
using relay::model_catalog_provider_label;
using relay::model_ids_unique;
using relay::model_list_parse_text;
using relay::ModelListEntries;
using relay::relay_profile_default_model;
using relay::relay_profile_model_ids;
using relay::relay_profile_model_list_entries;
using relay::relay_profile_model_protocol;
using relay::string_map;
using relay::string_map_get;

// Exactly "codex-auto-review", or "code review codex auto review" in any ASCII case.
bool is_codex_review_model(std::string_view model);

// A decimal text with an optional leading "+" (trimmed), within 64 bits; none for anything else.
std::optional<std::uint64_t> decimal_number(std::string_view text);
// The same, and none for 0.
std::optional<std::uint64_t> positive_decimal(std::string_view text);

}  // namespace vv::catalog
