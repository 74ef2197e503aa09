#include "common/json_reader.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vv::json {

namespace {

// Line and column (both from 1) of a byte position, counting code points.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t byte) {
    std::size_t line = 1, column = 0;
    std::size_t end = std::min(byte, text.size());
    for (std::size_t i = 0; i < end;) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
            ++i;
            continue;
        }
        text::decode_utf8(text, i);
        ++column;
    }
    return {line, column};
}

// nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1,
// column 2: syntax error while parsing value - ..."; keep the reason only.
std::string parse_reason(const std::string& what) {
    auto colon = what.find(": ");
    if (colon == std::string::npos) return what;
    std::string reason = what.substr(colon + 2);
    if (text::starts_with(reason, "syntax error ")) reason = reason.substr(13);
    if (auto dash = reason.find(" - "); text::starts_with(reason, "while parsing") && dash != std::string::npos)
        reason = reason.substr(dash + 3);
    return reason;
}

Error parse_failure(std::string_view text, std::size_t byte, const std::string& reason) {
    auto [line, column] = line_column(text, byte);
    return Error(fmt::format("{} at line {} column {}", reason, line, column));
}

bool starts_with_bom(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF"; }

// Builds a value in which objects keep every member, repeated names included.
class KeepDuplicates final : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::optional<std::pair<std::size_t, std::string>> failure;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        failure = {position, ex.what()};
        return false;
    }

private:
    std::vector<Json*> stack_;
    std::string key_;

    // Only the innermost open container grows, so the pointers to the outer
    // ones (elements of containers that do not change meanwhile) stay valid.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& a = top.get_ref<Json::array_t&>();
            a.push_back(std::move(v));
            return &a.back();
        }
        auto& members = top.get_ref<Json::object_t&>();
        members.append_repeated(std::move(key_), std::move(v));
        return &members.back().second;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& v) {
        stack_.push_back(place(std::move(v)));
        return true;
    }
};

void append_debug_escaped(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = text::decode_utf8(s, i);
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            default:
                if (cp < 0x20 || cp == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    text::append_utf8(out, cp);
        }
    }
    out += '"';
}

}  // namespace

// ---- parsing and writing ------------------------------------------------------

std::optional<std::size_t> nesting_exceeds(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return std::nullopt;
}

namespace {
Error too_deep(std::string_view text, std::size_t at) {
    return parse_failure(text, at + 1, fmt::format("nesting deeper than {} levels", kMaxNestingDepth));
}
}  // namespace

Result<Json> parse(std::string_view text) {
    if (starts_with_bom(text)) return fail(parse_failure(text, 1, "expected value"));
    if (auto deep = nesting_exceeds(text)) return fail(too_deep(text, *deep));
    try {
        return Json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::parse_error& e) {
        return fail(parse_failure(text, e.byte, parse_reason(e.what())));
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
}

Result<Json> parse_keeping_duplicates(std::string_view text) {
    if (starts_with_bom(text)) return fail(parse_failure(text, 1, "expected value"));
    if (auto deep = nesting_exceeds(text)) return fail(too_deep(text, *deep));
    KeepDuplicates handler;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
    if (!ok || handler.failure) {
        if (handler.failure) {
            return fail(parse_failure(text, handler.failure->first, parse_reason(handler.failure->second)));
        }
        return fail(Error("invalid JSON"));
    }
    return std::move(handler.root);
}

Result<std::string> to_pretty(const Json& v) {
    try {
        return v.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(parse_reason(e.what())));
    }
}

Result<std::string> to_compact(const Json& v) {
    try {
        return v.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(parse_reason(e.what())));
    }
}

// ---- failure texts ------------------------------------------------------------

