#pragma once
// JSON read and written as text: the one validating scanner and the one
// string writer of the system.
//
// The scanner reads a complete JSON text in one pass, from the front, as the
// caller asks for it: it enters the objects and arrays the caller wants to
// look into and skips the others, and every byte it passes, entered or
// skipped, is checked. A text read to its end (`finish`) is accepted exactly
// when `json::parse` (common/json_reader.h) accepts it:
//   - the JSON grammar with white space around the value; no byte-order mark;
//   - strings of well-formed UTF-8 without control characters, escapes with
//     their surrogate pairs (a lone half is refused, unless the options take
//     it, below);
//   - numbers the reader can hold: one whose value is beyond a double's range
//     ({"a":1e400}, a 400-digit integer) is refused;
//   - nesting no deeper than the limit (kMaxNestingDepth by default);
//   - nothing but white space after the value.
// One difference, by design: a NUL byte is refused wherever it stands, as the
// grammar says, where the JSON library takes one after the value for the end
// of the text and ignores what follows it.
//
// Nothing is built: a value is a span of the text, a string is decoded only
// when asked (a view into the text when it holds no escape), and the scanner
// keeps a stack of one byte per open level. The cost is linear in the text.
//
// Failures are sticky: after the first fault every call returns false or
// none, so a walk may go on without checks and ask `finish()` (or `ok()`) once
// at the end. `offset()` is where the scan stopped.
//
// How the readers use it:
//
//   The top-level members (a request's model, its stream flag; a repeated or
//   escaped key), as `object_members` below does:
//       TextScanner s(body);
//       KeySet seen;
//       if (!s.enter_object()) ...not an object
//       while (auto key = s.next_key()) {
//           const bool repeated = !seen.insert(*key);
//           TextSpan value = s.skip().value_or(TextSpan{});   // checked whole
//       }
//       if (!s.finish()) ...not JSON
//
//   A request body's facts: the helper's request parse checks the body once
//   with `object_members` and hands the members on with the body; the
//   forwarding reads the few members it needs from their spans (model,
//   stream flag, conversation keys) and walks only the "input" array, as far
//   as an item's "type", for the compaction rule. A body that comes without
//   members is checked by `object_members` first.
//
//   A Chat stream chunk (small, from a relay): scanned with
//   `{.lone_halves = LoneHalves::Kept}`, since relays that cut text by UTF-16
//   units send a surrogate half at the end of one chunk and its partner at
//   the start of the next; the reader walks "choices" → element → "delta" and
//   keeps the span of each member it reads (a later member of one name
//   replaces an earlier, as the tree would), then decodes the strings it
//   uses. `TextString::halves` tells which strings hold such a half; where
//   a half is not text of the answer (an id, a name), `string_text(token,
//   LoneHalves::Replaced)` reads it as U+FFFD. The reader bounds a chunk
//   itself: its depth with `ScanOptions::limit`, its size before the scan.
//
//   A value inside a text read before (its end, a string's text): a scanner
//   over the rest of the text from the value on, `TextScanner(text.substr(at)).skip()`,
//   or `string_text` for one string token. An object or array whose span is
//   known (a member's value) is walked by a scanner over that span, its
//   offsets counted from the span's begin: the Messages editor reads the
//   turns, their roles and the system blocks so, each value checked again as
//   it passes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/error.h"
#include "common/json_limits.h"

namespace vv::json {

namespace detail {

// The end of the run of bytes from i that a JSON string holds as they are:
// ASCII from the space on, other than the quote and the backslash. Sixteen
// (or eight) bytes at a time while none of them ends the run.
inline std::size_t plain_run(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // A signed comparison: bytes from 0x80 on are negative, below the space too.
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmplt_epi8(v, space));
        if (const int mask = _mm_movemask_epi8(special)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#else
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // Flagged: a top bit set, a byte below 0x20, a zero byte after the XOR
        // with the quote or the backslash.
        std::uint64_t special = w | (((w & ~high) + ones * (0x80 - 0x20)) ^ high);
        const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        special |= (q - ones) & ~q;
        special |= (b - ones) & ~b;
        if (special & high) break;
        i += 8;
    }
#endif
    while (i < n) {
        const unsigned c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++i;
    }
    return i;
}

}  // namespace detail

// The white space JSON takes around a value and its parts.
inline constexpr std::string_view kWhiteSpace = " \t\n\r";

// A piece of the scanned text, [begin, end) in bytes.
struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
    bool operator==(const TextSpan&) const = default;
};

// The kind of the value at the scanner, told by its first byte.
enum class TextKind : std::uint8_t { Null, False, True, Number, String, Array, Object, None };

// An escaped surrogate half without its partner ("\ud83d" alone).
enum class LoneHalves : std::uint8_t {
    Refused,   // as json::parse: the text is not JSON
    Replaced,  // taken, and decoded as U+FFFD (as the clients' JavaScript readers do)
    Kept,      // taken, and decoded as the three bytes of its generalised UTF-8 form
               // (0xED 0xA0..0xBF ..), which well-formed UTF-8 never holds, so a
               // reader can join it with its partner from the next chunk
};

