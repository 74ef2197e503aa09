// Chat Completions event stream → Responses event stream.
//
// Each upstream chunk is parsed as it arrives and turned at once into the
// Responses events it implies, so the client sees text as soon as the relay
// sends it. The events follow the order the Responses clients rely on:
// `response.created` first, an item's `response.output_item.added` (and a
// message's `response.content_part.added`) before its first delta, its
// `response.output_item.done` before `response.completed`, whose response
// carries every item. The events are written by proxy/chat_stream_events.h.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "proxy/chat_common.h"
#include "proxy/chat_stream.h"
#include "proxy/chat_stream_events.h"
#include "proxy/sse_lines.h"
#include "proxy/tool_registry.h"
#include "proxy/utf16_halves.h"

namespace vv::proxy {

using namespace chat_detail;

namespace {

using namespace std::string_view_literals;

// An unpaired surrogate half the chunk scan keeps (see below) is joined with
// its partner by the item's HalfJoin (proxy/utf16_halves.h).
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_half(std::string& out, long unit) {
    out.push_back(static_cast<char>(0xE0 | ((unit >> 12) & 0x0F)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

struct OpenText {
    std::size_t output_index = 0;
    std::string id;
    std::string text;
    HalfJoin halves;
};

struct ToolSlot {
    bool added = false;
    std::size_t output_index = 0;
    std::string id;
    std::string call_id;
    std::string chat_name;
    std::string arguments;
    bool custom = false;
    HalfJoin halves;
};

// --- the chunk scan ------------------------------------------------------
//
// Nearly every chunk a relay sends is one small JSON object of which the
// conversion reads a handful of members. Rather than building a JSON value of
// each (an allocation per member and string), the chunk is scanned once into
// a flat list of value spans that stays allocated across chunks; strings are
// decoded only when read, and in place when they hold no escape.
//
// The scan takes only what the JSON reader would take with the same meaning:
// it checks the whole text (strings as UTF-8, escapes, numbers, literals) and
// gives up on anything it does not handle itself (a text that is not an
// object, a member name with an escape, deep nesting, a very large chunk).
// Then the JSON reader decides, so every chunk is read the same either way.
//
// One thing the scan takes that the strict reader refuses: an escaped
// surrogate half without its partner. Relays written in JavaScript cut text
// by UTF-16 units and send "\ud83d" at the end of one chunk and "\udc4b" at
// the start of the next, and the clients' own readers take both. Such a half
// is read as U+FFFD, except by `text`, which keeps it (as the three bytes of
// its generalised UTF-8 form) for the conversion to join with its partner.
class ChunkTape {
public:
    enum class Type : std::uint8_t { Null, False, True, Number, String, Array, Object };
    struct Node {
        Type type;
        bool escaped;         // a string holding a backslash escape
        bool halves;          // a string holding an unpaired surrogate escape
        std::uint32_t begin;  // the value's text; for strings without the quotes
        std::uint32_t end;
        std::uint32_t next;   // the node after this value and everything inside it
    };

    // False when the scan does not take the text (see above).
    bool build(std::string_view text) {
        text_ = text;
        nodes_.clear();
        scratch_used_ = 0;
        if (text.size() > kMaxText) return false;
        pos_ = 0;
        skip_ws();
        if (pos_ >= text_.size() || text_[pos_] != '{') return false;
        if (!value(0)) return false;
        skip_ws();
        return pos_ == text_.size();
    }

    // Keeps a chunk's exceptional size from staying allocated for the stream.
    void trim() {
        if (nodes_.capacity() > 4096) {
            nodes_.clear();
            nodes_.shrink_to_fit();
        }
        if (scratch_.size() > 16) scratch_.clear();
    }

    const Node& node(std::uint32_t i) const { return nodes_[i]; }
    std::string_view raw(std::uint32_t i) const {
        const Node& n = nodes_[i];
        return text_.substr(n.begin, n.end - n.begin);
    }
    // The decoded string; a view into the text, or into scratch space that
    // lasts until the next build.
    std::string_view string(std::uint32_t i) { return decoded(i, false); }
    // The same, an unpaired surrogate half kept in its generalised UTF-8 form.
    std::string_view text(std::uint32_t i) { return decoded(i, nodes_[i].halves); }

    // The value as a JSON value, built from the scan: the JSON reader would
    // refuse a string with an unpaired half.
    Json value(std::uint32_t i) {
        const Node& n = nodes_[i];
        switch (n.type) {
            case Type::Null: return nullptr;
            case Type::False: return false;
            case Type::True: return true;
            case Type::Number: return json::parse_or_null(raw(i));
            case Type::String: return Json(std::string(string(i)));
            case Type::Array: {
                Json a = Json::array();
                for (std::uint32_t k = i + 1; k < n.next; k = nodes_[k].next) a.push_back(value(k));
                return a;
            }
            case Type::Object: {
                Json o = Json::object();
                for (std::uint32_t k = i + 1; k < n.next; k = nodes_[k + 1].next)
                    o[std::string(raw(k))] = value(k + 1);  // a later member of one name replaces the earlier
                return o;
            }
        }
        return nullptr;
    }

    // The last member of this name (the JSON reader keeps the last too), or none.
    std::optional<std::uint32_t> member(std::uint32_t object, std::string_view key) const {
        const Node& o = nodes_[object];
        if (o.type != Type::Object) return std::nullopt;
        std::optional<std::uint32_t> found;
        const char* text = text_.data();
        for (std::uint32_t k = object + 1; k < o.next; k = nodes_[k + 1].next) {
            const Node& name = nodes_[k];
            if (name.end - name.begin == key.size() && text[name.begin] == key.front() &&
                std::memcmp(text + name.begin, key.data(), key.size()) == 0)
                found = k + 1;
        }
        return found;
    }

    // The last members of these names, in one pass over the object.
    template <std::size_t N>
    std::array<std::optional<std::uint32_t>, N> members(std::uint32_t object,
                                                        const std::array<std::string_view, N>& keys) const {
        std::array<std::optional<std::uint32_t>, N> found{};
        const Node& o = nodes_[object];
        if (o.type != Type::Object) return found;
        const char* text = text_.data();
        for (std::uint32_t k = object + 1; k < o.next; k = nodes_[k + 1].next) {
            const Node& name = nodes_[k];
            const std::size_t size = name.end - name.begin;
            for (std::size_t w = 0; w < N; ++w)
                if (size == keys[w].size() && text[name.begin] == keys[w].front() &&
                    std::memcmp(text + name.begin, keys[w].data(), size) == 0)
                    found[w] = k + 1;
        }
        return found;
    }

    // Whether the number is an integer to the JSON reader (no fraction or
    // exponent, within 64 bits signed when negative or unsigned otherwise),
    // and then its value as a signed 64-bit integer.
    bool integer(std::uint32_t i, std::int64_t& out) const {
        if (nodes_[i].type != Type::Number) return false;
        std::string_view s = raw(i);
        bool negative = s.front() == '-';
        if (negative) s.remove_prefix(1);
        std::uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            unsigned d = static_cast<unsigned>(c - '0');
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
            v = v * 10 + d;
        }
        if (negative) {
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
            out = static_cast<std::int64_t>(0 - v);
        } else {
            out = static_cast<std::int64_t>(v);
        }
        return true;
    }

private:
    static constexpr std::size_t kMaxText = 1u << 20;
    static constexpr int kMaxDepth = 32;

    [[gnu::always_inline]] void skip_ws() {
        // Relays write their chunks without spaces: mostly nothing to skip.
        if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    std::string_view decoded(std::uint32_t i, bool keep_halves) {
        const Node& n = nodes_[i];
        std::string_view s = raw(i);
        if (!n.escaped) return s;
        if (scratch_used_ == scratch_.size()) scratch_.emplace_back();
        std::string& out = scratch_[scratch_used_++];
        out.clear();
        decode(s, out, keep_halves);
        return out;
    }

    [[gnu::always_inline]] std::uint32_t push(Type t, std::size_t begin) {
        if (nodes_.size() == nodes_.capacity()) nodes_.reserve(nodes_.empty() ? 64 : nodes_.size() * 2);
        nodes_.push_back(Node{t, false, false, static_cast<std::uint32_t>(begin), 0, 0});
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    bool value(int depth) {
        if (pos_ >= text_.size()) return false;
        char c = text_[pos_];
        switch (c) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string_value();
            case 't': return literal("true", Type::True);
            case 'f': return literal("false", Type::False);
            case 'n': return literal("null", Type::Null);
            default: return number();
        }
    }

    bool literal(std::string_view word, Type t) {
        if (text_.substr(pos_, word.size()) != word) return false;
        std::uint32_t n = push(t, pos_);
        pos_ += word.size();
        nodes_[n].end = static_cast<std::uint32_t>(pos_);
        nodes_[n].next = n + 1;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        std::size_t start = pos_;
        std::size_t i = pos_;
        const std::size_t n = text_.size();
        if (i < n && text_[i] == '-') ++i;
        if (i >= n) return false;
        if (text_[i] == '0') {
            ++i;
        } else if (text_[i] >= '1' && text_[i] <= '9') {
            while (i < n && digit(text_[i])) ++i;
        } else {
            return false;
        }
        bool fractional = false;
        if (i < n && text_[i] == '.') {
            fractional = true;
            ++i;
            if (i >= n || !digit(text_[i])) return false;
            while (i < n && digit(text_[i])) ++i;
        }
        if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
            fractional = true;
            ++i;
            if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
            if (i >= n || !digit(text_[i])) return false;
            while (i < n && digit(text_[i])) ++i;
        }
        // The reader refuses a number beyond the range of a double. A short
        // integer is none; any other number is checked, and left to the
        // reader unless it surely is finite.
        const std::string_view token = text_.substr(start, i - start);
        if ((fractional || token.size() > 18) && !finite_double(token)) return false;
        std::uint32_t node = push(Type::Number, start);
        nodes_[node].end = static_cast<std::uint32_t>(i);
        nodes_[node].next = node + 1;
        pos_ = i;
        return true;
    }

    static bool finite_double(std::string_view number) {
        double v = 0;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), v);
        return error == std::errc() && end == number.data() + number.size() && std::isfinite(v);
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Four hexadecimal digits at s[i..i+4), or -1.
    static long hex4(std::string_view s, std::size_t i) {
        if (i + 4 > s.size()) return -1;
        long v = 0;
        for (std::size_t k = i; k < i + 4; ++k) {
            int h = hex(s[k]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }
    // The code unit of a "\uXXXX" escape at s[i], or -1.
    static long unit_escape(std::string_view s, std::size_t i) {
        if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
        return hex4(s, i + 2);
    }
    static bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
    static bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

    // Checks a string from the opening quote at pos_; on success pos_ is past
    // the closing quote. Takes what the JSON reader takes: no control
    // characters, known escapes, well-formed UTF-8; and surrogate escapes
    // that are not in pairs (see above).
    bool string_value() {
        const std::size_t begin = pos_ + 1;
        std::size_t i = begin;
        const std::size_t n = text_.size();
        bool escaped = false;
        bool halves = false;
        while (true) {
            i = plain_run(text_, i);
            if (i >= n) return false;
            unsigned char c = static_cast<unsigned char>(text_[i]);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                if (i + 1 >= n) return false;
                char e = text_[i + 1];
                if (e == 'u') {
                    long cp = hex4(text_, i + 2);
                    if (cp < 0) return false;
                    i += 6;
                    if (is_low(cp)) {
                        halves = true;
                    } else if (is_high(cp)) {
                        if (is_low(unit_escape(text_, i)))
                            i += 6;
                        else
                            halves = true;
                    }
                    continue;
                }
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                    return false;
                i += 2;
                continue;
            }
            std::size_t len = utf8_length(text_, i);
            if (len == 0) return false;
            i += len;
        }
        std::uint32_t node = push(Type::String, begin);
        nodes_[node].escaped = escaped;
        nodes_[node].halves = halves;
        nodes_[node].end = static_cast<std::uint32_t>(i);
        nodes_[node].next = node + 1;
        pos_ = i + 1;
        return true;
    }

    // The end of the run of plain bytes from i: printable ASCII other than the
    // quote and the backslash. Eight bytes at a time while they are all plain.
    static std::size_t plain_run(std::string_view s, std::size_t i) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
        const std::size_t n = s.size();
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // A byte is flagged when its top bit is set, or it is below 0x20,
            // or it equals '"' or '\\' (a zero byte after the XOR).
            std::uint64_t special = w | (((w & ~high) + ones * (0x80 - 0x20)) ^ high);
            std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
            special |= (q - ones) & ~q;
            special |= (b - ones) & ~b;
            if (special & high) break;
            i += 8;
        }
        while (i < n) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++i;
        }
        return i;
    }

