#include "toml/syntax.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"

namespace vv::toml::detail {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }
// Characters of a number or date/time token.
bool is_scalar_char(char c) { return is_bare(c) || c == '+' || c == '.' || c == ':'; }
// Control characters that may not appear in strings or comments (tab is allowed).
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

using text::append_utf8;

using text::first_invalid_utf8;

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Syntax document() {
        check_utf8();
        Syntax doc;
        if (s_.starts_with("\xEF\xBB\xBF")) {
            doc.bom = std::string(s_.substr(0, 3));
            p_ = 3;
        }
        auto root = std::make_unique<Section>();
        root->root = true;
        Section* cur = root.get();
        doc.sections.push_back(std::move(root));
        for (;;) {
            std::size_t b = p_;
            doc_trivia();
            if (eof()) {
                doc.trailer = std::string(s_.substr(b));
                break;
            }
            std::string prefix(s_.substr(b, p_ - b));
            if (peek() == '[') {
                auto sec = std::make_unique<Section>();
                sec->prefix = std::move(prefix);
                sec->pos = p_;
                sec->array = peek(1) == '[';
                p_ += sec->array ? 2 : 1;
                sec->key = key_path();
                if (sec->array) {
                    if (peek() != ']' || peek(1) != ']') fail("expected ']]' to close the array-of-tables header");
                    p_ += 2;
                } else {
                    if (peek() != ']') fail("expected ']' to close the table header");
                    ++p_;
                }
                sec->suffix = line_end_trivia();
                sec->newline = line_break("table header");
                cur = sec.get();
                doc.sections.push_back(std::move(sec));
            } else {
                auto ln = std::make_unique<Line>();
                ln->prefix = std::move(prefix);
                if (!is_key_start(peek()))
                    fail(peek() == '=' ? "expected a key before '='" : "expected a key, a table header or a comment");
                ln->key = key_path();
                if (peek() != '=') fail("expected '=' after a key");
                ++p_;
                ln->value.pre = ws();
                value_core(ln->value);
                ln->suffix = line_end_trivia();
                ln->newline = line_break("value");
                cur->lines.push_back(std::move(ln));
            }
        }
        return doc;
    }

    ValueNode single_value() {
        check_utf8();
        ValueNode v;
        value_core(v);
        if (!eof()) fail("unexpected text after the value");
        return v;
    }

