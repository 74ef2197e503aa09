#pragma once
// The JSON value of the whole system: nlohmann's ordered_json, which keeps the
// members of an object in the order they were written, so stored files and
// peers get them back in that order; the lenient parse and the lookup of an
// object's members. Strict parsing, writing and reading records are in
// common/json_reader.h. Nothing here needs std::expected.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vv {

using Json = nlohmann::ordered_json;

namespace json {

// The lenient reading, for values that nothing depends on (a summary for the
// log, an optional table in a setting): the value of a JSON text, or null when
// the text does not parse. The strict reading is json::parse (common/json_reader.h).
inline Json parse_or_null(std::string_view text) {
    Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return nullptr;
    return v;
}

// The member `key` of an object; null when the value is not an object or has no such member.
inline const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member `key` when it is a string; null otherwise.
inline const std::string* string_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace json

}  // namespace vv
