#include "proxy/chat_stream_events.h"

#include <charconv>
#include <cstdint>

#include "common/json_text.h"
#include "common/text.h"
#include "proxy/chat_common.h"

namespace vv::proxy {

using namespace std::string_view_literals;

namespace {

void append_number(std::string& out, std::uint64_t n) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// The texts of the answer are well-formed UTF-8: the chunk scan checks them
// and the half joiner writes whole characters. Were one not, its invalid
// bytes go out as U+FFFD, so that the event stays JSON.
void append_string(std::string& out, std::string_view text) {
    if (!json::append_string(out, text)) (void)json::append_string(out, text::lossy_utf8(text));
}

// {"type":T — the rest of the event follows.
void open_event(std::string& out, std::string_view type) {
    out.append("data: {\"type\":\""sv).append(type).push_back('"');
}
void close_event(std::string& out) { out.append("}\n\n"sv); }

void write_item(std::string& out, const OutputItem& item) {
    if (item.kind == OutputItem::Kind::Tool) {
        out.append(chat_detail::dump_compact(item.tool));
        return;
    }
    if (item.kind == OutputItem::Kind::Open) return;
    const bool message = item.kind == OutputItem::Kind::Message;
    out.append("{\"id\":");
    append_string(out, item.id);
    if (message) {
        out.append(",\"type\":\"message\",\"status\":");
        append_string(out, item.status);
        out.append(",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":");
    } else {
        out.append(",\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":");
    }
    append_string(out, item.text);
    out.append(message ? ",\"annotations\":[]}]}" : "}]}");
}

}  // namespace

Json response_event(const char* type) {
    Json e = Json::object();
    e["type"] = type;
    return e;
}

void write_event(std::string& out, const Json& event) {
    out.append("data: ").append(chat_detail::dump_compact(event)).append("\n\n");
}

void write_delta(std::string& out, std::string_view type, std::size_t output_index, std::string_view extra,
                 std::string_view delta) {
    open_event(out, type);
    out.append(",\"output_index\":"sv);
    append_number(out, output_index);
    out.append(extra);
    out.append(",\"delta\":"sv);
    append_string(out, delta);
    close_event(out);
}

void write_item_done(std::string& out, std::size_t output_index, const OutputItem& item) {
    open_event(out, "response.output_item.done");
    out.append(",\"output_index\":"sv);
    append_number(out, output_index);
    out.append(",\"item\":"sv);
    write_item(out, item);
    close_event(out);
}

void write_closing(std::string& out, std::string_view type, const Json& response, const std::vector<OutputItem>& output) {
    open_event(out, type);
    out.append(",\"response\":{");
    bool first = true;
    for (const auto& [key, value] : response.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        if (key != "output") {
            out.append(chat_detail::dump_compact(value));
            continue;
        }
        out.push_back('[');
        bool first_item = true;
        for (const OutputItem& item : output) {
            if (item.kind == OutputItem::Kind::Open) continue;
            if (!first_item) out.push_back(',');
            first_item = false;
            write_item(out, item);
        }
        out.push_back(']');
    }
    out.append("}");
    close_event(out);
}

}  // namespace vv::proxy