    // The length of the well-formed UTF-8 sequence of two to four bytes at
    // s[i], or 0.
    static std::size_t utf8_length(std::string_view s, std::size_t i) {
        auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
        auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
            unsigned b = at(k);
            return b >= lo && b <= hi;
        };
        unsigned c = at(i);
        if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
        if (c == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
        if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
        if (c == 0xF0) return cont(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
        if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
        return 0;
    }

    // Decodes a string the scan has checked. An unpaired surrogate half is
    // U+FFFD, or with `keep_halves` its generalised UTF-8 form.
    static void decode(std::string_view s, std::string& out, bool keep_halves) {
        out.reserve(s.size());
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size();) {
            if (s[i] != '\\') {
                ++i;
                continue;
            }
            out.append(s.substr(run, i - run));
            char e = s[i + 1];
            if (e == 'u') {
                long cp = hex4(s, i + 2);
                i += 6;
                if (is_high(cp) && is_low(unit_escape(s, i))) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (unit_escape(s, i) - 0xDC00);
                    i += 6;
                }
                if (!is_high(cp) && !is_low(cp))
                    text::append_utf8(out, static_cast<char32_t>(cp));
                else if (keep_halves)
                    append_half(out, cp);
                else
                    out.append(kReplacement);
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
        out.append(s.substr(run));
    }

    // An array or an object: its elements, comma-separated, up to `close`;
    // `element` reads one (for an object, its key and colon as well).
    template <class Element>
    bool container(int depth, Type type, char close, Element&& element) {
        if (depth >= kMaxDepth) return false;
        std::uint32_t node = push(type, pos_);
        ++pos_;
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == close) {
            ++pos_;
        } else {
            while (true) {
                skip_ws();
                if (!element()) return false;
                skip_ws();
                if (pos_ >= text_.size()) return false;
                if (text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (text_[pos_] != close) return false;
                ++pos_;
                break;
            }
        }
        nodes_[node].end = static_cast<std::uint32_t>(pos_);
        nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
        return true;
    }

    bool array(int depth) {
        return container(depth, Type::Array, ']', [&] { return value(depth + 1); });
    }

    bool object(int depth) {
        return container(depth, Type::Object, '}', [&] {
            if (pos_ >= text_.size() || text_[pos_] != '"') return false;
            if (!string_value()) return false;
            if (nodes_.back().escaped) return false;  // names are compared as written
            skip_ws();
            if (pos_ >= text_.size() || text_[pos_] != ':') return false;
            ++pos_;
            skip_ws();
            return value(depth + 1);
        });
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<Node> nodes_;
    std::deque<std::string> scratch_;
    std::size_t scratch_used_ = 0;
};

using Str = std::optional<std::string_view>;

// The two readings of a chunk behind one interface, so that the conversion
// reads a scanned chunk and a JSON value with the same code.
class TapeValue {
public:
    TapeValue(ChunkTape& tape, std::uint32_t index) : tape_(&tape), i_(index) {}
    bool is_object() const { return type() == ChunkTape::Type::Object; }
    bool is_array() const { return type() == ChunkTape::Type::Array; }
    bool is_null() const { return type() == ChunkTape::Type::Null; }
    std::optional<TapeValue> member(std::string_view key) const {
        auto m = tape_->member(i_, key);
        if (!m) return std::nullopt;
        return TapeValue(*tape_, *m);
    }
    Str as_string() const {
        if (type() != ChunkTape::Type::String) return std::nullopt;
        return tape_->string(i_);
    }
    // A string that is text of the answer, an unpaired half kept (see HalfJoin).
    Str as_text() const {
        if (type() != ChunkTape::Type::String) return std::nullopt;
        return tape_->text(i_);
    }
    Str string_member(std::string_view key) const {
        auto m = member(key);
        return m ? m->as_string() : Str{};
    }
    template <std::size_t N>
    std::array<std::optional<TapeValue>, N> members(const std::array<std::string_view, N>& keys) const {
        std::array<std::optional<TapeValue>, N> out{};
        auto found = tape_->members(i_, keys);
        for (std::size_t w = 0; w < N; ++w)
            if (found[w]) out[w] = TapeValue(*tape_, *found[w]);
        return out;
    }
    bool integer(std::int64_t& out) const { return tape_->integer(i_, out); }
    // Calls f(element) for each element of an array until it returns false.
    template <class F>
    void each(F&& f) const {
        const std::uint32_t end = tape_->node(i_).next;
        for (std::uint32_t k = i_ + 1; k < end; k = tape_->node(k).next)
            if (!f(TapeValue(*tape_, k))) return;
    }
    // The value as a JSON value, for the rare members read in full.
    Json to_json() const { return tape_->value(i_); }

private:
    ChunkTape::Type type() const { return tape_->node(i_).type; }
    ChunkTape* tape_;
    std::uint32_t i_;
};

class DomValue {
public:
    explicit DomValue(const Json& v) : v_(&v) {}
    bool is_object() const { return v_->is_object(); }
    bool is_array() const { return v_->is_array(); }
    bool is_null() const { return v_->is_null(); }
    std::optional<DomValue> member(std::string_view key) const {
        const Json* m = json::member(*v_, key);
        if (!m) return std::nullopt;
        return DomValue(*m);
    }
    Str as_string() const {
        if (!v_->is_string()) return std::nullopt;
        return std::string_view(v_->get_ref<const std::string&>());
    }
    Str as_text() const { return as_string(); }
    Str string_member(std::string_view key) const {
        const std::string* s = json::string_member(*v_, key);
        return s ? Str(*s) : Str{};
    }
    template <std::size_t N>
    std::array<std::optional<DomValue>, N> members(const std::array<std::string_view, N>& keys) const {
        std::array<std::optional<DomValue>, N> out{};
        for (std::size_t w = 0; w < N; ++w) out[w] = member(keys[w]);
        return out;
    }
    bool integer(std::int64_t& out) const {
        if (!v_->is_number_integer()) return false;
        out = v_->get<std::int64_t>();
        return true;
    }
    template <class F>
    void each(F&& f) const {
        for (const Json& e : *v_)
            if (!f(DomValue(e))) return;
    }
    Json to_json() const { return *v_; }

private:
    const Json* v_;
};

}  // namespace

struct ChatStreamState::Impl {
    std::string response_id = "resp_compat";
    std::string tag = id_tag();
    bool have_request = false;
    Json request_settings;  // the request without its large members, for the echo
    std::string model;
    ToolRegistry registry;

