#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "common/text.h"

namespace vv::json {

using detail::plain_run;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
unsigned byte_at(const char* p, std::size_t i) { return static_cast<unsigned char>(p[i]); }

// The length of the well-formed UTF-8 sequence of two to four bytes at p[i]
// (no overlong form, no surrogate, nothing past U+10FFFF), or 0.
std::size_t utf8_length(const char* p, std::size_t i, std::size_t n) {
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        if (k >= n) return false;
        const unsigned b = byte_at(p, k);
        return b >= lo && b <= hi;
    };
    auto cont = [&](std::size_t k) { return in(k, 0x80, 0xBF); };
    const unsigned c = byte_at(p, i);
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c == 0xE0) return in(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xED) return in(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return in(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return in(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the four hexadecimal digits at p[i], or -1.
long hex4(const char* p, std::size_t i, std::size_t n) {
    if (i + 4 > n) return -1;
    long v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const int h = hex_digit(p[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The low half of a "\uXXXX" escape at p[i], or -1.
long low_escape(const char* p, std::size_t i, std::size_t n) {
    if (i + 1 >= n || p[i] != '\\' || p[i + 1] != 'u') return -1;
    const long unit = hex4(p, i + 2, n);
    return is_low(unit) ? unit : -1;
}

void append_half(std::string& out, long unit) {
    out.push_back(static_cast<char>(0xE0 | ((unit >> 12) & 0x0F)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

// Decodes the inside of a string token the scan has checked.
void decode_checked(std::string_view s, std::string& out, LoneHalves halves) {
    out.clear();
    out.reserve(s.size());
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n;) {
        const void* hit = std::memchr(p + i, '\\', n - i);
        if (!hit) break;
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
        out.append(p + run, i - run);
        const char e = p[i + 1];
        if (e == 'u') {
            long unit = hex4(p, i + 2, n);
            i += 6;
            if (is_high(unit)) {
                if (const long low = low_escape(p, i, n); low >= 0) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            if (!is_high(unit) && !is_low(unit))
                text::append_utf8(out, static_cast<char32_t>(unit));
            else if (halves == LoneHalves::Kept)
                append_half(out, unit);
            else
                out.append("\xEF\xBF\xBD");  // U+FFFD
        } else {
            switch (e) {
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: out.push_back(e); break;  // " \ /
            }
            i += 2;
        }
        run = i;
    }
    out.append(p + run, n - run);
}

// Whether a number's value lies within a double's range, as the JSON reader
// requires (a value it would read as infinite is refused). `magnitude` is the
// decimal exponent of its first significant digit: below 308 it surely does,
// above it surely does not, at 308 the exact conversion decides.
bool finite_number(std::string_view token, std::int64_t magnitude) {
    if (magnitude < 308) return true;
    if (magnitude > 308) return false;
    double v = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), v);
    return error == std::errc() && end == token.data() + token.size() && std::isfinite(v);
}

}  // namespace

// ---- the scanner ----------------------------------------------------------------

TextScanner::TextScanner(std::string_view text, ScanOptions options) : t_(text), options_(options) {
    closers_.reserve(16);
}

void TextScanner::reset(std::string_view text, ScanOptions options) {
    t_ = text;
    options_ = options;
    pos_ = 0;
    closers_.clear();
    first_ = failed_ = started_ = false;
}

void TextScanner::skip_space_run() {
    while (pos_ < t_.size() && is_space(t_[pos_])) ++pos_;
}

// The top level holds one value.
bool TextScanner::begin_top() {
    if (started_) return fail();
    started_ = true;
    return true;
}

// The rest of a key from `from`, where its plain start ends: the whole scan.
bool TextScanner::read_escaped_key(TextString& key, std::size_t from, bool decoded) {
    if (!scan_string(key, from)) return false;
    if (decoded && key.escaped)
        decode(key, key_room_);
    else
        key.text = t_.substr(key.token.begin + 1, key.token.size() - 2);
    return true;
}

// Reads a scalar whole, or steps into an object or array.
bool TextScanner::value_start() {
    skip_space();
    if (pos_ >= t_.size()) return fail();
    const char c = t_[pos_];
    if (c == '{') return enter('{', '}');
    if (c == '[') return enter('[', ']');
    if (!begin_value()) return false;
    switch (c) {
        case '"': {
            TextString s;
            return scan_string(s, pos_ + 1);
        }
        case 't': return scan_literal("true");
        case 'f': return scan_literal("false");
        case 'n': return scan_literal("null");
        default: return scan_number();
    }
}

std::optional<TextSpan> TextScanner::skip_value() {
    const std::size_t begin = pos_;
    const std::size_t base = closers_.size();
    if (!value_start()) return std::nullopt;
    while (closers_.size() > base) {
        const char close = closers_.back();
        const Step s = step(close);
        if (s == Step::Failed) return std::nullopt;
        if (s == Step::Closed) continue;
        TextString key;
        if (close == '}' && !read_key(key, false)) return std::nullopt;
        if (!value_start()) return std::nullopt;
    }
    return TextSpan{begin, pos_};
}

bool TextScanner::finish() {
    if (failed_ || !started_ || !closers_.empty()) return fail();
    skip_space();
    if (pos_ != t_.size()) return fail();
    return true;
}

// At the opening quote, the bytes before `from` known to be plain ones; on
// success past the closing quote.
bool TextScanner::scan_string(TextString& out, std::size_t from) {
    const char* p = t_.data();
    const std::size_t n = t_.size();
    std::size_t i = from;
    for (;;) {
        i = plain_run(p, i, n);
        if (i >= n) break;
        const unsigned c = byte_at(p, i);
        if (c == '"') {
            out.token = {pos_, i + 1};
            pos_ = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= n) break;
            out.escaped = true;
            const char e = p[i + 1];
            if (e != 'u') {
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                    break;
                i += 2;
                continue;
            }
            const long unit = hex4(p, i + 2, n);
            if (unit < 0) break;
            i += 6;
            if (is_high(unit) && low_escape(p, i, n) >= 0) {
                i += 6;
            } else if (is_high(unit) || is_low(unit)) {
                if (options_.lone_halves == LoneHalves::Refused) break;
                out.halves = true;
            }
            continue;
        }
        if (c < 0x80) break;  // a control character
        const std::size_t len = utf8_length(p, i, n);
        if (len == 0) break;
        i += len;
    }
    pos_ = i;
    return fail();
}

// An escaped string the scan has checked, into `room`.
void TextScanner::decode(TextString& s, std::string& room) {
    decode_checked(t_.substr(s.token.begin + 1, s.token.size() - 2), room, options_.lone_halves);
    s.text = room;
}

bool TextScanner::string_is(std::string_view want) {
    if (peek() != TextKind::String) return skip(), false;
    const auto s = string();
    return s && s->text == want;
}

bool TextScanner::scan_literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return fail();
    pos_ += word.size();
    return true;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, within a double's range.
bool TextScanner::scan_number() {
    const char* p = t_.data();
    const std::size_t n = t_.size();
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (i < n && p[i] == '-') ++i;
    const std::size_t int_begin = i;
    if (i < n && p[i] == '0') {
        ++i;
    } else if (i < n && p[i] >= '1' && p[i] <= '9') {
        while (i < n && is_digit(p[i])) ++i;
    } else {
        pos_ = i;
        return fail();
    }
    const std::size_t int_end = i, frac_begin = i + 1;
    if (i < n && p[i] == '.') {
        ++i;
        if (i >= n || !is_digit(p[i])) return pos_ = i, fail();
        while (i < n && is_digit(p[i])) ++i;
    }
    const std::size_t frac_end = i > int_end ? i : frac_begin;
    std::int64_t exponent = 0;
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
        if (i >= n || !is_digit(p[i])) return pos_ = i, fail();
        // Saturated far beyond any exponent that could still matter.
        for (; i < n && is_digit(p[i]); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (p[i] - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    // The decimal exponent of the first significant digit, when it can reach 308.
    std::int64_t magnitude = 0;
    if (p[int_begin] != '0') {
        magnitude = static_cast<std::int64_t>(int_end - int_begin) - 1 + exponent;
    } else if (exponent > 308) {
        std::size_t k = frac_begin;
        while (k < frac_end && p[k] == '0') ++k;
        magnitude = k == frac_end ? 0 : exponent - static_cast<std::int64_t>(k - frac_begin) - 1;
    }
    if (!finite_number(t_.substr(start, i - start), magnitude)) return fail();
    pos_ = i;
    return true;
}

std::optional<std::string> string_text(std::string_view token, LoneHalves lone_halves) {
    TextScanner s(token, {.limit = kMaxNestingDepth, .lone_halves = lone_halves});
    auto str = s.string();
    if (!str || !s.finish() || str->token.size() != token.size()) return std::nullopt;
    return std::string(str->text);
}

// ---- repeated keys ----------------------------------------------------------------

bool KeySet::insert(const TextString& key) { return insert(key.text, !key.escaped); }

bool KeySet::insert(std::string_view key, bool lasting) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
    const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) {
            if (!lasting) key = copies_.emplace_back(key);
            keys_.push_back(key);
            slots_[i] = tag | keys_.size();
            return true;
        }
        if ((slot & 0xFFFFFFFF00000000ull) == tag && keys_[(slot & 0xFFFFFFFFu) - 1] == key) return false;
    }
}

void KeySet::grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
        const std::uint64_t hash = std::hash<std::string_view>{}(keys_[k]);
        std::size_t i = hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = (hash & 0xFFFFFFFF00000000ull) | (k + 1);
    }
}

std::optional<ObjectMembers> object_members(std::string_view text, ScanOptions options) {
    TextScanner s(text, options);
    if (s.peek() != TextKind::Object || !s.enter_object()) return std::nullopt;
    ObjectMembers out;
    KeySet seen;
    while (auto key = s.next_key()) {
        ObjectMember m{key->text, key->token, {}};
        if (key->escaped) {
            out.escaped_keys = true;
            m.key = out.decoded_keys.emplace_back(key->text);
        }
        if (!seen.insert(m.key, true) && !out.first_repeat) out.first_repeat = out.members.size();
        auto value = s.skip();
        if (!value) return std::nullopt;
        m.value = *value;
        out.members.push_back(m);
    }
    if (!s.finish()) return std::nullopt;
    return out;
}

// ---- writing ----------------------------------------------------------------------

Status append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t mark = out.size();
    const char* p = text.data();
    const std::size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = plain_run(p, 0, n); i < n; i = plain_run(p, i, n)) {
        const unsigned c = byte_at(p, i);
        if (c >= 0x80) {
            const std::size_t len = utf8_length(p, i, n);
            if (len == 0) {
                out.resize(mark);
                return fail(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, c));
            }
            i += len;
            continue;
        }
        out.append(p + run, i - run);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(escape, sizeof escape);
            }
        }
        run = ++i;
    }
    out.append(p + run, n - run);
    out.push_back('"');
    return {};
}

}  // namespace vv::json
