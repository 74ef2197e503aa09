#include "proxy/answer_forms.h"

#include <fmt/format.h>

#include <functional>

#include "common/json_reader.h"
#include "common/text.h"
#include "proxy/chat_stream.h"

namespace vv::proxy {

namespace {

constexpr std::size_t kExcerptBytes = 300;

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string excerpt(std::string_view body) {
    std::string text = text::lossy_utf8(body.substr(0, kExcerptBytes));
    return std::string(text::trim(text));
}

class EventWriter {
public:
    void write(std::string_view type, Json event) {
        Json framed = Json::object();
        framed["type"] = std::string(type);
        framed["sequence_number"] = sequence_++;
        for (auto& [k, v] : event.items()) framed[k] = std::move(v);
        out_ += fmt::format("event: {}\ndata: {}\n\n", type, dump(framed));
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::uint64_t sequence_ = 0;
};

std::string failed_events(std::string_view message, std::string_view code) {
    Json response = Json::object();
    response["object"] = "response";
    response["status"] = "in_progress";
    response["output"] = Json::array();
    EventWriter w;
    w.write("response.created", Json{{"response", response}});
    response["status"] = "failed";
    response["error"] = Json{{"code", std::string(code)}, {"message", std::string(message)}};
    w.write("response.failed", Json{{"response", std::move(response)}});
    return w.take();
}

// Each event's data (its data lines joined), in order.
void for_each_event_data(std::string_view events, const std::function<void(std::string_view)>& take) {
    std::string data;
    bool have = false;
    for (std::string_view line : text::split_lines(text::skip_utf8_bom(events))) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (have) take(data);
            data.clear();
            have = false;
            continue;
        }
        if (!line.starts_with("data:")) continue;
        std::string_view value = line.substr(5);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (have) data.push_back('\n');
        data.append(value);
        have = true;
    }
    if (have) take(data);
}

bool is_terminal(std::string_view type) {
    return type == "response.completed" || type == "response.incomplete" || type == "response.failed";
}

// The data of a conversion's last frame: its closing event, written on one
// line (the JSON writer escapes every line break).
std::string_view last_frame_data(std::string_view events) {
    while (events.ends_with('\n')) events.remove_suffix(1);
    const std::size_t at = events.rfind('\n');
    std::string_view frame = at == std::string_view::npos ? events : events.substr(at + 1);
    if (frame.starts_with("data: ")) frame.remove_prefix(6);
    return frame;
}

// The assistant message of a converted answer's output items.
Json chat_message_of(const Json& output) {
    Json message = Json{{"role", "assistant"}, {"content", nullptr}};
    std::string text, reasoning;
    bool has_text = false;
    Json calls = Json::array();
    for (const Json& item : output) {
        const std::string* type = json::string_member(item, "type");
        if (!type) continue;
        const char* parts_key = *type == "message" ? "content" : *type == "reasoning" ? "summary" : nullptr;
        if (parts_key) {
            const Json* parts = json::member(item, parts_key);
            for (const Json& part : parts && parts->is_array() ? *parts : Json::array())
                if (const std::string* t = json::string_member(part, "text")) (*type == "message" ? text : reasoning) += *t;
            has_text = has_text || *type == "message";
        } else if (*type == "function_call") {
            auto field = [&](const char* key) {
                const std::string* v = json::string_member(item, key);
                return v ? *v : std::string();
            };
            Json function = Json{{"name", field("name")}, {"arguments", field("arguments")}};
            calls.push_back(Json{{"id", field("call_id")}, {"type", "function"}, {"function", std::move(function)}});
        }
    }
    if (has_text) message["content"] = std::move(text);
    if (!reasoning.empty()) message["reasoning_content"] = std::move(reasoning);
    if (!calls.empty()) message["tool_calls"] = std::move(calls);
    return message;
}

// The item as it stands when it is added: its text and arguments still to come.
Json item_opened(const Json& item) {
    Json opened = item;
    if (!opened.is_object()) return opened;
    if (opened.contains("status")) opened["status"] = "in_progress";
    if (const std::string* type = json::string_member(item, "type")) {
        if (*type == "message") opened["content"] = Json::array();
        if (*type == "function_call") opened["arguments"] = "";
    }
    return opened;
}

// A message's parts: each added, its text as one delta, done.
void write_message_parts(EventWriter& w, std::size_t index, const Json& item, const Json& item_id) {
    const Json* content = json::member(item, "content");
    if (!content || !content->is_array()) return;
    for (std::size_t j = 0; j < content->size(); ++j) {
        const Json& part = (*content)[j];
        const std::string* type = json::string_member(part, "type");
        const std::string* text = json::string_member(part, "text");
        const bool output_text = type && *type == "output_text" && text;
        Json place = Json{{"item_id", item_id}, {"output_index", index}, {"content_index", j}};
        Json added = place;
        Json empty = part;
        if (output_text) empty["text"] = "";
        added["part"] = std::move(empty);
        w.write("response.content_part.added", std::move(added));
        if (output_text) {
            Json delta = place;
            delta["delta"] = *text;
            w.write("response.output_text.delta", std::move(delta));
            Json done = place;
            done["text"] = *text;
            w.write("response.output_text.done", std::move(done));
        }
        place["part"] = part;
        w.write("response.content_part.done", std::move(place));
    }
}

// One output item's events in the order a stream of it has them: added, its
// text or arguments, done.
void write_item_events(EventWriter& w, std::size_t index, const Json& item) {
    w.write("response.output_item.added", Json{{"output_index", index}, {"item", item_opened(item)}});
    const std::string* type = json::string_member(item, "type");
    const Json* id = json::member(item, "id");
    const Json item_id = id ? *id : Json("");
    if (type && *type == "message") write_message_parts(w, index, item, item_id);
    if (type && *type == "function_call") {
        const std::string* arguments = json::string_member(item, "arguments");
        const std::string args = arguments ? *arguments : "";
        w.write("response.function_call_arguments.delta", Json{{"item_id", item_id}, {"output_index", index}, {"delta", args}});
        w.write("response.function_call_arguments.done",
                Json{{"item_id", item_id}, {"output_index", index}, {"arguments", args}});
    }
    w.write("response.output_item.done", Json{{"output_index", index}, {"item", item}});
}

}  // namespace

