#pragma once
// UTF-8 text helpers. Trimming follows Unicode's White_Space property, not
// the C locale's isspace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::text {

bool is_valid_utf8(std::string_view s);
// Offset of the first byte that is not part of well-formed UTF-8, or npos.
size_t first_invalid_utf8(std::string_view s);
// Decodes the code point at s[i], advancing i; invalid bytes give U+FFFD and advance by one.
char32_t decode_utf8(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);
bool is_unicode_whitespace(char32_t cp);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string trimmed(std::string_view s) { return std::string(trim(s)); }
bool is_blank(std::string_view s);

// Full Unicode lower-casing (ICU), as the browser's toLowerCase does without a locale.
std::string to_lower_unicode(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string_view> split(std::string_view s, char sep);
// The lines of a text: split at every "\n", one "\r" right before it dropped
// (a lone "\r", the last character included, is not a line end); a final line
// without "\n" counts, a text ending in "\n" has no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// Every occurrence of `from`, left to right and not overlapping, replaced by
// `to` (what is put in is not searched again); an empty `from` changes nothing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// An unsigned decimal number as a setting, a header, a command line or a
// stored file writes it: an optional "+", then one or more ASCII digits, all
// of it, no white space, and at most `max`; none otherwise.
std::optional<std::uint64_t> decimal_u64(std::string_view s, std::uint64_t max = UINT64_MAX);
// A host or user name that can stand as one word of a command line: not
// empty, not starting with "-" (never read as an option), only ASCII letters,
// digits, ".", "_" and "-".
bool is_plain_word(std::string_view s);
// A control character: C0 (NUL included), DEL or C1, as code points.
bool is_control(char32_t cp);
// Whether the text holds a control character anywhere (bytes that are not
// UTF-8 are read as U+FFFD, which is not one). A text with a NUL is cut there
// when it becomes a C string, so such a name must never reach a command line.
bool holds_control(std::string_view s);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view s);

// The UTF-8 byte-order mark. Event-stream and JSON readers skip one at the
// very start of their input.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// The text after a leading byte-order mark, or the text when it has none.
inline std::string_view skip_utf8_bom(std::string_view s) { return s.starts_with(kUtf8Bom) ? s.substr(3) : s; }

// Skips a byte-order mark at the start of a byte stream that arrives in
// pieces, however the pieces cut it.
class LeadingBomSkip {
public:
    // The bytes of `piece` to read. `held` is set to bytes of earlier pieces
    // that looked like the start of the mark and turned out not to be; they
    // are read before the returned bytes. Bytes that may still be the mark
    // are kept back until the next piece tells.
    std::string_view feed(std::string_view piece, std::string_view& held) {
        held = {};
        if (done_) return piece;
        std::size_t k = 0;
        while (matched_ < kUtf8Bom.size() && k < piece.size() && piece[k] == kUtf8Bom[matched_]) ++matched_, ++k;
        if (matched_ == kUtf8Bom.size()) {
            done_ = true;
            return piece.substr(k);
        }
        if (k == piece.size()) return {};
        done_ = true;
        held = kUtf8Bom.substr(0, matched_ - k);
        return piece;
    }
    // At the end of the stream: the bytes kept back, when the stream ended
    // inside what could have been the mark.
    std::string_view finish() {
        if (done_) return {};
        done_ = true;
        return kUtf8Bom.substr(0, matched_);
    }

private:
    std::size_t matched_ = 0;
    bool done_ = false;
};

// A session id as clients send it (a header, a bridge payload): trimmed, a
// leading "local:" dropped, at most 255 bytes and no control character; none
// when nothing usable is left. The one rule every reader of a session id uses.
std::optional<std::string> session_id_normalize(std::string_view text);

}  // namespace vv::text
