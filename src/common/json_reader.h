#pragma once
// Strict reading of JSON records.
//
// Records are read leniently and written strictly: a record walks a parsed JSON
// value, takes the members it knows (exact, case-sensitive names), ignores the
// rest (or refuses them, when asked), fails on the first value of the wrong
// kind, on a repeated field and on a missing required field, and also accepts
// the array form: the field values in declaration order. Failures carry the
// fixed texts that stored files, peers and tests rely on:
//
//   missing field `{}`              duplicate field `{}`
//   invalid type: {}, expected {}   invalid value: {}, expected {}
//   unknown variant `{}`, expected {}
//   unknown field `{}`, expected {}
//   invalid length {}, expected {}
//
// where a found value is described as "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map".
//
// Numbers keep their kind: a non-negative integer, a negative integer and a
// number with a fraction or an exponent (5.0 and 1e3 are floating point) are
// told apart, so an unsigned field refuses -1 as an invalid value and 2.0 as
// an invalid type.
//
// Two parses: `parse` gives an ordinary value (a repeated member keeps the
// position of its first occurrence and the value of its last); readers of
// values parsed that way never see a repeated field. `parse_keeping_duplicates`
// keeps every member, repeated ones included, so that a record read straight
// from a file refuses a field given twice while a map read from it lets the
// later entry win. Such a value is meant for the readers below; lookups by key
// (find, operator[]) on it see the first occurrence.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/json_limits.h"

namespace vv::json {

// ---- parsing and writing ------------------------------------------------------

// Parses one JSON document (white space around it allowed, nothing else). The
// failure reads like "expected value at line 1 column 1". A leading byte-order
// mark is not JSON and fails.
//
// Nesting deeper than kMaxNestingDepth arrays and objects fails before any
// value is built ("nesting deeper than 512 levels at line 1 column 513"): a
// value that deep would overflow the stack of every recursive walk, copy and
// dump that meets it later.
Result<Json> parse(std::string_view text);
Result<Json> parse_keeping_duplicates(std::string_view text);
// The offset of the bracket that opens level `limit + 1` of the text's arrays
// and objects (brackets inside strings do not count), or none. A linear scan
// that builds nothing, for checks before a text is parsed or passed on.
std::optional<std::size_t> nesting_exceeds(std::string_view text, std::size_t limit = kMaxNestingDepth);
// The lenient reading is json::parse_or_null (common/json.h).

// Two-space pretty form ("key": value, one member per line), no final newline.
// Fails only for a string that is not valid UTF-8.
Result<std::string> to_pretty(const Json& v);
// Compact form without any white space.
Result<std::string> to_compact(const Json& v);

// ---- failure texts ------------------------------------------------------------

std::string describe(const Json& found);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value(const Json& found, std::string_view expected);
Error invalid_value_text(std::string_view found_description, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
Error invalid_length(std::size_t length, std::string_view expected);

// ---- records ------------------------------------------------------------------

struct Field {
    std::string_view key;
    bool required = false;
};

struct RecordOptions {
    // Refuse a member whose name is not a field ("unknown field `x`, expected ...").
    bool deny_unknown = false;
};

// Reads a record given as a JSON object or as a JSON array of its values in
// field order; `read_field(i, value)` converts the value of field i into the
// caller's record, whose fields not met keep the defaults the caller set.
//   - neither object nor array: invalid type, expected "struct <name>";
//   - object: members in order; an unknown name is skipped without looking at
//     its value (or refused); a field met twice is a duplicate field; after the
//     walk the first required field not met, in field order, is missing;
//   - array: element i is field i; an array that ends before a required field
//     fails with invalid length <elements present>, expected
//     "struct <name> with <field count> elements"; an array longer than the
//     field list fails with invalid length <length>, expected
//     "fewer elements in array" (after its fields have been read).
Status read_record(const Json& v, std::string_view name, std::span<const Field> fields,
                   const std::function<Status(std::size_t, const Json&)>& read_field, RecordOptions options = {});

// Index of the field with this exact key, or none.
std::optional<std::size_t> field_index(std::span<const Field> fields, std::string_view key);

// ---- enumerations ---------------------------------------------------------------

// Reads a unit enumeration written as its text ("newWindow") or, from a parsed
// value, as a one-member object whose value is null ({"newWindow": null}).
// Returns the index of the name in `names`.
//   unknown text: unknown variant `x`, expected <one_of(names)>
//   another kind: invalid type: ..., expected string or map
//   an object without exactly one member: invalid value: map, expected map with a single key
//   {"name": v} with v not null: invalid type: <v>, expected unit variant
Result<std::size_t> read_variant(const Json& v, std::span<const std::string_view> names);
// Only the text form (for readers that do not take the object form).
Result<std::size_t> read_variant_text(const Json& v, std::span<const std::string_view> names);

// ---- values ---------------------------------------------------------------------

// Converts one value into `out`. Built in: bool ("a boolean"), std::string
// ("a string"), std::filesystem::path ("path string"), unsigned and signed
// integers ("u8".."u64", "i8".."i64"), double ("f64"), std::optional<T> (null
// is none), std::vector<T> ("a sequence") and std::map<std::string, T>
// ("a map"; a repeated key: the later entry wins). Any other T is read by a
// `Status read_json(const Json&, T&)` found by argument-dependent lookup.
template <class T>
Status read_value(const Json& v, T& out);

namespace detail {
Status read_bool(const Json& v, bool& out);
Status read_string(const Json& v, std::string& out);
Status read_path(const Json& v, std::filesystem::path& out);
Status read_unsigned(const Json& v, std::uint64_t max, std::string_view kind, std::uint64_t& out);
Status read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view kind, std::int64_t& out);
Status read_double(const Json& v, double& out);

template <class T>
inline constexpr std::string_view integer_kind() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

template <class T>
Status read_value(const Json& v, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(v, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(v, out);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return detail::read_path(v, out);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        std::uint64_t n = 0;
        if (auto st = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_kind<T>(), n); !st)
            return st;
        out = static_cast<T>(n);
        return {};
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        std::int64_t n = 0;
        if (auto st = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                          detail::integer_kind<T>(), n);
            !st)
            return st;
        out = static_cast<T>(n);
        return {};
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::read_double(v, out);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        if (auto st = read_value(v, inner); !st) return st;
        out = std::move(inner);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        T list;
        list.reserve(v.size());
        for (const auto& e : v) {
            typename T::value_type item{};
            if (auto st = read_value(e, item); !st) return st;
            list.push_back(std::move(item));
        }
        out = std::move(list);
        return {};
    } else if constexpr (detail::is_string_map<T>::value) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
        T map;
        for (const auto& [k, e] : v.items()) {
            typename T::mapped_type item{};
            if (auto st = read_value(e, item); !st) return st;
            map.insert_or_assign(k, std::move(item));
        }
        out = std::move(map);
        return {};
    } else {
        return read_json(v, out);
    }
}

// A list whose elements are read by `read_element(value) -> Result<T>`; the
// first failing element fails the list.
template <class T, class F>
Result<std::vector<T>> read_list(const Json& v, F&& read_element) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> list;
    list.reserve(v.size());
    for (const auto& e : v) {
        Result<T> item = read_element(e);
        if (!item) return std::unexpected(std::move(item.error()));
        list.push_back(std::move(*item));
    }
    return list;
}

}  // namespace vv::json