private:
    std::string_view s_;
    std::size_t p_ = 0;
    std::size_t depth_ = 0;

    bool eof() const { return p_ >= s_.size(); }
    char peek(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
    bool ahead(std::string_view t) const { return s_.substr(p_).starts_with(t); }
    [[noreturn]] void fail(std::string msg, std::size_t at) const { throw Failure{at, std::move(msg)}; }
    [[noreturn]] void fail(std::string msg) const { fail(std::move(msg), p_); }

    void check_utf8() const {
        std::size_t bad = first_invalid_utf8(s_);
        if (bad != npos) fail("the text is not valid UTF-8", bad);
    }

    static bool is_key_start(char c) { return is_bare(c) || c == '"' || c == '\''; }

    std::string ws() {
        std::size_t b = p_;
        while (!eof() && is_ws(s_[p_])) ++p_;
        return std::string(s_.substr(b, p_ - b));
    }
    bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
    void skip_newline() { p_ += peek() == '\r' ? 2 : 1; }

    // At '#': the comment up to (not including) the line ending.
    void comment() {
        ++p_;
        while (!eof()) {
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '\n') break;
            if (c == '\r') {
                if (peek(1) == '\n') break;
                fail("a carriage return must be followed by a line feed");
            }
            if (is_forbidden_control(c)) fail("control character in a comment");
            ++p_;
        }
    }

    // White space, comments and line endings: the blank lines, comment lines
    // and indentation between expressions, and the same inside arrays.
    void doc_trivia() {
        for (;;) {
            while (!eof() && is_ws(s_[p_])) ++p_;
            if (peek() == '#') comment();
            if (at_newline()) {
                skip_newline();
                continue;
            }
            if (peek() == '\r') fail("a carriage return must be followed by a line feed");
            return;
        }
    }

    // The trivia inside an array, kept as written.
    std::string array_trivia() {
        std::size_t b = p_;
        doc_trivia();
        return std::string(s_.substr(b, p_ - b));
    }

    std::string line_end_trivia() {
        std::size_t b = p_;
        while (!eof() && is_ws(s_[p_])) ++p_;
        if (peek() == '#') comment();
        return std::string(s_.substr(b, p_ - b));
    }

    std::string line_break(const char* what) {
        if (eof()) return {};
        if (peek() == '\n') {
            ++p_;
            return "\n";
        }
        if (peek() == '\r' && peek(1) == '\n') {
            p_ += 2;
            return "\r\n";
        }
        if (peek() == '\r') fail("a carriage return must be followed by a line feed");
        fail(fmt::format("expected the end of the line after the {}", what));
    }

    KeyPath key_path() {
        KeyPath k;
        for (;;) {
            KeyPart part;
            part.pre = ws();
            part.pos = p_;
            simple_key(part);
            part.post = ws();
            k.push_back(std::move(part));
            if (k.size() > kMaxDepth) fail("the key has too many parts");
            if (peek() == '.') {
                ++p_;
                continue;
            }
            return k;
        }
    }

    void simple_key(KeyPart& part) {
        std::size_t b = p_;
        char c = peek();
        if (c == '"') {
            part.name = basic_string();
        } else if (c == '\'') {
            part.name = literal_string();
        } else if (is_bare(c)) {
            while (is_bare(peek())) ++p_;
            part.name = std::string(s_.substr(b, p_ - b));
        } else {
            fail("expected a key");
        }
        part.raw = std::string(s_.substr(b, p_ - b));
    }

    void value_core(ValueNode& v) {
        v.pos = p_;
        char c = peek();
        if (c == '"') {
            v.type = ValueType::String;
            v.str = ahead("\"\"\"") ? ml_string('"') : basic_string();
        } else if (c == '\'') {
            v.type = ValueType::String;
            v.str = ahead("'''") ? ml_string('\'') : literal_string();
        } else if (c == 't' && ahead("true")) {
            v.type = ValueType::Boolean;
            v.boolean = true;
            p_ += 4;
        } else if (c == 'f' && ahead("false")) {
            v.type = ValueType::Boolean;
            v.boolean = false;
            p_ += 5;
        } else if (c == '[') {
            array(v);
            return;
        } else if (c == '{') {
            inline_table(v);
            return;
        } else if (c == '+' || c == '-' || is_digit(c) || c == 'i' || c == 'n') {
            scalar(v);
        } else {
            fail("expected a value");
        }
        v.raw = std::string(s_.substr(v.pos, p_ - v.pos));
    }

    void enter() {
        if (++depth_ > kMaxDepth) fail("values are nested too deeply");
    }

    void array(ValueNode& v) {
        v.type = ValueType::Array;
        enter();
        ++p_;
        std::string t = array_trivia();
        if (peek() == ']') {
            v.tail = std::move(t);
            ++p_;
            --depth_;
            return;
        }
        for (;;) {
            auto e = std::make_unique<ValueNode>();
            if (peek() == ',') fail("expected a value before ','");
            value_core(*e);
            e->pre = std::move(t);
            e->post = array_trivia();
            v.children.push_back(std::move(e));
            if (peek() == ',') {
                ++p_;
                t = array_trivia();
                if (peek() == ']') {
                    v.trailing_comma = true;
                    v.tail = std::move(t);
                    ++p_;
                    break;
                }
                continue;
            }
            if (peek() == ']') {
                ++p_;
                break;
            }
            if (eof()) fail("unterminated array");
            fail("expected ',' or ']' in an array");
        }
        --depth_;
    }

    void inline_table(ValueNode& v) {
        v.type = ValueType::InlineTable;
        enter();
        ++p_;
        std::size_t b = p_;
        std::string w = ws();
        if (peek() == '}') {
            v.tail = std::move(w);
            ++p_;
            --depth_;
            return;
        }
        p_ = b;
        for (;;) {
            auto e = std::make_unique<ValueNode>();
            std::size_t before = p_;
            ws();
            if (at_newline() || peek() == '\r') fail("an inline table must be written on one line");
            if (peek() == '}') fail("a trailing comma is not allowed in an inline table");
            if (!is_key_start(peek())) fail("expected a key in an inline table");
            p_ = before;
            e->key = key_path();
            if (peek() != '=') fail("expected '=' after a key");
            ++p_;
            e->pre = ws();
            value_core(*e);
            e->post = ws();
            v.children.push_back(std::move(e));
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() == '}') {
                ++p_;
                break;
            }
            if (at_newline() || peek() == '\r') fail("an inline table must be written on one line");
            if (eof()) fail("unterminated inline table");
            fail("expected ',' or '}' in an inline table");
        }
        --depth_;
    }

    // ---- strings

    void escape(std::string& out) {
        std::size_t at = p_;
        ++p_;  // backslash
        char c = peek();
        switch (c) {
        case 'b': out += '\b'; ++p_; return;
        case 't': out += '\t'; ++p_; return;
        case 'n': out += '\n'; ++p_; return;
        case 'f': out += '\f'; ++p_; return;
        case 'r': out += '\r'; ++p_; return;
        case '"': out += '"'; ++p_; return;
        case '\\': out += '\\'; ++p_; return;
        case 'u':
        case 'U': {
            std::size_t n = c == 'u' ? 4 : 8;
            ++p_;
            char32_t cp = 0;
            for (std::size_t i = 0; i < n; ++i) {
                char h = peek();
                if (!is_hex(h)) fail(fmt::format("expected {} hexadecimal digits after \\{}", n, c));
                cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                ++p_;
            }
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("the escape is not a Unicode scalar value", at);
            append_utf8(out, cp);
            return;
        }
        default:
            fail("invalid escape sequence in a string", at);
        }
    }

    // At the opening quote.
    std::string basic_string() {
        ++p_;
        std::string out;
        for (;;) {
            if (eof()) fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c == '\\') {
                escape(out);
                continue;
            }
            if (c == '\n' || c == '\r') fail("a line break in a single-line string");
            if (is_forbidden_control(c)) fail("control character in a string");
            out += static_cast<char>(c);
            ++p_;
        }
    }

    std::string literal_string() {
        ++p_;
        std::size_t b = p_;
        for (;;) {
            if (eof()) fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '\'') {
                std::string out(s_.substr(b, p_ - b));
                ++p_;
                return out;
            }
            if (c == '\n' || c == '\r') fail("a line break in a single-line string");
            if (is_forbidden_control(c)) fail("control character in a string");
            ++p_;
        }
    }

    void skip_first_newline() {
        if (at_newline()) skip_newline();
    }

    // A run of 3 to 5 closing quotes ends the string; the extra ones belong to it.
    bool closing(char q, std::string& out) {
        if (peek() != q || peek(1) != q || peek(2) != q) return false;
        std::size_t n = 3;
        while (peek(n) == q) ++n;
        if (n > 5) fail("too many quotes at the end of a multi-line string", p_ + 5);
        out.append(n - 3, q);
        p_ += n;
        return true;
    }

    // A multi-line string after its opening quotes: a basic one (") reads
    // escapes, a literal one (') takes every character as it is. A line
    // ending in the text is read as "\n".
    std::string ml_string(char quote) {
        p_ += 3;
        skip_first_newline();
        std::string out;
        for (;;) {
            if (eof()) fail("unterminated multi-line string");
            if (closing(quote, out)) return out;
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (quote == '"' && c == '\\') {
                ml_backslash(out);
            } else if (c == '\r') {
                if (peek(1) != '\n') fail("a carriage return must be followed by a line feed");
                out += '\n';
                p_ += 2;
            } else if (c == '\n') {
                out += '\n';
                ++p_;
            } else {
                if (is_forbidden_control(c)) fail("control character in a string");
                out += static_cast<char>(c);
                ++p_;
            }
        }
    }

    // A backslash in a multi-line basic string: at the end of a line it trims
    // the line break and the white space that follows; else an escape.
    void ml_backslash(std::string& out) {
        std::size_t q = p_ + 1;
        while (q < s_.size() && is_ws(s_[q])) ++q;
        if (q < s_.size() && (s_[q] == '\n' || (s_[q] == '\r' && q + 1 < s_.size() && s_[q + 1] == '\n'))) {
            p_ = q;
            while (!eof() && (is_ws(peek()) || at_newline())) {
                if (is_ws(peek()))
                    ++p_;
                else
                    skip_newline();
            }
            return;
        }
        escape(out);
    }

    // ---- numbers, dates and times

    void scalar(ValueNode& v) {
        std::size_t b = p_;
        while (!eof() && is_scalar_char(s_[p_])) ++p_;
        // "1979-05-27 07:32:00": a space may separate the date from the time.
        if (p_ - b == 10 && looks_like_date(s_.substr(b)) && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
            peek(3) == ':') {
            ++p_;
            while (!eof() && is_scalar_char(s_[p_])) ++p_;
        }
        std::string_view t = s_.substr(b, p_ - b);
        if (t.size() >= 10 && looks_like_date(t)) {
            datetime(t, v, b);
        } else if (t.size() >= 3 && is_digit(t[0]) && is_digit(t[1]) && t[2] == ':') {
            std::size_t i = 0;
            time(t, i, b, false);
            if (i != t.size()) fail("invalid time", b);
            v.type = ValueType::LocalTime;
        } else {
            number(t, v, b);
        }
    }

    static bool looks_like_date(std::string_view t) {
        return t.size() >= 10 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) && t[4] == '-' &&
               is_digit(t[5]) && is_digit(t[6]) && t[7] == '-' && is_digit(t[8]) && is_digit(t[9]);
    }

    static int two(std::string_view t, std::size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); }

    void datetime(std::string_view t, ValueNode& v, std::size_t b) {
        int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + two(t, 2);
        int month = two(t, 5), day = two(t, 8);
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (month < 1 || month > 12) fail("invalid month in a date", b);
        int max_day = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
        if (day < 1 || day > max_day) fail("invalid day in a date", b);
        if (t.size() == 10) {
            v.type = ValueType::LocalDate;
            return;
        }
        char d = t[10];
        if (d != 'T' && d != 't' && d != ' ') fail("invalid date", b);
        std::size_t i = 11;
        bool offset = time(t, i, b, true);
        if (i != t.size()) fail("invalid date-time", b);
        v.type = offset ? ValueType::OffsetDateTime : ValueType::LocalDateTime;
    }

    // HH:MM:SS[.frac] and, when allowed, Z or +HH:MM. True when an offset was read.
    bool time(std::string_view t, std::size_t& i, std::size_t b, bool allow_offset) {
        auto digits2 = [&](std::size_t at) { return at + 1 < t.size() && is_digit(t[at]) && is_digit(t[at + 1]); };
        if (!digits2(i) || i + 2 >= t.size() || t[i + 2] != ':' || !digits2(i + 3) || i + 5 >= t.size() ||
            t[i + 5] != ':' || !digits2(i + 6))
            fail("invalid time: expected HH:MM:SS", b);
        if (two(t, i) > 23 || two(t, i + 3) > 59 || two(t, i + 6) > 59) fail("invalid time", b);
        i += 8;
        if (i < t.size() && t[i] == '.') {
            ++i;
            std::size_t f = i;
            while (i < t.size() && is_digit(t[i])) ++i;
            if (i == f) fail("invalid time: expected digits after '.'", b);
        }
        if (!allow_offset || i == t.size()) return false;
        if (t[i] == 'Z' || t[i] == 'z') {
            ++i;
            return true;
        }
        if (t[i] == '+' || t[i] == '-') {
            if (!digits2(i + 1) || i + 3 >= t.size() || t[i + 3] != ':' || !digits2(i + 4))
                fail("invalid time offset", b);
            if (two(t, i + 1) > 23 || two(t, i + 4) > 59) fail("invalid time offset", b);
            i += 6;
            return true;
        }
        return false;
    }

    // DIGIT *( DIGIT / "_" DIGIT ), appending the digits to out.
    static bool digit_run(std::string_view t, std::size_t& i, bool (*ok)(char), std::string& out) {
        if (i >= t.size() || !ok(t[i])) return false;
        out += t[i++];
        while (i < t.size()) {
            if (ok(t[i])) {
                out += t[i++];
            } else if (t[i] == '_' && i + 1 < t.size() && ok(t[i + 1])) {
                out += t[i + 1];
                i += 2;
            } else {
                break;
            }
        }
        return true;
    }

    void number(std::string_view t, ValueNode& v, std::size_t b) {
        std::size_t i = 0;
        bool neg = false, sign = false;
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            sign = true;
            neg = t[0] == '-';
            i = 1;
        }
        std::string_view rest = t.substr(i);
        if (rest == "inf" || rest == "nan") {
            v.type = ValueType::Float;
            double x = rest == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
            v.floating = neg ? -x : x;
            return;
        }
        if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
            if (sign) fail("a sign is not allowed on a hexadecimal, octal or binary integer", b);
            int base = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
            bool (*ok)(char) = base == 16 ? is_hex : base == 8 ? is_oct : is_bin;
            std::string digits;
            std::size_t j = 2;
            if (!digit_run(rest, j, ok, digits) || j != rest.size()) fail("invalid integer", b);
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
            if (ec != std::errc() || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                fail("the integer does not fit in 64 bits", b);
            (void)ptr;
            v.type = ValueType::Integer;
            v.integer = static_cast<std::int64_t>(value);
            return;
        }
        std::string clean;
        if (neg) clean += '-';
        std::size_t j = 0;
        if (!digit_run(rest, j, is_digit, clean)) fail("invalid number", b);
        std::size_t int_digits = clean.size() - (neg ? 1 : 0);
        if (int_digits > 1 && clean[neg ? 1 : 0] == '0') fail("leading zeros are not allowed in a number", b);
        if (rest[0] == '0' && j < rest.size() && rest[j] == '_') fail("leading zeros are not allowed in a number", b);
        bool is_float = false;
        if (j < rest.size() && rest[j] == '.') {
            ++j;
            clean += '.';
            if (!digit_run(rest, j, is_digit, clean)) fail("invalid number: expected digits after '.'", b);
            is_float = true;
        }
        if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
            ++j;
            clean += 'e';
            if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) clean += rest[j++];
            if (!digit_run(rest, j, is_digit, clean)) fail("invalid number: expected digits in the exponent", b);
            is_float = true;
        }
        if (j != rest.size()) fail("invalid number", b);
        if (is_float) {
            double x = 0;
            auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), x);
            if (ec == std::errc::result_out_of_range) {
                // Underflow reads as zero; overflow is refused.
                std::size_t e = clean.find('e');
                if (e != std::string::npos && clean[e + 1] == '-') {
                    x = neg ? -0.0 : 0.0;
                } else {
                    fail("the number is too large for a float", b);
                }
            } else if (ec != std::errc() || ptr != clean.data() + clean.size()) {
                fail("invalid number", b);
            }
            v.type = ValueType::Float;
            v.floating = x;
            return;
        }
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
        if (ec != std::errc() || ptr != clean.data() + clean.size()) fail("the integer does not fit in 64 bits", b);
        v.type = ValueType::Integer;
        v.integer = value;
    }
};