std::string response_events_from_whole(std::string_view body) {
    auto parsed = json::parse(text::skip_utf8_bom(body));
    if (!parsed || !parsed->is_object())
        return failed_events(fmt::format("上游对流式请求返回了无法识别的回答：{}", excerpt(body)), "invalid_response");
    const Json& doc = *parsed;
    if (const Json* error = json::member(doc, "error"); error && !error->is_null()) {
        const std::string* message = error->is_object() ? json::string_member(*error, "message") : nullptr;
        const std::string* code = error->is_object() ? json::string_member(*error, "code") : nullptr;
        std::string text = message ? *message : error->is_string() ? error->get<std::string>() : dump(*error);
        return failed_events(text, code ? std::string_view(*code) : std::string_view("upstream_error"));
    }
    const Json* output = json::member(doc, "output");
    if (!output || !output->is_array())
        return failed_events(fmt::format("上游对流式请求返回了无法识别的回答：{}", excerpt(body)), "invalid_response");
    EventWriter w;
    Json created = doc;
    created["status"] = "in_progress";
    created["output"] = Json::array();
    w.write("response.created", Json{{"response", std::move(created)}});
    for (std::size_t i = 0; i < output->size(); ++i) write_item_events(w, i, (*output)[i]);
    const std::string* status = json::string_member(doc, "status");
    std::string type = "response.completed";
    if (status && (*status == "incomplete" || *status == "failed")) type = "response." + *status;
    w.write(type, Json{{"response", doc}});
    return w.take();
}

Result<Json> response_from_events(std::string_view events) {
    std::optional<Json> last;
    for_each_event_data(events, [&](std::string_view data) {
        Json event = json::parse_or_null(data);
        const std::string* type = event.is_object() ? json::string_member(event, "type") : nullptr;
        if (!type || !is_terminal(*type)) return;
        if (const Json* r = json::member(event, "response"); r && r->is_object()) last = *r;
    });
    if (!last) return fail("上游对非流式请求返回了事件流，且流中没有完整的回答");
    return std::move(*last);
}

AnswerForm answer_form(std::string_view first, bool at_end) {
    if (!at_end && first.size() < text::kUtf8Bom.size() && text::kUtf8Bom.starts_with(first)) return AnswerForm::Unsure;
    first = text::skip_utf8_bom(first);
    const std::size_t at = first.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos) return at_end ? AnswerForm::Other : AnswerForm::Unsure;
    const std::string_view rest = first.substr(at);
    if (rest.front() == '{') return AnswerForm::Whole;
    if (rest.front() == ':') return AnswerForm::Events;
    for (std::string_view field : {std::string_view("data:"), std::string_view("event:")}) {
        if (rest.starts_with(field)) return AnswerForm::Events;
        if (!at_end && field.starts_with(rest)) return AnswerForm::Unsure;
    }
    return AnswerForm::Other;
}

Result<Json> chat_completion_from_events(std::string_view events) {
    ChatStreamState state = compat_response_state_new();
    std::string converted = parse_chat_stream(state, events);
    converted += chat_stream_take_output(state);
    const Json closing = json::parse_or_null(last_frame_data(converted));
    const Json* response = closing.is_object() ? json::member(closing, "response") : nullptr;
    if (!response || !response->is_object()) return fail("上游对非流式请求返回了事件流，且无法从中收成回答");
    if (state.end() == ChatStreamEnd::Failed) {
        const Json* error = json::member(*response, "error");
        const std::string* message = error && error->is_object() ? json::string_member(*error, "message") : nullptr;
        return fail(fmt::format("上游流式回答中的错误：{}", message ? *message : std::string("未知错误")));
    }
    const Json* output = json::member(*response, "output");
    Json message = chat_message_of(output && output->is_array() ? *output : Json::array());
    std::string finish = state.finish_reason();
    if (finish.empty()) finish = message.contains("tool_calls") ? "tool_calls" : "stop";
    Json answer = Json::object();
    answer["id"] = state.chat_id();
    answer["object"] = "chat.completion";
    const Json* created = json::member(*response, "created_at");
    answer["created"] = created ? *created : Json(0);
    const std::string* model = json::string_member(*response, "model");
    answer["model"] = model ? *model : "";
    answer["choices"] = Json::array({Json{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}});
    if (state.chat_usage()) answer["usage"] = *state.chat_usage();
    return answer;
}

}  // namespace vv::proxy
