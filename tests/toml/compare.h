#pragma once
// Comparisons shared by the toml tests and the fuzz targets (no GoogleTest
// here): toml++ as the reference reader, and the structure a fresh parse sees.

#include <algorithm>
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

// Whether toml++ refused a text for a limit of its own where TOML allows the
// text: more than 64 digits of fractional seconds (TOML leaves precision
// beyond what a reader keeps to be truncated, and Codex's reader truncates),
// a number written with more than 128 digits or 126 characters.
inline bool tpp_own_limit(const std::string& error) {
    return error.find("fractional component exceeds maximum precision") != std::string::npos ||
           (error.find("exceeds length limit of") != std::string::npos && error.find("digits") != std::string::npos) ||
           error.find("numeric value too long to identify type") != std::string::npos;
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

// toml++ counts these non-ASCII code points as white space; TOML 1.0 counts
// only space and tab. The byte length of one at `at`, or 0.
inline std::size_t tpp_only_space_at(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned b0 = byte(at), b1 = byte(at + 1), b2 = byte(at + 2);
    if (b0 == 0xC2 && b1 == 0xA0) return 2;  // U+00A0
    if (b0 < 0xE0 || b0 > 0xEF || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    bool listed = cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x202F || cp == 0x205F ||
                  cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF;
    return listed ? 3 : 0;
}

// The text with what toml++ alone drops after a line-ending backslash taken
// out: inside multi-line basic strings, where the trimmed run of spaces, tabs
// and line breaks ends at one of the code points above, toml++ goes on
// skipping those and further white space. A small lexer follows comments and
// the four string forms so that nothing else is touched.
inline std::string without_tpp_backslash_skips(std::string_view t) {
    std::string out;
    std::size_t i = 0, n = t.size();
    auto blank = [&](std::size_t at) { return at < n && (t[at] == ' ' || t[at] == '\t' || t[at] == '\r' || t[at] == '\n'); };
    auto triple = [&](std::size_t at, char q) { return at + 3 <= n && t[at] == q && t[at + 1] == q && t[at + 2] == q; };
    auto copy_to = [&](std::size_t end) {
        end = std::min(end, n);
        out.append(t.substr(i, end - i));
        i = end;
    };
    // Copies a multi-line string up to and including its closing quotes (up
    // to two quotes just before them belong to the content).
    auto multi_line = [&](char q, bool basic) {
        copy_to(i + 3);
        while (i < n) {
            if (basic && t[i] == '\\') {
                std::size_t j = i + 1;
                while (j < n && (t[j] == ' ' || t[j] == '\t')) ++j;
                if (j < n && t[j] == '\r') ++j;
                if (j >= n || t[j] != '\n') {  // an ordinary escape: the escaped character is content
                    copy_to(i + 2);
                    continue;
                }
                while (blank(j)) ++j;
                copy_to(j);
                if (tpp_only_space_at(t, i) == 0) continue;
                while (i < n) {
                    std::size_t len = blank(i) ? 1 : tpp_only_space_at(t, i);
                    if (len == 0) break;
                    i += len;
                }
                continue;
            }
            if (triple(i, q)) {
                std::size_t end = i + 3;
                for (int extra = 0; extra < 2 && end < n && t[end] == q; ++extra) ++end;
                copy_to(end);
                return;
            }
            copy_to(i + 1);
        }
    };
    auto single_line = [&](char q, bool basic) {
        copy_to(i + 1);
        while (i < n && t[i] != q && t[i] != '\n') copy_to(i + (basic && t[i] == '\\' ? 2 : 1));
        copy_to(i + 1);
    };
    while (i < n) {
        char c = t[i];
        if (c == '#') {
            std::size_t end = t.find('\n', i);
            copy_to(end == std::string_view::npos ? n : end);
        } else if (triple(i, '"') || triple(i, '\'')) {
            multi_line(c, c == '"');
        } else if (c == '"' || c == '\'') {
            single_line(c, c == '"');
        } else {
            copy_to(i + 1);
        }
    }
    return out;
}

// Empty when toml++'s reading of `text` holds the data the editor read, or
// differs only by what toml++ alone skips after a line-ending backslash (see
// above; TOML 1.0 and the editor keep such a code point). Any other
// difference is described.
inline std::string difference_from_tpp(std::string_view text, const ::toml::table& tpp, const Value& mine) {
    auto d = difference(tpp, mine, "root");
    if (d.empty()) return d;
    std::string alt = without_tpp_backslash_skips(text);
    if (alt == text) return d;
    auto reread = Document::parse(alt);
    if (reread && difference(tpp, *reread->get({}), "root").empty()) return {};
    return d;
}

// True when two values hold the same TOML data: a table's keys are a set, so
// their order does not count (an edit that copies a table places its dotted
// keys and its sub-table sections where the target's file has room for them).
inline bool same_data(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    if (const auto* ta = a.as_table()) {
        const auto* tb = b.as_table();
        if (ta->size() != tb->size()) return false;
        for (const auto& entry : *ta) {
            auto it = std::find_if(tb->begin(), tb->end(), [&](const auto& e) { return e.first == entry.first; });
            if (it == tb->end() || !same_data(entry.second, it->second)) return false;
        }
        return true;
    }
    if (const auto* xa = a.as_array()) {
        const auto* xb = b.as_array();
        if (xa->size() != xb->size()) return false;
        for (std::size_t i = 0; i < xa->size(); ++i)
            if (!same_data((*xa)[i], (*xb)[i])) return false;
        return true;
    }
    return a == b;
}

inline bool same_data(const std::optional<Value>& a, const std::optional<Value>& b) {
    if (!a || !b) return !a && !b;
    return same_data(*a, *b);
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
