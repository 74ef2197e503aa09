#include "common/json_scan.h"

#include <cstdint>

namespace vv::json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass over the text; every step returns false at the first byte that
// breaks the grammar. Nesting is bounded by the limit, so the recursion is too.
class Scanner {
public:
    Scanner(std::string_view t, std::size_t limit) : t_(t), limit_(limit) {}

    std::optional<std::vector<MemberSpan>> top_level_object() {
        skip_space();
        if (at_end() || t_[i_] != '{') return std::nullopt;
        std::vector<MemberSpan> members;
        if (!object(1, &members)) return std::nullopt;
        skip_space();
        if (!at_end()) return std::nullopt;
        return members;
    }

private:
    bool at_end() const { return i_ >= t_.size(); }
    void skip_space() {
        while (!at_end() && is_space(t_[i_])) ++i_;
    }

    bool value(std::size_t depth) {
        if (at_end()) return false;
        switch (t_[i_]) {
            case '"': return string();
            case '{': return depth + 1 <= limit_ && object(depth + 1, nullptr);
            case '[': return depth + 1 <= limit_ && array(depth + 1);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    // At "{"; the members are noted only for the top-level object.
    bool object(std::size_t depth, std::vector<MemberSpan>* members) {
        ++i_;
        skip_space();
        if (!at_end() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            skip_space();
            const std::size_t key_at = i_;
            if (at_end() || t_[i_] != '"' || !string()) return false;
            const std::string_view key = t_.substr(key_at, i_ - key_at);
            skip_space();
            if (at_end() || t_[i_] != ':') return false;
            ++i_;
            skip_space();
            const std::size_t value_at = i_;
            if (!value(depth)) return false;
            if (members) members->push_back({key, t_.substr(value_at, i_ - value_at)});
            skip_space();
            if (at_end()) return false;
            if (t_[i_] == '}') {
                ++i_;
                return true;
            }
            if (t_[i_] != ',') return false;
            ++i_;
        }
    }

    bool array(std::size_t depth) {
        ++i_;
        skip_space();
        if (!at_end() && t_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            skip_space();
            if (!value(depth)) return false;
            skip_space();
            if (at_end()) return false;
            if (t_[i_] == ']') {
                ++i_;
                return true;
            }
            if (t_[i_] != ',') return false;
            ++i_;
        }
    }

    // Four hex digits after "\u"; the code unit, or -1.
    int code_unit() {
        if (t_.size() - i_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(t_[i_ + static_cast<std::size_t>(k)]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        i_ += 4;
        return v;
    }

    // At the opening quote. A high surrogate escape must be followed by a
    // low one; a low one alone is refused, as the reader refuses both.
    bool string() {
        ++i_;
        for (;;) {
            if (at_end()) return false;
            const unsigned char c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++i_;
                continue;
            }
            ++i_;
            if (at_end()) return false;
            const char e = t_[i_++];
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
            if (e != 'u') return false;
            const int unit = code_unit();
            if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
            if (unit < 0xD800 || unit > 0xDBFF) continue;
            if (t_.size() - i_ < 2 || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
            i_ += 2;
            const int low = code_unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
        }
    }

    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    bool number() {
        if (!at_end() && t_[i_] == '-') ++i_;
        if (at_end()) return false;
        if (t_[i_] == '0') {
            ++i_;
        } else if (is_digit(t_[i_])) {
            while (!at_end() && is_digit(t_[i_])) ++i_;
        } else {
            return false;
        }
        if (!at_end() && t_[i_] == '.') {
            ++i_;
            if (at_end() || !is_digit(t_[i_])) return false;
            while (!at_end() && is_digit(t_[i_])) ++i_;
        }
        if (!at_end() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (!at_end() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (at_end() || !is_digit(t_[i_])) return false;
            while (!at_end() && is_digit(t_[i_])) ++i_;
        }
        return true;
    }

    std::string_view t_;
    std::size_t limit_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<MemberSpan>> scan_object_members(std::string_view text, std::size_t limit) {
    if (limit == 0) return std::nullopt;
    return Scanner(text, limit).top_level_object();
}

}  // namespace vv::json
