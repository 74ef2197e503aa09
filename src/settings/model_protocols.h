#pragma once
// What a relay profile records of the protocol each of its models speaks.
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace vv::settings {

// The modelProtocols text after recording that `model_id` (trimmed) speaks
// `protocol`, as compact JSON; none when the text already says so or the id
// is blank. A text that is not a JSON object counts as an empty object; an
// existing entry keeps its position, a new one is appended.
std::optional<std::string> relay_profile_parse_model_protocols(std::string_view model_protocols,
                                                               std::string_view model_id,
                                                               RelayProtocol protocol);

}  // namespace vv::settings
