#pragma once
// A Messages stream as the Anthropic API sends it, one event a string: the
// message start, one text block of `events` deltas (the text of delta i is
// text(i)), the stop reason and usage, the message stop. For the fake relays
// of the benchmarks.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vv::proxy::testing {

inline std::vector<std::string> messages_stream_events(int events, const std::function<std::string(int)>& text) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(events) + 5);
    out.push_back(
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01XFDUDYJgAACzvnptvVoYEL\","
        "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"m-a\",\"content\":[],\"stop_reason\":null,"
        "\"stop_sequence\":null,\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n");
    out.push_back(
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
        "{\"type\":\"text\",\"text\":\"\"}}\n\n");
    for (int i = 0; i < events; ++i)
        out.push_back(fmt::format(
            "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
            "{{\"type\":\"text_delta\",\"text\":\"{}\"}}}}\n\n",
            text(i)));
    out.push_back("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
    out.push_back(fmt::format(
        "event: message_delta\ndata: {{\"type\":\"message_delta\",\"delta\":{{\"stop_reason\":\"end_turn\","
        "\"stop_sequence\":null}},\"usage\":{{\"output_tokens\":{}}}}}\n\n",
        events));
    out.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    return out;
}

}  // namespace vv::proxy::testing