void print_children_array(const ValueNode& v, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < v.children.size(); ++i) {
        print_value(*v.children[i], out);
        if (i + 1 < v.children.size() || v.trailing_comma) out += ',';
    }
    out += v.tail;
    out += ']';
}

void print_children_inline(const ValueNode& v, std::string& out) {
    out += '{';
    for (std::size_t i = 0; i < v.children.size(); ++i) {
        print_key(v.children[i]->key, out);
        out += '=';
        print_value(*v.children[i], out);
        if (i + 1 < v.children.size()) out += ',';
    }
    out += v.tail;
    out += '}';
}

void print_core(const ValueNode& v, std::string& out) {
    if (v.type == ValueType::Array)
        print_children_array(v, out);
    else if (v.type == ValueType::InlineTable)
        print_children_inline(v, out);
    else
        out += v.raw;
}

}  // namespace

std::string position_text(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            col = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++col;
        }
    }
    return fmt::format("line {}, column {}", line, col);
}

Result<Syntax> parse_syntax(std::string_view text) {
    try {
        return Parser(text).document();
    } catch (const Failure& f) {
        return fail(fmt::format("{}: {}", position_text(text, f.pos), f.message));
    }
}

Result<ValueNode> parse_value_text(std::string_view text) {
    try {
        return Parser(text).single_value();
    } catch (const Failure& f) {
        return fail(fmt::format("{}: {}", position_text(text, f.pos), f.message));
    }
}

