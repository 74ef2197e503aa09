#pragma once
// The stream half of the Chat Completions translation: one conversion of a
// Chat Completions event stream into the Responses event stream that Codex
// and the Responses SDKs read. Pure computation on bytes; no I/O, no locks.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/chat_json.h"

namespace vv::proxy {

// Limits of one stream conversion. A single event-stream line (one upstream
// chunk) and the answer that a conversion accumulates for its closing events
// are bounded; passing either ends the conversion with a failure event.
inline constexpr std::size_t kChatStreamMaxLineBytes = 16u << 20;
inline constexpr std::size_t kChatStreamMaxOutputBytes = 64u << 20;

// How a conversion has ended: not yet, with `response.completed`, with
// `response.incomplete` (an answer cut by a limit or a filter) or with
// `response.failed`.
enum class ChatStreamEnd { Open, Completed, Incomplete, Failed };

// One conversion of a Chat Completions event stream into Responses events.
class ChatStreamState {
public:
    ChatStreamState(ChatStreamState&&) noexcept;
    ChatStreamState& operator=(ChatStreamState&&) noexcept;
    ~ChatStreamState();

    // "resp_compat" until the upstream names its completion, then
    // "resp_compat_" followed by the upstream id.
    const std::string& response_id() const;
    // The usage of the answer in the Responses form (input_tokens,
    // output_tokens, total_tokens and their details), once the upstream sent it.
    const std::optional<Json>& usage() const;
    // True after the closing or failure events were produced.
    bool finished() const;
    ChatStreamEnd end() const;
    // The relay's own terms of the answer, for collecting it back into a
    // Chat completion: the first chunk's id, the last finish reason, the
    // usage object as sent.
    const std::string& chat_id() const;
    const std::string& finish_reason() const;
    const std::optional<Json>& chat_usage() const;

    struct Impl;

private:
    explicit ChatStreamState(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend std::optional<ChatStreamState> chat_stream_state_new(const Json& request);
    friend ChatStreamState compat_response_state_new();
    friend std::string parse_chat_stream(ChatStreamState& state, std::string_view chunk);
    friend std::string chat_stream_finish(ChatStreamState& state, std::string_view message, std::string_view code);
    friend std::string chat_stream_take_output(ChatStreamState& state);
};

// A conversion state for the given Responses request: its tools feed the tool
// registry (which turns Chat function names back into function, custom or
// namespaced tool calls) and its settings are echoed in the produced
// response. None when the request is not a JSON object.
std::optional<ChatStreamState> chat_stream_state_new(const Json& request);
// A conversion state without request context: empty model, no tools.
ChatStreamState compat_response_state_new();

// The Responses event frames that this upstream chunk completes (possibly
// none). An unfinished line stays in the state for the next chunk. Never fails:
// an upstream error inside the stream becomes a `response.failed` event.
std::string parse_chat_stream(ChatStreamState& state, std::string_view chunk);
// The failure events of a conversion that broke off with this message and
// code (`response.failed`); marks the conversion finished. Nothing when it
// had finished already.
std::string chat_stream_finish(ChatStreamState& state, std::string_view message, std::string_view code);
// What is still due when the upstream stream has ended: the buffered rest and,
// unless the conversion has finished, its closing events. A stream that ended
// without a finish reason or its end marker closes with `response.failed`
// (code "stream_interrupted") rather than passing a cut answer off as complete.
std::string chat_stream_take_output(ChatStreamState& state);

}  // namespace vv::proxy
