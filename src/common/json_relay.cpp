// The lenient reading of a relay's JSON text that the JavaScript readers
// share: they skip a leading byte-order mark and take an escaped surrogate
// half without its partner as U+FFFD.
#include <optional>
#include <string>

#include "common/json.h"
#include "common/text.h"

namespace vv::json {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the escape "\uXXXX" at s[i], or -1.
long unit_escape_at(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = hex_digit(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with every unpaired surrogate escape inside its strings written
// as "\ufffd"; none when it has no such escape.
std::optional<std::string> pair_or_replace_halves(std::string_view s) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            in_string = !in_string;
            continue;
        }
        if (!in_string || c != '\\') continue;
        const long unit = unit_escape_at(s, i);
        if (unit < 0) {
            ++i;  // a two-character escape: its second character is no quote
            continue;
        }
        if (is_high(unit) && is_low(unit_escape_at(s, i + 6))) {
            i += 11;
            continue;
        }
        if (is_high(unit) || is_low(unit)) {
            if (!out) out.emplace().reserve(s.size());
            out->append(s.substr(copied, i - copied)).append("\\ufffd");
            copied = i + 6;
        }
        i += 5;
    }
    if (out) out->append(s.substr(copied));
    return out;
}

}  // namespace

Json parse_relay_or_discarded(std::string_view text) {
    text = text::skip_utf8_bom(text);
    Json v = parse_or_discarded(text);
    if (!v.is_discarded() || text.find("\\u") == std::string_view::npos) return v;
    if (auto mended = pair_or_replace_halves(text)) return parse_or_discarded(*mended);
    return v;
}

}  // namespace vv::json
