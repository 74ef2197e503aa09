#include "proxy/chat_chunk.h"

#include <cstring>
#include <limits>

namespace vv::proxy {

using json::TextKind;
using json::TextScanner;

namespace {

// Whether a member's key is this name: a comparison of a known length, which
// the compiler writes out in place.
template <std::size_t N>
bool named(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

}  // namespace

// The one pass over a chunk: every value is either read into the record or
// skipped, and the scanner checks both. A failure is sticky in the scanner,
// so the walk goes on without checks and `finish` tells.
class ChunkWalk {
public:
    ChunkWalk(ChatChunk& chunk, TextScanner& scanner) : c_(chunk), s_(scanner) {}

    bool chunk() {
        object(c_.object, [&](std::string_view key) {
            if (named(key, "choices")) {
                c_.choice_list.clear();
                // An element that is no object is a choice without members.
                array(c_.choices, [&] { choice(c_.choice_list.emplace_back()); });
            } else if (named(key, "error")) {
                take(c_.error);
            } else if (named(key, "id")) {
                take(c_.id);
            } else if (named(key, "model")) {
                take(c_.model);
            } else if (named(key, "usage")) {
                take(c_.usage);
            } else {
                s_.skip();
            }
        });
        return c_.object.is(TextKind::Object) && s_.finish();
    }

private:
    static void set_span(ChunkValue& v, json::TextSpan span) {
        v.begin = static_cast<std::uint32_t>(span.begin);
        v.end = static_cast<std::uint32_t>(span.end);
    }

    // Any value: its kind and span, a string's text.
    void take(ChunkValue& v) {
        v = {};
        v.kind = s_.peek();
        if (v.kind == TextKind::String) {
            if (auto s = s_.string()) {
                set_span(v, s->token);
                v.halves = s->halves;
                if (s->escaped) v.decoded = c_.keep(s->text);
            }
        } else if (auto span = s_.skip()) {
            set_span(v, *span);
        }
    }

    // A value entered when it is an object, `member(key)` reading each of its
    // members' values; any other value taken.
    template <class Member>
    void object(ChunkValue& v, Member&& member) {
        if (s_.peek() != TextKind::Object) return take(v);
        v = {};
        v.kind = TextKind::Object;
        v.begin = static_cast<std::uint32_t>(s_.offset());
        s_.enter_object();
        while (auto key = s_.next_key()) member(key->text);
        v.end = static_cast<std::uint32_t>(s_.offset());
    }

    // The same for an array, `element()` reading each element.
    template <class Element>
    void array(ChunkValue& v, Element&& element) {
        if (s_.peek() != TextKind::Array) return take(v);
        v = {};
        v.kind = TextKind::Array;
        v.begin = static_cast<std::uint32_t>(s_.offset());
        s_.enter_array();
        while (s_.next_element()) element();
        v.end = static_cast<std::uint32_t>(s_.offset());
    }

    void choice(ChunkChoice& choice) {
        ChunkValue self;
        object(self, [&](std::string_view key) {
            if (named(key, "index")) {
                take(choice.index);
            } else if (named(key, "delta")) {
                choice.delta_members = delta(choice.delta);
            } else if (named(key, "message")) {
                choice.message_members = delta(choice.message);
            } else if (named(key, "finish_reason")) {
                take(choice.finish_reason);
            } else {
                s_.skip();
            }
        });
    }

    // The index of the members it reads in the chunk's deltas.
    std::uint32_t delta(ChunkValue& v) {
        if (s_.peek() != TextKind::Object) {
            take(v);
            return 0;
        }
        const auto at = static_cast<std::uint32_t>(c_.deltas_.size());
        ChunkDelta& d = c_.deltas_.emplace_back();
        object(v, [&](std::string_view key) {
            if (named(key, "reasoning_content")) {
                take(d.reasoning_content);
            } else if (named(key, "reasoning")) {
                take(d.reasoning);
            } else if (named(key, "content")) {
                take(d.content);
            } else if (named(key, "refusal")) {
                take(d.refusal);
            } else if (named(key, "tool_calls")) {
                d.calls_begin = static_cast<std::uint32_t>(c_.calls_.size());
                array(d.tool_calls, [&] { call(c_.calls_.emplace_back()); });
                d.calls_end = static_cast<std::uint32_t>(c_.calls_.size());
            } else if (named(key, "function_call")) {
                function(d.function_call, d.legacy);
            } else {
                s_.skip();
            }
        });
        return at;
    }

    void call(ChunkCall& call) {
        ChunkValue self;
        object(self, [&](std::string_view key) {
            if (named(key, "index")) {
                take(call.index);
            } else if (named(key, "id")) {
                take(call.id);
            } else if (named(key, "function")) {
                function(call.function, call.fn);
            } else {
                s_.skip();
            }
        });
    }

    void function(ChunkValue& v, ChunkFunction& f) {
        f = {};
        object(v, [&](std::string_view key) {
            if (named(key, "name"))
                take(f.name);
            else if (named(key, "arguments"))
                take(f.arguments);
            else
                s_.skip();
        });
    }

    ChatChunk& c_;
    TextScanner& s_;
};

bool ChatChunk::read(std::string_view text, ChunkBounds bounds) {
    text_ = text;
    room_used_ = 0;
    deltas_.clear();
    calls_.clear();
    choice_list.clear();
    object = choices = error = id = model = usage = {};
    if (text.size() > bounds.bytes) return false;
    scanner_.reset(text, {.limit = bounds.depth, .lone_halves = json::LoneHalves::Kept});
    return ChunkWalk(*this, scanner_).chunk();
}

std::uint32_t ChatChunk::keep(std::string_view decoded) {
    if (room_used_ == room_.size()) room_.emplace_back();
    room_[room_used_++].assign(decoded);
    return static_cast<std::uint32_t>(room_used_);
}

Str ChatChunk::string(const ChunkValue& v) {
    if (!v.is(TextKind::String)) return std::nullopt;
    if (!v.halves) return text(v);
    if (room_used_ == room_.size()) room_.emplace_back();
    std::string& out = room_[room_used_++];
    out = json::string_text(raw(v), json::LoneHalves::Replaced).value_or(std::string());
    return out;
}

Json ChatChunk::value(const ChunkValue& v) const {
    // The scan has checked the text; the relay reading takes its lone halves.
    Json parsed = json::parse_relay_or_discarded(raw(v));
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

bool ChatChunk::integer(const ChunkValue& v, std::int64_t& out) const {
    if (!v.is(TextKind::Number)) return false;
    std::string_view s = raw(v);
    const bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<unsigned>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        n = n * 10 + d;
    }
    if (negative) {
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
        out = static_cast<std::int64_t>(0 - n);
    } else {
        out = static_cast<std::int64_t>(n);
    }
    return true;
}

void ChatChunk::trim() {
    if (deltas_.capacity() > 4096) std::vector<ChunkDelta>().swap(deltas_);
    if (calls_.capacity() > 4096) std::vector<ChunkCall>().swap(calls_);
    if (choice_list.capacity() > 4096) std::vector<ChunkChoice>().swap(choice_list);
    if (room_.size() > 16) room_.clear();
}

}  // namespace vv::proxy
