#pragma once
// One Chat Completions stream chunk, read for the members the conversion uses.
//
// Nearly every chunk a relay sends is one small JSON object of which the
// conversion reads a handful of members. Rather than building a JSON value of
// each, the chunk is read in one pass of the JSON text scanner (common/json_text.h),
// which checks every byte: the reader enters "choices" → element → "delta"
// (or "message") → "tool_calls" → element → "function" and keeps the span of
// each member it reads there, skipping everything else. A later member of one
// name replaces an earlier, as the JSON value would. Strings are decoded as
// they are read, in place when they hold no escape.
//
// The scan keeps an escaped surrogate half without its partner, which the
// strict reader refuses: relays written in JavaScript cut text by UTF-16
// units and send "\ud83d" at the end of one chunk and "\udc4b" at the start
// of the next, and the clients' own readers take both. `text` keeps such a
// half (as the three bytes of its generalised UTF-8 form, for the item's
// HalfJoin, proxy/utf16_halves.h); `string` and `value` read it as U+FFFD.
//
// The record stays allocated across chunks; its views last until the next read.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_text.h"

namespace vv::proxy {

using Str = std::optional<std::string_view>;

// A value of the chunk, sixteen bytes, so that clearing a record costs little.
struct ChunkValue {
    std::uint32_t begin = 0, end = 0;  // the value as written, in the chunk
    std::uint32_t decoded = 0;         // a string with an escape: its decoded text in the reader's room, plus one
    json::TextKind kind = json::TextKind::None;  // None: no such member
    bool halves = false;               // a string holding a lone surrogate half

    bool present() const { return kind != json::TextKind::None; }
    bool is(json::TextKind k) const { return kind == k; }
};

// A call's "function", or the older "function_call" of a delta.
struct ChunkFunction {
    ChunkValue name, arguments;
};

struct ChunkCall {
    ChunkValue index, id, function;
    ChunkFunction fn;  // the members of `function` when it is an object
};

// A choice's "delta" or "message".
struct ChunkDelta {
    ChunkValue reasoning_content, reasoning, content, refusal, tool_calls, function_call;
    ChunkFunction legacy;  // the members of `function_call` when it is an object
    std::uint32_t calls_begin = 0, calls_end = 0;  // the elements of `tool_calls`, in the chunk's calls
};

struct ChunkChoice {
    ChunkValue index, delta, message, finish_reason;
    // The members of `delta` and `message` when they are objects, in the
    // chunk's deltas (ChatChunk::members).
    std::uint32_t delta_members = 0, message_members = 0;
};

// How large a text the reader scans. The chunks relays send are far smaller;
// the conversion reads a larger or deeper one by the JSON reader (which takes a
// lone half as U+FFFD) and scans the value it writes out.
struct ChunkBounds {
    std::uint32_t bytes = 1u << 20;
    std::size_t depth = 32;
};
inline constexpr ChunkBounds kAnyChunk{UINT32_MAX, json::kMaxNestingDepth};

class ChatChunk {
public:
    // False when the text is not one JSON object within the bounds, as the
    // scanner takes it (with lone halves); the record is then not to be read.
    bool read(std::string_view text, ChunkBounds bounds = {});

    ChunkValue object;  // the chunk itself
    ChunkValue choices, error, id, model, usage;
    std::vector<ChunkChoice> choice_list;  // the elements of `choices` when it is an array

    const ChunkDelta& members(std::uint32_t at) const { return deltas_[at]; }
    std::span<const ChunkCall> calls(const ChunkDelta& delta) const {
        return std::span<const ChunkCall>(calls_).subspan(delta.calls_begin, delta.calls_end - delta.calls_begin);
    }

    // A string value, a lone half as U+FFFD; none for any other value.
    Str string(const ChunkValue& v);
    // A string that is text of the answer, a lone half kept; none for any other value.
    Str text(const ChunkValue& v) const {
        if (!v.is(json::TextKind::String)) return std::nullopt;
        if (v.decoded) return room_[v.decoded - 1];
        return text_.substr(v.begin + 1, v.end - v.begin - 2);
    }
    // The value as a JSON value, for the rare members read in full.
    Json value(const ChunkValue& v) const;
    // Whether the value is an integer to the JSON reader (no fraction or
    // exponent, within 64 bits signed when negative or unsigned otherwise),
    // and then its value as a signed 64-bit integer.
    bool integer(const ChunkValue& v, std::int64_t& out) const;

    // Keeps a chunk's exceptional size from staying allocated for the stream.
    void trim();

private:
    friend class ChunkWalk;
    std::uint32_t keep(std::string_view decoded);

    std::string_view raw(const ChunkValue& v) const { return text_.substr(v.begin, v.end - v.begin); }

    std::string_view text_;
    json::TextScanner scanner_{std::string_view{}};  // kept, with its room, across chunks
    std::vector<ChunkDelta> deltas_;
    std::vector<ChunkCall> calls_;
    std::deque<std::string> room_;  // decoded strings; a deque, so that growing it moves none
    std::size_t room_used_ = 0;
};

}  // namespace vv::proxy
