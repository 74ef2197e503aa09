// Chat Completions event stream → Responses event stream: the framing.
//
// The relay's bytes are split into event-stream lines and events here, each
// event's data read as one chunk (proxy/chat_chunk.h) and handed to the
// answer (proxy/chat_to_responses.h), which writes the Responses events. A
// relay that answers a stream request with one whole JSON answer is read as
// one chunk once it has ended.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/text.h"
#include "proxy/chat_chunk.h"
#include "proxy/chat_common.h"
#include "proxy/chat_stream.h"
#include "proxy/chat_to_responses.h"
#include "proxy/sse_lines.h"

namespace vv::proxy {

using namespace chat_detail;

struct ChatStreamState::Impl {
    Impl() = default;
    explicit Impl(const Json& request) : answer(request) {}

    ChatToResponses answer;
    ChatChunk chunk;  // the current chunk's record, kept allocated between chunks

    enum class Form { Unknown, Events, Whole } form = Form::Unknown;
    std::string whole;  // the answer of a relay that sent one JSON body instead of events
    text::LeadingBomSkip bom;
    SseLineSplitter lines{kChatStreamMaxLineBytes};
    std::string pending_data;
    bool has_pending_data = false;
    bool at_end = false;  // the upstream stream has ended
    std::string event_name;

    bool finished() const { return answer.finished(); }
    void fail(std::string_view message, std::string_view code) { answer.fail(message, code); }
    void complete() { answer.complete(); }
    std::string take();

    enum class Read { NotJson, NotObject, Object };
    // One chunk's JSON text: scanned when the scan takes it, else read by the
    // JSON reader as the clients' readers read it ("null" is JSON, an error
    // event may carry it), and an object it reads scanned in the compact form
    // the JSON writer gives it.
    Read handle_text(std::string_view data, std::string_view name) {
        if (chunk.read(data)) {
            answer.chunk(chunk, name);
            chunk.trim();
            return Read::Object;
        }
        Json parsed = json::parse_relay_or_discarded(data);
        if (parsed.is_discarded()) return Read::NotJson;
        if (!parsed.is_object()) {
            if (name == "error") answer.error_event(parsed);
            return Read::NotObject;
        }
        const std::string written = dump_compact(parsed);
        if (!chunk.read(written, kAnyChunk)) return Read::NotJson;
        answer.chunk(chunk, name);
        chunk.trim();
        return Read::Object;
    }

    // A chunk is read, or the answer fails saying why: an answer that went
    // on without it would pass a cut answer off as complete. Only an error
    // event may carry a value that is no object.
    bool unreadable(Read read) const {
        return read == Read::NotJson || (read == Read::NotObject && event_name != "error");
    }
    void fail_unreadable(std::string_view data) {
        if (finished()) return;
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
        if (finished()) return;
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
        if (finished()) return;
        std::string_view held;
        chunk = bom.feed(chunk, held);
        if (!held.empty()) read_bytes(held);
        if (!finished()) read_bytes(chunk);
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
        if (!ok && !finished())
            fail(fmt::format("上游事件行超过 {} MiB 上限，已中止转换", kChatStreamMaxLineBytes >> 20), "response_too_large");
    }

    void end() {
        if (std::string_view kept = bom.finish(); !kept.empty() && !finished()) read_bytes(kept);
        if (form == Form::Whole && !finished()) {
            std::string body = std::move(whole);
            whole.clear();
            if (handle_text(body, "") != Read::Object) {
                fail(fmt::format("上游 Chat Completions 回答不完整或不是有效的 JSON：{}", excerpt(body)),
                     "stream_interrupted");
                return;
            }
            // A whole answer is complete by being whole: no end marker follows.
            if (!finished()) complete();
            return;
        }
        at_end = true;
        if (!finished()) lines.finish([this](std::string_view l) { line(l); });
        if (!finished()) flush_pending();
        if (finished()) return;
        if (answer.saw_finish_reason())
            complete();
        else
            fail("上游 Chat Completions 流在结束前中断", "stream_interrupted");
    }
};

ChatStreamState::ChatStreamState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatStreamState::ChatStreamState(ChatStreamState&&) noexcept = default;
ChatStreamState& ChatStreamState::operator=(ChatStreamState&&) noexcept = default;
ChatStreamState::~ChatStreamState() = default;

const std::string& ChatStreamState::response_id() const { return impl_->answer.response_id(); }
const std::optional<Json>& ChatStreamState::usage() const { return impl_->answer.usage(); }
bool ChatStreamState::finished() const { return impl_->finished(); }
ChatStreamEnd ChatStreamState::end() const { return impl_->answer.end(); }
const std::string& ChatStreamState::chat_id() const { return impl_->answer.chat_id(); }
const std::string& ChatStreamState::finish_reason() const { return impl_->answer.finish_reason(); }
const std::optional<Json>& ChatStreamState::chat_usage() const { return impl_->answer.chat_usage(); }

std::optional<ChatStreamState> chat_stream_state_new(const Json& request) {
    if (!request.is_object()) return std::nullopt;
    return ChatStreamState(std::make_unique<ChatStreamState::Impl>(request));
}

ChatStreamState compat_response_state_new() { return ChatStreamState(std::make_unique<ChatStreamState::Impl>()); }

// The events one call produced; a finished conversion keeps no event data.
std::string ChatStreamState::Impl::take() {
    if (finished()) {
        pending_data.clear();
        pending_data.shrink_to_fit();
    }
    return std::move(answer.out());
}

std::string parse_chat_stream(ChatStreamState& state, std::string_view chunk) {
    ChatStreamState::Impl& s = *state.impl_;
    s.answer.out().clear();
    // The events of a chunk take about as many bytes as the chunk.
    s.answer.out().reserve(chunk.size() + chunk.size() / 4 + 512);
    s.feed(chunk);
    return s.take();
}

std::string chat_stream_finish(ChatStreamState& state, std::string_view message, std::string_view code) {
    ChatStreamState::Impl& s = *state.impl_;
    s.answer.out().clear();
    s.fail(message, code);
    return s.take();
}

std::string chat_stream_take_output(ChatStreamState& state) {
    ChatStreamState::Impl& s = *state.impl_;
    s.answer.out().clear();
    s.end();
    return s.take();
}

}  // namespace vv::proxy