struct ScanOptions {
    std::size_t limit = kMaxNestingDepth;  // the deepest nesting taken; 0 takes no object or array
    LoneHalves lone_halves = LoneHalves::Refused;
};

// A string the scanner read.
struct TextString {
    TextSpan token;         // as written, quotes included
    std::string_view text;  // decoded: a view into the text when it holds no
                            // escape, else into the scanner's own room, valid
                            // until the next key (for a key) or string value
    bool escaped = false;   // it holds a backslash escape
    bool halves = false;    // it holds a lone surrogate half (only when the options take them)
};

class TextScanner {
public:
    explicit TextScanner(std::string_view text, ScanOptions options = {});
    // Starts over on another text, keeping the room the scanner has grown
    // (its stack of levels, its decoded keys and strings): a reader of many
    // small texts allocates nothing per text.
    void reset(std::string_view text, ScanOptions options = {});

    // The kind of the value that starts at the scanner (after white space);
    // None at anything else, at the end and after a failure.
    TextKind peek();
    // Steps into the object or array at the scanner; false (a failure) when
    // there is none, or it would nest deeper than the limit.
    bool enter_object();
    bool enter_array();
    // Inside an entered object: the next member's key, the scanner then at
    // its value, which the caller reads (skip, string, enter). None after the
    // closing brace (the scanner past it) or on a failure.
    std::optional<TextString> next_key();
    // Inside an entered array: true when an element follows (the scanner at
    // it); false after the closing bracket or on a failure.
    bool next_element();
    // Reads the value at the scanner, checked whole; its span.
    std::optional<TextSpan> skip();
    // Reads the string value at the scanner; a failure when it is not a string.
    std::optional<TextString> string();
    // Reads the value at the scanner, checked whole: whether it is a string
    // whose decoded text is `want`.
    bool string_is(std::string_view want);
    // After the top-level value: true when only white space is left and the
    // whole scan held. Every entered level must have been left.
    bool finish();

    bool ok() const { return !failed_; }
    std::size_t offset() const { return pos_; }
    std::string_view text() const { return t_; }

private:
    enum class Step : std::uint8_t { Item, Closed, Failed };
    bool fail() {
        failed_ = true;
        return false;
    }
    void skip_space() {
        // Most texts are written without spaces: mostly nothing to skip.
        if (pos_ < t_.size() && static_cast<unsigned char>(t_[pos_]) > ' ') return;
        skip_space_run();
    }
    void skip_space_run();
    bool begin_value() { return !closers_.empty() || begin_top(); }
    bool begin_top();
    bool enter(char open, char close);
    Step step(char close);
    bool value_start();
    std::optional<TextSpan> skip_value();
    bool plain_string(std::size_t& end) const;
    bool scan_string(TextString& out, std::size_t from);
    bool scan_number();
    bool scan_literal(std::string_view word);
    bool read_key(TextString& key, bool decoded);
    bool read_escaped_key(TextString& key, std::size_t from, bool decoded);
    void decode(TextString& s, std::string& room);

    std::string_view t_;
    ScanOptions options_;
    std::size_t pos_ = 0;
    std::string closers_;  // the closing byte of every open level, innermost last
    bool first_ = false;   // at the start of the innermost level: no comma before its first entry
    bool failed_ = false;
    bool started_ = false;  // the top-level value has begun
    std::string key_room_, string_room_;
};

// ---- the scanner's steps of every member and element, inline ----------------------

inline TextKind TextScanner::peek() {
    if (failed_) return TextKind::None;
    skip_space();
    if (pos_ >= t_.size()) return TextKind::None;
    switch (const char c = t_[pos_]) {
        case '"': return TextKind::String;
        case '{': return TextKind::Object;
        case '[': return TextKind::Array;
        case 't': return TextKind::True;
        case 'f': return TextKind::False;
        case 'n': return TextKind::Null;
        default: return c == '-' || (c >= '0' && c <= '9') ? TextKind::Number : TextKind::None;
    }
}

inline bool TextScanner::enter(char open, char close) {
    if (failed_) return false;
    skip_space();
    if (pos_ >= t_.size() || t_[pos_] != open || closers_.size() >= options_.limit || !begin_value()) return fail();
    closers_.push_back(close);
    ++pos_;
    first_ = true;
    return true;
}

inline bool TextScanner::enter_object() { return enter('{', '}'); }
inline bool TextScanner::enter_array() { return enter('[', ']'); }

// In the innermost level, whose closing byte is `close`: past its end, or
// past the comma before its next entry.
inline TextScanner::Step TextScanner::step(char close) {
    skip_space();
    if (pos_ >= t_.size()) return fail(), Step::Failed;
    const char c = t_[pos_];
    if (c == close) {
        ++pos_;
        closers_.pop_back();
        first_ = false;
        return Step::Closed;
    }
    if (!first_) {
        if (c != ',') return fail(), Step::Failed;
        ++pos_;
        skip_space();
    }
    first_ = false;
    return Step::Item;
}

