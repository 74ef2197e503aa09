#pragma once
// Claude integration: the route ids the helper gives configured models, and
// time stamps of Claude's statistics records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vv::claude {

// Each byte as three decimal digits (000-255), in order; "" for no bytes.
std::string claude_format_bytes_decimal(std::string_view bytes);
// "claude-vsw-" and the SHA-256 digest of the id's UTF-8 bytes, each of its 32
// bytes written as three decimal digits (000-255): 107 characters.
std::string claude_route_model_id(std::string_view model_id);

// Milliseconds since the Unix epoch of a record's time stamp: a non-negative
// JSON integer as it is, or an RFC 3339 text at or after the epoch; else none.
std::optional<std::uint64_t> json_timestamp_to_ms(const Json& value);

}  // namespace vv::claude
