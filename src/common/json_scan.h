#pragma once
// The top-level members of a JSON object text, found by one linear scan that
// checks the whole text as the JSON reader does and builds nothing.
//
// A model request is mostly its conversation ("input", "messages"), which the
// helper only passes on; what it reads itself (the model, the stream flag, the
// tools a conversion needs) are a few small members. The scan tells whether
// the text is one JSON object and where each member lies, so that only those
// small members are parsed into values and the conversation never is.
//
// It accepts what the scanner of common/json_text.h accepts as an object,
// which is what `json::parse` accepts (a NUL byte aside: refused wherever it
// stands). `json::object_members` there gives the same members with their
// keys decoded and a repeated key found.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json_limits.h"

namespace vv::json {

struct MemberSpan {
    std::string_view key;    // the key as written, quotes included
    std::string_view value;  // the value as written
};

// The object's members in text order (a repeated key occurs as often as it is
// written); none when the text is not one valid JSON object.
std::optional<std::vector<MemberSpan>> scan_object_members(std::string_view text,
                                                           std::size_t limit = kMaxNestingDepth);

}  // namespace vv::json
