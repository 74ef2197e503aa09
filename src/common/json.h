#pragma once
// The JSON value of the whole system: nlohmann's ordered_json, which keeps the
// members of an object in the order they were written, so stored files and
// peers get them back in that order. Parsing, writing and reading records are
// in common/json_reader.h.
#include <nlohmann/json.hpp>

namespace vv {

using Json = nlohmann::ordered_json;

}  // namespace vv
