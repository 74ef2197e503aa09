#pragma once
// Comparisons shared by the toml tests and the fuzz targets (no GoogleTest
// here): toml++ as the reference reader, and the structure a fresh parse sees.

#include <cmath>
#include <optional>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "toml/document.h"

namespace vv::toml::testing {

inline std::optional<::toml::table> tpp_parse(std::string_view text, std::string* error = nullptr) {
    try {
        return ::toml::parse(text);
    } catch (const ::toml::parse_error& e) {
        if (error) *error = std::string(e.description());
        return std::nullopt;
    }
}

inline std::string describe(const ::toml::node& n) {
    std::ostringstream o;
    n.visit([&](const auto& x) { o << x; });
    return o.str();
}

// A date/time as toml++ reads it, for comparing with the editor's text.
inline std::optional<std::string> tpp_datetime_text(const std::string& raw) {
    auto t = tpp_parse("v = " + raw);
    if (!t) return std::nullopt;
    return describe(*(*t)["v"].node());
}

// Empty when the toml++ node and the editor's value hold the same data.
inline std::string difference(const ::toml::node& n, const Value& v, const std::string& at) {
    auto mismatch = [&](std::string what) { return at + ": " + what + " (toml++ has " + describe(n) + ")"; };
    switch (v.type()) {
    case Value::Type::String:
        if (!n.is_string() || *n.value<std::string>() != *v.as_string()) return mismatch("string differs");
        return {};
    case Value::Type::Integer:
        if (!n.is_integer() || *n.value<std::int64_t>() != *v.as_integer()) return mismatch("integer differs");
        return {};
    case Value::Type::Float: {
        if (!n.is_floating_point()) return mismatch("not a float");
        double a = *n.value<double>(), b = *v.as_float();
        if (std::isnan(a) != std::isnan(b) || (!std::isnan(a) && (a != b || std::signbit(a) != std::signbit(b))))
            return mismatch("float differs");
        return {};
    }
    case Value::Type::Boolean:
        if (!n.is_boolean() || *n.value<bool>() != *v.as_bool()) return mismatch("boolean differs");
        return {};
    case Value::Type::Datetime: {
        if (!n.is_date() && !n.is_time() && !n.is_date_time()) return mismatch("not a date/time");
        auto mine = tpp_datetime_text(v.as_datetime()->text);
        if (!mine || *mine != describe(n)) return mismatch("date/time differs");
        return {};
    }
    case Value::Type::Array: {
        const auto* arr = n.as_array();
        if (!arr || arr->size() != v.as_array()->size()) return mismatch("array differs in size");
        for (std::size_t i = 0; i < arr->size(); ++i) {
            auto d = difference(*arr->get(i), (*v.as_array())[i], at + "[" + std::to_string(i) + "]");
            if (!d.empty()) return d;
        }
        return {};
    }
    case Value::Type::Table: {
        const auto* t = n.as_table();
        if (!t || t->size() != v.as_table()->size()) return mismatch("table differs in its keys");
        for (const auto& [k, e] : *v.as_table()) {
            const ::toml::node* c = t->get(k);
            if (!c) return at + ": toml++ lacks key " + k;
            auto d = difference(*c, e, at + "." + k);
            if (!d.empty()) return d;
        }
        return {};
    }
    }
    return {};
}

// Empty when two documents hold the same keys in the same order with the same
// kinds at every table (used to compare an edited document with a fresh parse
// of its text).
inline std::string structure_difference(const Document& a, const Document& b, const Path& at = {}) {
    if (a.keys(at) != b.keys(at)) {
        std::string s = "keys differ below `";
        for (const auto& k : at) s += k + ".";
        return s + "`";
    }
    for (const auto& k : a.keys(at)) {
        Path p = at;
        p.push_back(k);
        if (a.kind(p) != b.kind(p))
            return "kind of `" + k + "` differs: " + std::string(kind_name(*a.kind(p))) + " vs " +
                   std::string(kind_name(*b.kind(p)));
        if (is_table_like(*a.kind(p))) {
            auto d = structure_difference(a, b, p);
            if (!d.empty()) return d;
        }
    }
    return {};
}

}  // namespace vv::toml::testing
