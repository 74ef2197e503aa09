#pragma once
// The answer of a Chat stream conversion: each chunk the relay sends, read
// (proxy/chat_chunk.h), turned at once into the Responses events it implies,
// so the client sees text as soon as the relay sends it.
//
// The events follow the order the Responses clients rely on:
// `response.created` first, an item's `response.output_item.added` (and a
// message's `response.content_part.added`) before its first delta, its
// `response.output_item.done` before `response.completed`, whose response
// carries every item. Reasoning, message text and tool calls are items of
// their own; a change from one to the other closes the open ones.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/chat_chunk.h"
#include "proxy/chat_json.h"
#include "proxy/chat_stream.h"
#include "proxy/chat_stream_events.h"
#include "proxy/tool_registry.h"
#include "proxy/utf16_halves.h"

namespace vv::proxy {

class ChatToResponses {
public:
    // Without request context: empty model, no tools.
    ChatToResponses();
    // For this Responses request (an object): its tools feed the tool
    // registry and its settings are echoed in the produced response.
    explicit ChatToResponses(const Json& request);

    // The events of one chunk; `event_name` is the name of its event ("error"
    // for an error event).
    void chunk(ChatChunk& chunk, std::string_view event_name);
    // An error event whose data is a JSON value that is no object.
    void error_event(const Json& value);
    // The closing events: `response.completed`, or `response.incomplete` for
    // an answer cut by a limit or a filter.
    void complete();
    // The failure events (`response.failed`), what was streamed closed as
    // incomplete.
    void fail(std::string_view message, std::string_view code);

    // The events produced since the last take.
    std::string& out() { return out_; }
    const std::string& response_id() const { return response_id_; }
    const std::optional<Json>& usage() const { return usage_; }
    bool finished() const { return finished_; }
    ChatStreamEnd end() const { return ended_; }
    // A finish reason came, so the answer is complete once the stream ends.
    bool saw_finish_reason() const { return saw_finish_reason_; }
    // What the relay said in its own terms, for an answer collected back into
    // a Chat completion: the first chunk's id, the last finish reason and
    // usage object as sent.
    const std::string& chat_id() const { return chat_id_; }
    const std::string& finish_reason() const { return finish_reason_; }
    const std::optional<Json>& chat_usage() const { return chat_usage_; }

private:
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

    Json response(const char* status) const;
    void ensure_created(Str id = {}, Str chunk_model = {});
    std::size_t reserve_output();
    bool count_output(std::size_t n);

    OpenText open_text(const char* id_prefix, const Json& members, const char* part_event, const char* part_index,
                       Json part);
    void append_text(OpenText& t, std::string_view delta, std::string_view event, std::string_view extra);
    void close_text(std::optional<OpenText>& open, OutputItem::Kind kind, const char* status);
    void reasoning_delta(std::string_view delta);
    void reasoning_text(std::string_view delta);
    void close_reasoning();
    void text_delta(std::string_view delta);
    void message_text(std::string_view delta);
    void close_message(const char* status = "completed");
    void add_tool(ToolSlot& slot);
    void arguments_delta(const ToolSlot& slot, std::string_view delta);
    void close_tool(ToolSlot& slot, const char* status);
    void tool_delta(std::int64_t index, Str call_id, Str name, Str arguments, bool indexed = true);
    void close_tools(const char* status);
    void close_all(const char* status = "completed");
    void release();

    void upstream_error(const Json& error);
    Str arguments_of(ChatChunk& chunk, const ChunkValue& v);
    void delta(ChatChunk& chunk, const ChunkDelta& delta);

    std::string response_id_ = "resp_compat";
    std::string tag_;
    bool have_request_ = false;
    Json request_settings_;  // the request without its large members, for the echo
    std::string model_;
    ToolRegistry registry_;

    bool created_ = false;
    bool finished_ = false;
    ChatStreamEnd ended_ = ChatStreamEnd::Open;
    bool saw_finish_reason_ = false;
    std::string finish_reason_;
    std::optional<Json> usage_;
    std::optional<Json> chat_usage_;
    std::string chat_id_;
    std::int64_t created_at_;
    std::size_t output_bytes_ = 0;

    std::vector<OutputItem> output_;  // by output_index
    std::optional<OpenText> reasoning_;
    std::optional<OpenText> message_;
    std::map<std::int64_t, ToolSlot> tools_;  // open tool calls by their Chat index
    // Open calls whose index a later call took: they get no more deltas. Kept
    // apart from `tools_`, since a relay's index can be any number.
    std::vector<ToolSlot> displaced_;

    std::string out_;             // events produced since the last take
    std::string arguments_text_;  // the current call's arguments written out from a JSON value
};

}  // namespace vv::proxy
