#include "proxy/answer_forms.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "common/json_reader.h"
#include "common/text.h"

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

void append_string(Json& target, const Json* piece) {
    if (!piece || !piece->is_string()) return;
    if (!target.is_string()) target = "";
    target.get_ref<std::string&>() += piece->get_ref<const std::string&>();
}

// One choice of a collected Chat answer.
struct ChoiceParts {
    Json message = Json::object();
    Json finish_reason = nullptr;
    std::map<std::int64_t, Json> tools;  // by the call's index
};

void add_tool_delta(ChoiceParts& c, const Json& call, std::size_t position) {
    std::int64_t index = static_cast<std::int64_t>(position);
    if (const Json* i = json::member(call, "index"); i && i->is_number_integer()) index = i->get<std::int64_t>();
    Json& tool = c.tools[index];
    if (tool.is_null()) tool = Json{{"id", ""}, {"type", "function"}, {"function", Json{{"name", ""}, {"arguments", ""}}}};
    if (const std::string* id = json::string_member(call, "id"); id && !id->empty()) tool["id"] = *id;
    if (const Json* f = json::member(call, "function"); f && f->is_object()) {
        append_string(tool["function"]["name"], json::member(*f, "name"));
        append_string(tool["function"]["arguments"], json::member(*f, "arguments"));
    }
}

void add_choice_delta(ChoiceParts& c, const Json& choice) {
    const Json* delta = json::member(choice, "delta");
    if (delta && delta->is_object()) {
        if (const std::string* role = json::string_member(*delta, "role")) c.message["role"] = *role;
        for (const char* key : {"content", "reasoning_content", "refusal"})
            if (const Json* piece = json::member(*delta, key); piece && piece->is_string())
                append_string(c.message[key], piece);
        if (const Json* calls = json::member(*delta, "tool_calls"); calls && calls->is_array())
            for (std::size_t i = 0; i < calls->size(); ++i) add_tool_delta(c, (*calls)[i], i);
    }
    if (const Json* reason = json::member(choice, "finish_reason"); reason && !reason->is_null())
        c.finish_reason = *reason;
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
    for (std::size_t i = 0; i < output->size(); ++i) {
        w.write("response.output_item.added", Json{{"output_index", i}, {"item", (*output)[i]}});
        w.write("response.output_item.done", Json{{"output_index", i}, {"item", (*output)[i]}});
    }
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

Result<Json> chat_completion_from_events(std::string_view events) {
    Json answer = Json{{"id", ""}, {"object", "chat.completion"}, {"created", 0}, {"model", ""}};
    std::map<std::int64_t, ChoiceParts> choices;
    std::optional<std::string> error;
    bool any = false;
    for_each_event_data(events, [&](std::string_view data) {
        if (error || text::trim(data) == "[DONE]") return;
        Json chunk = json::parse_or_null(data);
        if (!chunk.is_object()) return;
        if (const Json* e = json::member(chunk, "error"); e && !e->is_null()) {
            const std::string* m = e->is_object() ? json::string_member(*e, "message") : nullptr;
            error = m ? *m : dump(*e);
            return;
        }
        any = true;
        for (const char* key : {"id", "created", "model", "system_fingerprint"})
            if (const Json* v = json::member(chunk, key); v && !v->is_null()) answer[key] = *v;
        if (const Json* u = json::member(chunk, "usage"); u && u->is_object()) answer["usage"] = *u;
        if (const Json* list = json::member(chunk, "choices"); list && list->is_array())
            for (std::size_t i = 0; i < list->size(); ++i) {
                const Json& choice = (*list)[i];
                std::int64_t index = static_cast<std::int64_t>(i);
                if (const Json* n = json::member(choice, "index"); n && n->is_number_integer()) index = n->get<std::int64_t>();
                add_choice_delta(choices[index], choice);
            }
    });
    if (error) return fail(fmt::format("上游流式回答中的错误：{}", *error));
    if (!any) return fail("上游对非流式请求返回了事件流，且流中没有回答");
    Json list = Json::array();
    for (auto& [index, c] : choices) {
        if (!c.message.contains("role")) c.message["role"] = "assistant";
        if (!c.message.contains("content")) c.message["content"] = nullptr;
        if (!c.tools.empty()) {
            Json calls = Json::array();
            for (auto& [_, tool] : c.tools) calls.push_back(std::move(tool));
            c.message["tool_calls"] = std::move(calls);
        }
        list.push_back(Json{{"index", index}, {"message", std::move(c.message)}, {"finish_reason", c.finish_reason}});
    }
    answer["choices"] = std::move(list);
    return answer;
}

}  // namespace vv::proxy