    enum class Form { Unknown, Events, Whole } form = Form::Unknown;
    std::string whole;  // the answer of a relay that sent one JSON body instead of events
    text::LeadingBomSkip bom;
    SseLineSplitter lines{kChatStreamMaxLineBytes};
    std::string pending_data;
    bool has_pending_data = false;
    bool at_end = false;  // the upstream stream has ended
    std::string event_name;

    bool created = false;
    bool finished = false;
    ChatStreamEnd ended = ChatStreamEnd::Open;
    bool saw_finish_reason = false;
    std::string finish_reason;
    std::optional<Json> usage;
    std::int64_t created_at = unix_seconds_now();
    std::size_t output_bytes = 0;

    std::vector<OutputItem> output;  // by output_index
    std::optional<OpenText> reasoning;
    std::optional<OpenText> message;
    std::map<std::int64_t, ToolSlot> tools;  // open tool calls by their Chat index
    // Open calls whose index a later call took: they get no more deltas. Kept
    // apart from `tools`, since a relay's index can be any number.
    std::vector<ToolSlot> displaced;

    std::string out;  // events produced by the current call
    std::string arguments_text;  // the current call's arguments written out from a JSON value
    ChunkTape tape;   // the current chunk's scan, kept allocated between chunks

    Json response(const char* status) const {
        Json r = response_skeleton(have_request ? &request_settings : nullptr, model, created_at);
        r["id"] = response_id;
        r["status"] = status;
        return r;
    }

