#pragma once
// toml++ as the reference reader: does it accept a text, and does it read the
// same data as the editor.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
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

// The editor's text parses with toml++ to the data the editor holds.
inline ::testing::AssertionResult agrees_with_tomlpp(const Document& doc) {
    std::string text = doc.print();
    std::string err;
    auto t = tpp_parse(text, &err);
    if (!t) return ::testing::AssertionFailure() << "toml++ refuses the text: " << err << "\n" << text;
    auto d = difference(*t, *doc.get({}), "root");
    if (!d.empty()) return ::testing::AssertionFailure() << d << "\n" << text;
    return ::testing::AssertionSuccess();
}

inline std::map<std::string, std::string> corpus() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(VV_SOURCE_DIR) / "fuzz/corpus/toml")) {
        std::ifstream f(e.path(), std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        out[e.path().filename().string()] = s.str();
    }
    return out;
}

}  // namespace vv::toml::testing
