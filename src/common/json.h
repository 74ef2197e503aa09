#pragma once
// The JSON value of the whole system: nlohmann's value over IndexedObject
// (common/json_object.h), which keeps the members of an object in the order
// they were written, so stored files and peers get them back in that order,
// and finds a member by a hash of its name, so a value read from outside
// costs time linear in its members; the lenient parses and the lookup of an
// object's members. Strict parsing, writing and reading records are in
// common/json_reader.h. Nothing here needs std::expected.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_limits.h"
#include "common/json_object.h"

namespace vv {

using Json = nlohmann::basic_json<json_object::IndexedObject>;

namespace json {

// nlohmann's own value builder, stopped at the first bracket too deep: the
// depth is counted while the value is built, with no pass of its own.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    explicit DepthLimitedBuilder(Json& root) : json_sax_dom_parser(root, /*allow_exceptions=*/false) {}
    bool start_object(std::size_t n) { return ++depth_ <= kMaxNestingDepth && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return ++depth_ <= kMaxNestingDepth && json_sax_dom_parser::start_array(n); }
    bool end_object() { return --depth_, json_sax_dom_parser::end_object(); }
    bool end_array() { return --depth_, json_sax_dom_parser::end_array(); }

private:
    std::size_t depth_ = 0;
};

// The lenient readings, for text from outside that may be anything (a relay's
// event, a summary for the log, an optional table in a setting). A text nested
// deeper than kMaxNestingDepth counts as not JSON: the recursive walks, copies
// and dumps that meet its value later would overflow the stack.
//
// The value of a JSON text, or a discarded value when it is none; for readers
// that tell the text "null" from text that is not JSON.
inline Json parse_or_discarded(std::string_view text) {
    Json v;
    DepthLimitedBuilder builder(v);
    if (!Json::sax_parse(text.begin(), text.end(), &builder) || builder.is_errored())
        return Json(Json::value_t::discarded);
    return v;
}

// The value of a JSON text, or null when it is none. The strict reading is
// json::parse (common/json_reader.h).
inline Json parse_or_null(std::string_view text) {
    Json v = parse_or_discarded(text);
    if (v.is_discarded()) return nullptr;
    return v;
}

// A JSON text from a relay, read as the JavaScript readers of the clients
// read it: a UTF-8 byte-order mark before it is skipped, and an escaped
// surrogate half without its partner ("\ud83d" alone, as relays that cut
// text by UTF-16 units send it) is U+FFFD, where the strict reader refuses
// the whole text. A discarded value when it is not JSON even so.
Json parse_relay_or_discarded(std::string_view text);
inline Json parse_relay_or_null(std::string_view text) {
    Json v = parse_relay_or_discarded(text);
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