    // With the id and model of the first chunk, when it has them.
    void ensure_created(Str id = {}, Str chunk_model = {}) {
        if (created) return;
        created = true;
        if (id && !id->empty()) response_id.assign("resp_compat_").append(*id);
        if (model.empty() && chunk_model) model.assign(*chunk_model);
        Json e = response_event("response.created");
        e["response"] = response("in_progress");
        write_event(out, e);
    }

    std::size_t reserve_output() {
        output.emplace_back();
        return output.size() - 1;
    }

    bool count_output(std::size_t n) {
        output_bytes += n;
        if (output_bytes <= kChatStreamMaxOutputBytes) return true;
        fail(fmt::format("上游回答超过 {} MiB 上限，已中止转换", kChatStreamMaxOutputBytes >> 20), "response_too_large");
        return false;
    }

    // --- reasoning -------------------------------------------------------
    void reasoning_delta(std::string_view delta) {
        if (message) close_message();
        if (finished) return;
        if (!reasoning) {
            OpenText r;
            r.output_index = reserve_output();
            r.id = fmt::format("rs_{}_{}", tag, r.output_index);
            Json e = response_event("response.output_item.added");
            e["output_index"] = r.output_index;
            e["item"] = Json{{"id", r.id}, {"type", "reasoning"}, {"summary", Json::array()}};
            write_event(out, e);
            Json p = response_event("response.reasoning_summary_part.added");
            p["item_id"] = r.id;
            p["output_index"] = r.output_index;
            p["summary_index"] = 0;
            p["part"] = Json{{"type", "summary_text"}, {"text", ""}};
            write_event(out, p);
            reasoning = std::move(r);
        }
        reasoning_text(reasoning->halves.take(delta));
    }
    void reasoning_text(std::string_view delta) {
        if (delta.empty() || !count_output(delta.size())) return;
        reasoning->text.append(delta);
        write_delta(out, "response.reasoning_summary_text.delta", reasoning->output_index, ",\"summary_index\":0", delta);
    }