void print_key(const KeyPath& key, std::string& out) {
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i) out += '.';
        out += key[i].pre;
        out += key[i].raw;
        out += key[i].post;
    }
}

void print_value(const ValueNode& v, std::string& out) {
    out += v.pre;
    print_core(v, out);
    out += v.post;
}

void print_line(const Line& l, std::string& out) {
    out += l.prefix;
    print_key(l.key, out);
    out += '=';
    print_value(l.value, out);
    out += l.suffix;
    out += l.newline;
}

void print_header(const Section& s, std::string& out) {
    out += s.prefix;
    out += s.array ? "[[" : "[";
    print_key(s.key, out);
    out += s.array ? "]]" : "]";
    out += s.suffix;
    out += s.newline;
}

std::string print(const Syntax& s) {
    std::string out = s.bom;
    for (const auto& sec : s.sections) {
        if (!sec->root) print_header(*sec, out);
        for (const auto& l : sec->lines) print_line(*l, out);
    }
    out += s.trailer;
    return out;
}

std::unique_ptr<ValueNode> clone(const ValueNode& v) {
    auto c = std::make_unique<ValueNode>();
    c->type = v.type;
    c->pre = v.pre;
    c->post = v.post;
    c->key = v.key;
    c->raw = v.raw;
    for (const auto& ch : v.children) c->children.push_back(clone(*ch));
    c->trailing_comma = v.trailing_comma;
    c->tail = v.tail;
    c->str = v.str;
    c->integer = v.integer;
    c->floating = v.floating;
    c->boolean = v.boolean;
    c->pos = v.pos;
    return c;
}