// At an opening quote: true when the string holds nothing but plain bytes
// (nearly every key and short string), `end` then at its closing quote; else
// `end` where its plain start ends, for the whole scan to go on from.
inline bool TextScanner::plain_string(std::size_t& end) const {
    end = detail::plain_run(t_.data(), pos_ + 1, t_.size());
    return end < t_.size() && t_[end] == '"';
}

// A key, its colon and the space before the value. A key of plain bytes is
// a view into the text; one with an escape or a non-ASCII byte goes the
// whole string scan, and is decoded when `decoded`.
inline bool TextScanner::read_key(TextString& key, bool decoded) {
    const char* p = t_.data();
    const std::size_t n = t_.size();
    if (pos_ >= n || p[pos_] != '"') return fail();
    if (std::size_t i = 0; plain_string(i)) {
        key.text = std::string_view(p + pos_ + 1, i - pos_ - 1);
        key.token = {pos_, i + 1};
        pos_ = i + 1;
    } else if (!read_escaped_key(key, i, decoded)) {
        return false;
    }
    skip_space();
    if (pos_ >= n || p[pos_] != ':') return fail();
    ++pos_;
    skip_space();
    return true;
}

inline std::optional<TextString> TextScanner::next_key() {
    if (failed_) return std::nullopt;
    if (closers_.empty() || closers_.back() != '}') return fail(), std::nullopt;
    if (step('}') != Step::Item) return std::nullopt;
    TextString key;
    if (!read_key(key, true)) return std::nullopt;
    return key;
}

inline bool TextScanner::next_element() {
    if (failed_) return false;
    if (closers_.empty() || closers_.back() != ']') return fail();
    return step(']') == Step::Item;
}

inline std::optional<TextSpan> TextScanner::skip() {
    if (failed_) return std::nullopt;
    skip_space();
    // A string or a number inside an entered level, the values most often
    // skipped: no level to follow.
    if (pos_ < t_.size() && !closers_.empty()) {
        const std::size_t begin = pos_;
        const char c = t_[pos_];
        if (c == '"') {
            TextString s;
            if (std::size_t i = 0; plain_string(i))
                pos_ = i + 1;
            else if (!scan_string(s, i))
                return std::nullopt;
            return TextSpan{begin, pos_};
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            if (!scan_number()) return std::nullopt;
            return TextSpan{begin, pos_};
        }
    }
    return skip_value();
}

inline std::optional<TextString> TextScanner::string() {
    if (failed_) return std::nullopt;
    skip_space();
    if (pos_ >= t_.size() || t_[pos_] != '"' || !begin_value()) return fail(), std::nullopt;
    TextString s;
    std::size_t i = 0;
    if (plain_string(i)) {
        s.text = std::string_view(t_.data() + pos_ + 1, i - pos_ - 1);
        s.token = {pos_, i + 1};
        pos_ = i + 1;
        return s;
    }
    if (!scan_string(s, i)) return std::nullopt;
    if (s.escaped)
        decode(s, string_room_);
    else
        s.text = std::string_view(t_.data() + s.token.begin + 1, s.token.size() - 2);
    return s;
}

// The decoded text of one string token (quotes included, nothing around it),
// or none when the token is not a valid JSON string.
std::optional<std::string> string_text(std::string_view token, LoneHalves lone_halves = LoneHalves::Refused);

// The keys seen in one object, for telling a repeated key in linear time.
// Keys the object writes without escapes are held as views into the scanned
// text (which must outlive the set); decoded ones are copied.
class KeySet {
public:
    // False when the key was inserted before.
    bool insert(const TextString& key);
    bool insert(std::string_view key, bool lasting);

private:
    void grow();
    // Open addressing: each slot holds the upper half of a key's hash and
    // its index in `keys_` plus one (0: empty), eight bytes, so that the
    // table of a large object stays small.
    std::vector<std::uint64_t> slots_;
    std::vector<std::string_view> keys_;
    std::deque<std::string> copies_;
};

// The members of one object text, in text order (a repeated key occurs as
// often as it is written).
struct ObjectMember {
    std::string_view key;  // decoded; into the text, or into `ObjectMembers::decoded_keys`
    TextSpan key_token;    // as written, quotes included
    TextSpan value;
};
struct ObjectMembers {
    std::vector<ObjectMember> members;
    // The index of the first member whose key an earlier member has.
    std::optional<std::size_t> first_repeat;
    bool escaped_keys = false;  // some key holds an escape
    std::deque<std::string> decoded_keys;  // the room of the escaped keys (a deque: moving it moves no key)
};
// None when the text is not one valid JSON object.
std::optional<ObjectMembers> object_members(std::string_view text, ScanOptions options = {});

// ---- writing ------------------------------------------------------------------

// Appends the JSON form of `text`, quotes included, as json::to_compact writes
// a string: the quote, the backslash and the control characters escaped
// (\b \f \n \r \t, the others as \u00xx), everything else, non-ASCII too,
// unchanged. Text that is not well-formed UTF-8 is an error ("invalid UTF-8
// byte at index 3: 0xFF") and `out` is left as it was; a caller whose text
// may hold invalid bytes and wants them replaced passes text::lossy_utf8 of it.
Status append_string(std::string& out, std::string_view text);

}  // namespace vv::json
