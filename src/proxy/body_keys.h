#pragma once
// A request body whose top-level object writes a key twice (or with escapes)
// is rewritten as text with each key once, instead of being read as a tree:
// the tree of a large conversation takes twenty times its text.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace vv::proxy {

// The object text with each top-level key written once, at the place it was
// first written, with the value it was last given (as the tree reads a
// repeated key); keys are written with the fewest escapes. `members` are the
// text's members (json::object_members). The values are copied as written.
std::string object_text_with_unique_keys(std::string_view text, const json::ObjectMembers& members);

// The same from the text alone; none when it is not one JSON object.
std::optional<std::string> object_text_with_unique_keys(std::string_view text);

}  // namespace vv::proxy