std::unique_ptr<Line> clone(const Line& l) {
    auto c = std::make_unique<Line>();
    c->prefix = l.prefix;
    c->key = l.key;
    auto v = clone(l.value);
    c->value = std::move(*v);
    c->suffix = l.suffix;
    c->newline = l.newline;
    return c;
}

std::pair<std::string_view, std::string_view> split_prefix(std::string_view prefix) {
    // The prefix is whole lines (blank or comment) followed by the indentation
    // of the element. The attached part starts after the last blank line.
    std::size_t attached = 0;
    std::size_t line_start = 0;
    while (line_start < prefix.size()) {
        std::size_t nl = prefix.find('\n', line_start);
        if (nl == npos) break;  // the indentation of the element itself
        std::string_view line = prefix.substr(line_start, nl - line_start);
        bool blank = line.find_first_not_of(" \t\r") == npos;
        line_start = nl + 1;
        if (blank) attached = line_start;
    }
    return {prefix.substr(0, attached), prefix.substr(attached)};
}

bool has_comment(std::string_view trivia) { return trivia.find('#') != npos; }

std::string detect_newline(std::string_view text) {
    std::size_t nl = text.find('\n');
    if (nl != npos && nl > 0 && text[nl - 1] == '\r') return "\r\n";
    return "\n";
}

}  // namespace vv::toml::detail
