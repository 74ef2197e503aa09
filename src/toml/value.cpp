#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"

#include "toml/document.h"

namespace vv::toml {

bool is_table_like(Kind k) { return k != Kind::Value && k != Kind::ArrayOfTables; }

std::string_view kind_name(Kind k) {
    switch (k) {
    case Kind::Value: return "a value";
    case Kind::InlineTable: return "an inline table";
    case Kind::Table: return "a table";
    case Kind::ImplicitTable: return "a table";
    case Kind::DottedTable: return "a dotted-key table";
    case Kind::ArrayOfTables: return "an array of tables";
    }
    return "an item";
}

Value Value::string(std::string s) {
    Value v;
    v.v_ = std::move(s);
    return v;
}
Value Value::integer(std::int64_t i) {
    Value v;
    v.v_ = i;
    return v;
}
Value Value::floating(double d) {
    Value v;
    v.v_ = d;
    return v;
}
Value Value::boolean(bool b) {
    Value v;
    v.v_ = b;
    return v;
}
Value Value::datetime(Datetime d) {
    Value v;
    v.v_ = std::move(d);
    return v;
}
Value Value::array(Array items) {
    Value v;
    v.v_ = std::move(items);
    return v;
}
Value Value::table(Table entries) {
    Value v;
    v.v_ = std::move(entries);
    return v;
}

std::optional<std::int64_t> Value::as_integer() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
    return std::nullopt;
}
std::optional<double> Value::as_float() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    return std::nullopt;
}
std::optional<bool> Value::as_bool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    const Table* t = as_table();
    if (!t) return nullptr;
    for (const auto& [k, v] : *t)
        if (k == key) return &v;
    return nullptr;
}

bool Value::operator==(const Value& o) const {
    if (v_.index() != o.v_.index()) return false;
    if (auto a = std::get_if<double>(&v_)) {
        double b = std::get<double>(o.v_);
        if (std::isnan(*a) || std::isnan(b)) return std::isnan(*a) && std::isnan(b);
        return *a == b && std::signbit(*a) == std::signbit(b);
    }
    return v_ == o.v_;
}

std::string basic_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{:04X}", c);
            else
                out += ch;
        }
    }
    out += '"';
    return out;
}

std::string quote_key(std::string_view key) {
    bool bare = !key.empty();
    for (char c : key)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            bare = false;
    return bare ? std::string(key) : basic_string(key);
}

namespace {


std::string float_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    (void)ec;
    std::string s(buf, end);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

Status render_into(const Value& v, std::string& out, std::size_t depth) {
    if (depth > 100) return fail("the value is nested too deeply");
    switch (v.type()) {
    case Value::Type::String:
        if (!text::is_valid_utf8(*v.as_string())) return fail("a string value is not valid UTF-8");
        out += basic_string(*v.as_string());
        return {};
    case Value::Type::Integer: out += std::to_string(*v.as_integer()); return {};
    case Value::Type::Float: out += float_text(*v.as_float()); return {};
    case Value::Type::Boolean: out += *v.as_bool() ? "true" : "false"; return {};
    case Value::Type::Datetime: out += v.as_datetime()->text; return {};
    case Value::Type::Array: {
        out += '[';
        const auto& items = *v.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            if (auto st = render_into(items[i], out, depth + 1); !st) return st;
        }
        out += ']';
        return {};
    }
    case Value::Type::Table: {
        const auto& entries = *v.as_table();
        if (entries.empty()) {
            out += "{}";
            return {};
        }
        std::unordered_set<std::string_view> seen;
        out += "{ ";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [k, e] = entries[i];
            if (!text::is_valid_utf8(k)) return fail("a key is not valid UTF-8");
            if (!seen.insert(k).second) return fail(fmt::format("key {} is given twice", quote_key(k)));
            if (i) out += ", ";
            out += quote_key(k);
            out += " = ";
            if (auto st = render_into(e, out, depth + 1); !st) return st;
        }
        out += " }";
        return {};
    }
    }
    return {};
}

}  // namespace

Result<std::string> render(const Value& value) {
    std::string out;
    if (auto st = render_into(value, out, 0); !st) return std::unexpected(st.error());
    return out;
}

}  // namespace vv::toml
