#pragma once
// The Responses events of a Chat stream conversion, written as event-stream
// frames ("data: {...}\n\n").
//
// The events carry what the clients read and no more, since a delta event
// costs more bytes than the chunk it comes from: Codex reads an event's
// `type` from its data (not the `event:` line), the deltas' text and the
// items of `response.output_item.done`; the openai SDK's stream accumulator
// reads the `output_index` and `content_index` of the deltas and takes the
// final answer from `response.completed`. Neither reads sequence numbers,
// the item ids of deltas, `response.in_progress` or the text, part and
// argument done events, which would repeat the whole text three more times.
//
// The frequent events (deltas, a text item's done event, the closing event's
// text items) are written without building a JSON value, as the JSON writer
// would write them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/chat_json.h"

namespace vv::proxy {

// A finished item of the answer, kept for the closing event. Text items keep
// only their text.
struct OutputItem {
    enum class Kind { Open, Message, Reasoning, Tool } kind = Kind::Open;
    std::string id;
    std::string text;
    const char* status = "completed";
    Json tool;  // a tool call's item
};

// {"type":type} — the rest of the event is set by the caller.
Json response_event(const char* type);
// The frame of an event built as a JSON value.
void write_event(std::string& out, const Json& event);
// {"type":T,"output_index":I[,EXTRA],"delta":D}; `extra` is written as it is.
void write_delta(std::string& out, std::string_view type, std::size_t output_index, std::string_view extra,
                 std::string_view delta);
// `response.output_item.done` of a finished item.
void write_item_done(std::string& out, std::size_t output_index, const OutputItem& item);
// The closing event of the answer: `response` with the finished items of
// `output` (in their order) as its output.
void write_closing(std::string& out, std::string_view type, const Json& response, const std::vector<OutputItem>& output);

}  // namespace vv::proxy