    void close_reasoning() {
        reasoning_text(reasoning->halves.flush());
        if (finished) return;
        OutputItem item;
        item.kind = OutputItem::Kind::Reasoning;
        item.id = std::move(reasoning->id);
        item.text = std::move(reasoning->text);
        const std::size_t index = reasoning->output_index;
        reasoning.reset();
        write_item_done(out, index, item);
        output[index] = std::move(item);
    }

    // --- message text ----------------------------------------------------
    void text_delta(std::string_view delta) {
        if (reasoning) close_reasoning();
        if (finished) return;
        if (!message) {
            OpenText m;
            m.output_index = reserve_output();
            m.id = fmt::format("msg_{}_{}", tag, m.output_index);
            Json e = response_event("response.output_item.added");
            e["output_index"] = m.output_index;
            e["item"] = Json{{"id", m.id}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"},
                             {"content", Json::array()}};
            write_event(out, e);
            Json p = response_event("response.content_part.added");
            p["item_id"] = m.id;
            p["output_index"] = m.output_index;
            p["content_index"] = 0;
            p["part"] = Json{{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
            write_event(out, p);
            message = std::move(m);
        }
        message_text(message->halves.take(delta));
    }
    void message_text(std::string_view delta) {
        if (delta.empty() || !count_output(delta.size())) return;
        message->text.append(delta);
        write_delta(out, "response.output_text.delta", message->output_index, ",\"content_index\":0", delta);
    }

    void close_message(const char* status = "completed") {
        message_text(message->halves.flush());
        if (finished) return;
        OutputItem item;
        item.kind = OutputItem::Kind::Message;
        item.id = std::move(message->id);
        item.text = std::move(message->text);
        item.status = status;
        const std::size_t index = message->output_index;
        message.reset();
        write_item_done(out, index, item);
        output[index] = std::move(item);
    }

    // --- tool calls ------------------------------------------------------
    void add_tool(ToolSlot& slot) {
        slot.added = true;
        slot.output_index = reserve_output();
        slot.id = fmt::format("fc_{}_{}", tag, slot.output_index);
        if (slot.call_id.empty()) slot.call_id = fmt::format("call_{}_{}", tag, slot.output_index);
        const RegisteredTool* tool = registry.find(slot.chat_name);
        slot.custom = tool && tool->kind == ToolKind::Custom;
        Json item = Json::object();
        item["id"] = slot.id;
        item["type"] = slot.custom ? "custom_tool_call" : "function_call";
        item["status"] = "in_progress";
        if (!slot.custom) item["arguments"] = "";
        item["call_id"] = slot.call_id;
        item["name"] = tool ? tool->name : slot.chat_name;
        if (tool && !tool->namespace_.empty()) item["namespace"] = tool->namespace_;
        if (slot.custom) item["input"] = "";
        Json e = response_event("response.output_item.added");
        e["output_index"] = slot.output_index;
        e["item"] = std::move(item);
        write_event(out, e);
        // Arguments that came before the name go out now in one piece.
        if (!slot.custom && !slot.arguments.empty()) arguments_delta(slot, slot.arguments);
    }

    void arguments_delta(const ToolSlot& slot, std::string_view delta) {
        write_delta(out, "response.function_call_arguments.delta", slot.output_index, {}, delta);
    }

    void close_tool(ToolSlot& slot, const char* status = "completed") {
        if (std::string_view rest = slot.halves.flush(); !rest.empty()) {
            slot.arguments.append(rest);
            if (slot.added && !slot.custom) arguments_delta(slot, rest);
        }
        if (!slot.added) add_tool(slot);
        Json item = tool_call_item(registry, slot.id, slot.call_id, slot.chat_name, std::move(slot.arguments));
        item["status"] = status;
        // A freeform tool's input goes out whole once it is complete; the
        // argument deltas of a function call were its text already.
        if (slot.custom) {
            const std::string& input = item["input"].get_ref<const std::string&>();
            Json d = response_event("response.custom_tool_call_input.delta");
            d["item_id"] = slot.id;
            d["output_index"] = slot.output_index;
            d["delta"] = input;
            write_event(out, d);
            Json done = response_event("response.custom_tool_call_input.done");
            done["item_id"] = slot.id;
            done["output_index"] = slot.output_index;
            done["input"] = input;
            write_event(out, done);
        }
        Json e = response_event("response.output_item.done");
        e["output_index"] = slot.output_index;
        e["item"] = item;
        write_event(out, e);
        output[slot.output_index].kind = OutputItem::Kind::Tool;
        output[slot.output_index].tool = std::move(item);
    }

    void tool_delta(std::int64_t index, Str call_id, Str name, Str arguments, bool indexed = true) {
        if (reasoning) close_reasoning();
        if (message) close_message();
        if (finished) return;
        auto it = tools.find(index);
        // A relay that numbers every call 0 still gives each its own id; one
        // that sends neither index nor id sends each call whole, its name
        // first, so a name for a slot that has one already starts a new call.
        const bool other_id = it != tools.end() && call_id && !call_id->empty() && !it->second.call_id.empty() &&
                              *call_id != it->second.call_id;
        const bool new_name = !indexed && (!call_id || call_id->empty()) && it != tools.end() && name &&
                              !name->empty() && !it->second.chat_name.empty();
        if (other_id || new_name) {
            displaced.push_back(std::move(it->second));
            tools.erase(it);
            it = tools.end();
        }
        if (it == tools.end()) it = tools.emplace(index, ToolSlot{}).first;
        ToolSlot& slot = it->second;
        if (call_id && !call_id->empty() && slot.call_id.empty()) slot.call_id.assign(*call_id);
        if (name && !name->empty() && !slot.added) slot.chat_name.assign(*name);
        if (std::string_view piece = arguments ? slot.halves.take(*arguments) : std::string_view{}; !piece.empty()) {
            if (!count_output(piece.size())) return;
            slot.arguments.append(piece);
            if (slot.added && !slot.custom) arguments_delta(slot, piece);
        }
        if (!slot.added && !slot.chat_name.empty()) add_tool(slot);
    }

    void close_tools(const char* status = "completed") {
        // In the order the calls were announced, which is their output order.
        std::vector<ToolSlot*> order;
        for (auto& [index, slot] : tools) order.push_back(&slot);
        for (ToolSlot& slot : displaced) order.push_back(&slot);
        std::stable_sort(order.begin(), order.end(), [](const ToolSlot* a, const ToolSlot* b) {
            if (a->added != b->added) return a->added;
            return a->output_index < b->output_index;
        });
        for (ToolSlot* slot : order) close_tool(*slot, status);
        tools.clear();
        displaced.clear();
    }

    void close_all(const char* status = "completed") {
        if (reasoning) close_reasoning();
        if (message) close_message(status);
        if (!tools.empty() || !displaced.empty()) close_tools(status);
    }

    // --- ends --------------------------------------------------------------
    void complete() {
        if (finished) return;
        ensure_created();
        close_all();
        FinishStatus fs = finish_status(finish_reason);
        Json r = response(fs.status);
        r["incomplete_details"] = std::move(fs.incomplete_details);
        if (usage) r["usage"] = *usage;
        // A cut answer (token limit, content filter) is announced as such:
        // clients act on response.incomplete, not on a status inside completed.
        const bool cut = std::string_view(fs.status) == "incomplete";
        write_closing(out, cut ? "response.incomplete" : "response.completed", r, output);
        finished = true;
        ended = cut ? ChatStreamEnd::Incomplete : ChatStreamEnd::Completed;
        release();
    }

    void fail(std::string_view message_text, std::string_view code) {
        if (finished) return;
        ensure_created();
        // What was already streamed stays in the answer, closed as incomplete,
        // so that the events and the final object agree.
        close_all("incomplete");
        Json r = response("failed");
        r["error"] = Json{{"code", std::string(code)}, {"message", std::string(message_text)}};
        if (usage) r["usage"] = *usage;
        write_closing(out, "response.failed", r, output);
        finished = true;
        ended = ChatStreamEnd::Failed;
        release();
    }

    // Nothing of the answer is needed once its last event is out.
    void release() {
        output.clear();
        output.shrink_to_fit();
        tools.clear();
        displaced.clear();
        reasoning.reset();
        message.reset();
        pending_data.clear();
        pending_data.shrink_to_fit();
    }

    // --- upstream events ---------------------------------------------------
    void upstream_error(const Json& error) {
        std::string msg;
        std::string code = "upstream_error";
        if (error.is_string()) {
            msg = error.get<std::string>();
        } else if (error.is_object()) {
            if (const std::string* m = string_member(error, "message"))
                msg = *m;
            else
                msg = dump_compact(error);
            if (const Json* c = member(error, "code"); c && c->is_string() && !c->get_ref<const std::string&>().empty())
                code = c->get<std::string>();
            else if (c && c->is_number_integer())
                code = std::to_string(c->get<std::int64_t>());
            else if (const std::string* t = string_member(error, "type"); t && !t->empty())
                code = *t;
        } else {
            msg = dump_compact(error);
        }
        if (text::is_blank(msg)) msg = "上游 Chat Completions 流返回错误";
        fail(msg, code);
    }

    template <class V>
    static Str string_of(const std::optional<V>& v) {
        return v ? v->as_string() : Str{};
    }
    // Text of the answer: a string, an unpaired surrogate half kept for the
    // item's HalfJoin.
    template <class V>
    static Str text_of(const std::optional<V>& v) {
        return v ? v->as_text() : Str{};
    }
    // A call's arguments: their text, or the compact JSON text of arguments
    // sent as a JSON value (some relays send an object), as the whole-answer
    // conversion takes them. Null means none.
    template <class V>
    Str arguments_of(const std::optional<V>& v) {
        if (!v || v->is_null()) return Str{};
        if (Str text = v->as_text()) return text;
        arguments_text = dump_compact(v->to_json());
        return arguments_text;
    }

    template <class V>
    void handle_delta(const V& delta) {
        static constexpr std::array<std::string_view, 6> kKeys = {"reasoning_content", "reasoning", "content",
                                                                  "refusal",           "tool_calls", "function_call"};
        const auto [reasoning_content, reasoning_text, content, refusal, calls, legacy] = delta.members(kKeys);
        if (Str r = text_of(reasoning_content); r && !r->empty())
            reasoning_delta(*r);
        else if (Str r2 = text_of(reasoning_text); r2 && !r2->empty())
            reasoning_delta(*r2);
        if (finished) return;
        if (content && !content->is_null()) {
            if (Str s = content->as_text()) {
                if (!s->empty()) text_delta(*s);
            } else if (content->is_array()) {
                std::string text = chat_content_text(content->to_json());
                if (!text.empty()) text_delta(text);
            }
        } else if (Str r = text_of(refusal); r && !r->empty()) {
            text_delta(*r);
        }
        if (finished) return;
        if (calls && calls->is_array()) {
            static constexpr std::array<std::string_view, 3> kCallKeys = {"index", "function", "id"};
            static constexpr std::array<std::string_view, 2> kFunctionKeys = {"name", "arguments"};
            std::int64_t position = 0;
            calls->each([&](const V& call) {
                std::int64_t index = position++;
                const auto [i, fn, id] = call.members(kCallKeys);
                const bool indexed = i && i->integer(index);
                Str name, args;
                if (fn) {
                    const auto [n, a] = fn->members(kFunctionKeys);
                    name = string_of(n);
                    args = arguments_of(a);
                }
                tool_delta(index, string_of(id), name, args, indexed);
                return !finished;
            });
        } else if (legacy && legacy->is_object()) {
            tool_delta(0, Str{}, legacy->string_member("name"), arguments_of(legacy->member("arguments")));
        }
    }

    template <class V>
    void handle_chunk(const V& chunk, std::string_view name) {
        if (finished) return;
        if (name == "error") {
            auto error = chunk.member("error");
            upstream_error(error ? error->to_json() : chunk.to_json());
            return;
        }
        if (!chunk.is_object()) return;
        static constexpr std::array<std::string_view, 5> kKeys = {"choices", "error", "id", "model", "usage"};
        const auto [choices, error, id, chunk_model, u] = chunk.members(kKeys);
        // An error fails the conversion with the relay's own message and
        // code, even when an (empty) choices list comes with it.
        if (error && !error->is_null()) {
            upstream_error(error->to_json());
            return;
        }
        if (!created) ensure_created(string_of(id), string_of(chunk_model));
        if (u && u->is_object()) {
            Json converted = responses_usage(u->to_json());
            if (!converted.is_null()) usage = std::move(converted);
        }
        if (!choices || !choices->is_array()) return;
        static constexpr std::array<std::string_view, 4> kChoiceKeys = {"index", "delta", "message", "finish_reason"};
        choices->each([&](const V& choice) {
            const auto [i, delta, msg, f] = choice.members(kChoiceKeys);
            // Only the first choice becomes the answer; n > 1 has no Responses form.
            if (std::int64_t n = 0; i && i->integer(n) && n != 0) return true;
            if (delta && delta->is_object())
                handle_delta(*delta);
            else if (msg && msg->is_object())
                handle_delta(*msg);
            if (finished) return false;
            if (Str reason = string_of(f); reason && !reason->empty()) {
                saw_finish_reason = true;
                finish_reason.assign(*reason);
                close_all();
            }
            return true;
        });
    }

    enum class Read { NotJson, NotObject, Object };
    // One chunk's JSON text: scanned when the scan takes it, else read by the
    // JSON reader as the clients' readers read it ("null" is JSON, an error
    // event may carry it).
    Read handle_text(std::string_view data, std::string_view name) {
        if (tape.build(data)) {
            handle_chunk(TapeValue(tape, 0), name);
            tape.trim();
            return Read::Object;
        }
        Json parsed = json::parse_relay_or_discarded(data);
        if (parsed.is_discarded()) return Read::NotJson;
        handle_chunk(DomValue(parsed), name);
        return parsed.is_object() ? Read::Object : Read::NotObject;
    }

    // A chunk is read, or the answer fails saying why: an answer that went
    // on without it would pass a cut answer off as complete. Only an error
    // event may carry a value that is no object.
    bool unreadable(Read read) const {
        return read == Read::NotJson || (read == Read::NotObject && event_name != "error");
    }
    void fail_unreadable(std::string_view data) {
        if (finished) return;
        // What is left when the stream ends may be a chunk it cut off.
        if (at_end) return fail("上游 Chat Completions 流在结束前中断", "stream_interrupted");
        fail(fmt::format("上游 Chat Completions 流中有无法读取的数据块（不是 JSON 对象）：{}", excerpt(data)),
             "invalid_chunk");
    }

    // The start of a relay's text for a message: whole characters, cut by
    // characters, invalid bytes written as U+FFFD.
    static std::string excerpt(std::string_view data) {
        constexpr std::size_t kExcerptChars = 120;
        std::string text = text::lossy_utf8(data.substr(0, kExcerptChars * 4));
        std::size_t i = 0;
        for (std::size_t chars = 0; i < text.size() && chars < kExcerptChars; ++chars) text::decode_utf8(text, i);
        if (i < text.size()) text.resize(i);
        return text;
    }

    void dispatch(std::string_view data) {
        if (text::trim(data) == "[DONE]") {
            complete();
        } else if (!text::is_blank(data)) {  // an empty data field is no event
            if (unreadable(handle_text(data, event_name))) fail_unreadable(data);
        }
        event_name.clear();
    }

    void flush_pending() {
        if (!has_pending_data) return;
        std::string data = std::move(pending_data);
        pending_data.clear();
        has_pending_data = false;
        dispatch(data);
    }

    void line(std::string_view l) {
        if (finished) return;
        if (l.empty()) {
            flush_pending();
            event_name.clear();
            return;
        }
        if (l.front() == ':') return;  // a comment, often a keep-alive
        std::size_t colon = l.find(':');
        std::string_view field = l.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "data") {
            if (!has_pending_data) {
                // Most relays put one whole chunk on one line; it is handled
                // without waiting for the blank line (some relays never send one).
                if (text::trim(value) == "[DONE]") {
                    dispatch(value);
                    return;
                }
                // A line that is not JSON may be the first of several.
                if (const Read read = handle_text(value, event_name); read != Read::NotJson) {
                    if (unreadable(read)) fail_unreadable(value);
                    event_name.clear();
                    return;
                }
                pending_data.assign(value);
                has_pending_data = true;
            } else {
                if (pending_data.size() + value.size() + 1 > kChatStreamMaxLineBytes) {
                    fail(fmt::format("上游事件超过 {} MiB 上限，已中止转换", kChatStreamMaxLineBytes >> 20),
                         "response_too_large");
                    return;
                }
                pending_data.push_back('\n');
                pending_data.append(value);
            }
        } else if (field == "event") {
            flush_pending();
            event_name.assign(value);
        }
        // `id` and `retry` carry nothing the conversion needs.
    }

    // A byte-order mark before the first line or the JSON body is skipped, as
    // event-stream and JSON readers skip it.
    void feed(std::string_view chunk) {
        if (finished) return;
        std::string_view held;
        chunk = bom.feed(chunk, held);
        if (!held.empty()) read_bytes(held);
        if (!finished) read_bytes(chunk);
    }

    void read_bytes(std::string_view chunk) {
        if (form == Form::Unknown) {
            // Some relays answer a stream request with one whole JSON answer.
            // An event stream never starts with "{" (its lines start with a
            // field name), so the first visible byte tells the two apart.
            std::size_t first = chunk.find_first_not_of(" \t\r\n");
            if (first == std::string_view::npos) return;
            form = chunk[first] == '{' ? Form::Whole : Form::Events;
            chunk.remove_prefix(first);
        }
        if (form == Form::Whole) {
            if (whole.size() + chunk.size() > kChatStreamMaxLineBytes) {
                fail(fmt::format("上游回答超过 {} MiB 上限，已中止转换", kChatStreamMaxLineBytes >> 20),
                     "response_too_large");
                return;
            }
            whole.append(chunk);
            return;
        }
        bool ok = lines.feed(chunk, [this](std::string_view l) { line(l); });
        if (!ok && !finished)
            fail(fmt::format("上游事件行超过 {} MiB 上限，已中止转换", kChatStreamMaxLineBytes >> 20), "response_too_large");
    }

    void end() {
        if (std::string_view kept = bom.finish(); !kept.empty() && !finished) read_bytes(kept);
        if (form == Form::Whole && !finished) {
            std::string body = std::move(whole);
            whole.clear();
            if (handle_text(body, "") != Read::Object) {
                fail(fmt::format("上游 Chat Completions 回答不完整或不是有效的 JSON：{}", excerpt(body)),
                     "stream_interrupted");
                return;
            }
            // A whole answer is complete by being whole: no end marker follows.
            if (!finished) complete();
            return;
        }
        at_end = true;
        if (!finished) lines.finish([this](std::string_view l) { line(l); });
        if (!finished) flush_pending();
        if (finished) return;
        if (saw_finish_reason)
            complete();
        else
            fail("上游 Chat Completions 流在结束前中断", "stream_interrupted");
    }
};

ChatStreamState::ChatStreamState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatStreamState::ChatStreamState(ChatStreamState&&) noexcept = default;
ChatStreamState& ChatStreamState::operator=(ChatStreamState&&) noexcept = default;
ChatStreamState::~ChatStreamState() = default;

const std::string& ChatStreamState::response_id() const { return impl_->response_id; }
const std::optional<Json>& ChatStreamState::usage() const { return impl_->usage; }
bool ChatStreamState::finished() const { return impl_->finished; }
ChatStreamEnd ChatStreamState::end() const { return impl_->ended; }

std::optional<ChatStreamState> chat_stream_state_new(const Json& request) {
    if (!request.is_object()) return std::nullopt;
    auto impl = std::make_unique<ChatStreamState::Impl>();
    impl->have_request = true;
    // Only the settings the answer echoes are kept, not the conversation.
    for (const char* key : {"max_output_tokens", "parallel_tool_calls", "previous_response_id", "reasoning", "store",
                            "temperature", "text", "tool_choice", "top_p", "metadata"}) {
        auto it = request.find(key);
        if (it != request.end()) impl->request_settings[key] = *it;
    }
    if (impl->request_settings.is_null()) impl->request_settings = Json::object();
    if (const std::string* m = string_member(request, "model")) impl->model = *m;
    if (const Json* tools = member(request, "tools")) impl->registry = ToolRegistry::from_request_tools(*tools);
    return ChatStreamState(std::move(impl));
}

ChatStreamState compat_response_state_new() { return ChatStreamState(std::make_unique<ChatStreamState::Impl>()); }

std::string parse_chat_stream(ChatStreamState& state, std::string_view chunk) {
    ChatStreamState::Impl& s = *state.impl_;
    s.out.clear();
    // The events of a chunk take about as many bytes as the chunk.
    s.out.reserve(chunk.size() + chunk.size() / 4 + 512);
    s.feed(chunk);
    return std::move(s.out);
}

std::string chat_stream_finish(ChatStreamState& state, std::string_view message, std::string_view code) {
    ChatStreamState::Impl& s = *state.impl_;
    s.out.clear();
    s.fail(message, code);
    return std::move(s.out);
}

std::string chat_stream_take_output(ChatStreamState& state) {
    ChatStreamState::Impl& s = *state.impl_;
    s.out.clear();
    s.end();
    return std::move(s.out);
}

}  // namespace vv::proxy