std::string describe(const Json& found) {
    switch (found.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", found.get<bool>() ? "true" : "false");
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", found.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", found.get<std::int64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", found.dump());
        case Json::value_t::string: {
            std::string out = "string ";
            append_debug_escaped(out, found.get_ref<const std::string&>());
            return out;
        }
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "unit value";
}

std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Error invalid_type(const Json& found, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}
Error invalid_value(const Json& found, std::string_view expected) {
    return invalid_value_text(describe(found), expected);
}
Error invalid_value_text(std::string_view found_description, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", found_description, expected));
}
Error missing_field(std::string_view field) { return Error(fmt::format("missing field `{}`", field)); }
Error duplicate_field(std::string_view field) { return Error(fmt::format("duplicate field `{}`", field)); }
Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    if (expected.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", field));
    return Error(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)));
}
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    if (expected.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", variant));
    return Error(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}
Error invalid_length(std::size_t length, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

// ---- records ------------------------------------------------------------------

std::optional<std::size_t> field_index(std::span<const Field> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key) return i;
    return std::nullopt;
}

Status read_record(const Json& v, std::string_view name, std::span<const Field> fields,
                   const std::function<Status(std::size_t, const Json&)>& read_field, RecordOptions options) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : v.items()) {
            auto idx = field_index(fields, key);
            if (!idx) {
                if (options.deny_unknown) {
                    std::vector<std::string_view> names;
                    for (const auto& f : fields) names.push_back(f.key);
                    return fail(unknown_field(key, names));
                }
                continue;
            }
            if (seen[*idx]) return fail(duplicate_field(fields[*idx].key));
            seen[*idx] = true;
            if (auto st = read_field(*idx, value); !st) return st;
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
        return {};
    }
    if (v.is_array()) {
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= n) {
                if (fields[i].required)
                    return fail(invalid_length(i, fmt::format("struct {} with {} elements", name, fields.size())));
                continue;
            }
            if (auto st = read_field(i, v[i]); !st) return st;
        }
        if (n > fields.size()) return fail(invalid_length(n, "fewer elements in array"));
        return {};
    }
    return fail(invalid_type(v, fmt::format("struct {}", name)));
}

// ---- enumerations ---------------------------------------------------------------

namespace {
Result<std::size_t> variant_by_name(const std::string& text, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return i;
    return fail(unknown_variant(text, names));
}
}  // namespace

Result<std::size_t> read_variant(const Json& v, std::span<const std::string_view> names) {
    if (v.is_string()) return variant_by_name(v.get_ref<const std::string&>(), names);
    if (v.is_object()) {
        if (v.size() != 1) return fail(invalid_value_text("map", "map with a single key"));
        auto first = v.begin();
        const Json& value = first.value();
        auto idx = variant_by_name(first.key(), names);
        if (!idx) return idx;
        if (!value.is_null()) return fail(invalid_type(value, "unit variant"));
        return idx;
    }
    return fail(invalid_type(v, "string or map"));
}

Result<std::size_t> read_variant_text(const Json& v, std::span<const std::string_view> names) {
    if (v.is_string()) return variant_by_name(v.get_ref<const std::string&>(), names);
    return fail(invalid_type(v, "variant identifier"));
}

// ---- values ---------------------------------------------------------------------

namespace detail {

Status read_bool(const Json& v, bool& out) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

Status read_string(const Json& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
}

Status read_path(const Json& v, std::filesystem::path& out) {
    if (!v.is_string()) return fail(invalid_type(v, "path string"));
    out = std::filesystem::path(v.get_ref<const std::string&>());
    return {};
}

Status read_unsigned(const Json& v, std::uint64_t max, std::string_view kind, std::uint64_t& out) {
    if (v.type() == Json::value_t::number_unsigned) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > max) return fail(invalid_value(v, kind));
        out = n;
        return {};
    }
    if (v.type() == Json::value_t::number_integer) {
        std::int64_t n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(v, kind));
        out = static_cast<std::uint64_t>(n);
        return {};
    }
    return fail(invalid_type(v, kind));
}

Status read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view kind, std::int64_t& out) {
    if (v.type() == Json::value_t::number_unsigned) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, kind));
        out = static_cast<std::int64_t>(n);
        return {};
    }
    if (v.type() == Json::value_t::number_integer) {
        std::int64_t n = v.get<std::int64_t>();
        if (n < min || n > max) return fail(invalid_value(v, kind));
        out = n;
        return {};
    }
    return fail(invalid_type(v, kind));
}

Status read_double(const Json& v, double& out) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    out = v.get<double>();
    return {};
}

}  // namespace detail

}  // namespace vv::json
