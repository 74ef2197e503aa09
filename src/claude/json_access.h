#pragma once
// Small readers of the Claude files' JSON values and texts, shared by the
// Claude area: a member that may be missing (null then), a member that is a
// given text, the unsigned JSON integers the files and requests carry. Decimal
// texts are read with text::decimal_u64.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace vv::claude::detail {

// json::member as a reference: null when the value is no object or lacks
// the member, so that lookups chain.
const Json& member(const Json& v, std::string_view key);
bool is_text(const Json& v, std::string_view want);
// A JSON integer from 0 to 2^64-1 (not a fraction, not negative).
std::optional<std::uint64_t> non_negative_integer(const Json& v);
// The value of one hexadecimal digit of either case, -1 for another character.
int hex_digit(char c);

}  // namespace vv::claude::detail
