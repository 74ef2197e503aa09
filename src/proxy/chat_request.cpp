// Responses request → Chat Completions request, from a tree or from the
// request's text.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/text.h"
#include "proxy/body_keys.h"
#include "proxy/body_text.h"
#include "proxy/chat_common.h"
#include "proxy/chat_messages_text.h"
#include "proxy/chat_translation.h"
#include "proxy/tool_registry.h"

namespace vv::proxy {

namespace {

using chat_detail::dump_compact;
using chat_detail::member;
using chat_detail::string_member;

void append_joined(std::string& out, std::string_view piece) {
    if (!out.empty()) out.push_back('\n');
    out.append(piece);
}

// The text of one content part, or none for a part that is no text.
const std::string* part_text(const Json& part) {
    if (part.is_string()) return part.get_ptr<const std::string*>();
    const std::string* type = string_member(part, "type");
    if (!type) return string_member(part, "text");
    if (*type == "input_text" || *type == "output_text" || *type == "text" || *type == "summary_text" ||
        *type == "reasoning_text")
        return string_member(part, "text");
    if (*type == "refusal") return string_member(part, "refusal");
    return nullptr;
}

// A non-text part a Chat user message can carry, or null.
Json media_part(const Json& part) {
    const std::string* type = string_member(part, "type");
    if (!type) return nullptr;
    if (*type == "input_image") {
        const Json* url = member(part, "image_url");
        std::string u;
        if (url && url->is_string())
            u = url->get<std::string>();
        else if (url && url->is_object() && string_member(*url, "url"))
            u = *string_member(*url, "url");
        if (u.empty()) return nullptr;
        Json image = Json::object();
        image["url"] = std::move(u);
        if (const std::string* detail = string_member(part, "detail")) image["detail"] = *detail;
        return Json{{"type", "image_url"}, {"image_url", std::move(image)}};
    }
    if (*type == "input_file") {
        const std::string* data = string_member(part, "file_data");
        if (!data) return nullptr;
        Json file = Json::object();
        file["file_data"] = *data;
        if (const std::string* name = string_member(part, "filename")) file["filename"] = *name;
        return Json{{"type", "file"}, {"file", std::move(file)}};
    }
    if (*type == "input_audio") {
        const Json* audio = member(part, "input_audio");
        if (!audio || !audio->is_object()) return nullptr;
        return Json{{"type", "input_audio"}, {"input_audio", *audio}};
    }
    return nullptr;
}

// Only the text of a content value, lines of several parts joined.
std::string content_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array()) {
        for (const Json& part : content)
            if (const std::string* t = part_text(part)) append_joined(out, *t);
    }
    return out;
}

// A user message's content: one text when it holds only text, else the
// parts with images and files.
Json user_content(const Json& content) {
    if (!content.is_array()) return content_text(content);
    bool media = false;
    for (const Json& part : content)
        if (!part_text(part) && !media_part(part).is_null()) media = true;
    if (!media) return content_text(content);
    Json parts = Json::array();
    for (const Json& part : content) {
        if (const std::string* t = part_text(part)) {
            parts.push_back(Json{{"type", "text"}, {"text", *t}});
        } else {
            Json m = media_part(part);
            if (!m.is_null()) parts.push_back(std::move(m));
        }
    }
    return parts;
}

// The text a tool's output gives the model.
std::string tool_output_text(const Json* output) {
    if (!output || output->is_null()) return {};
    if (output->is_string()) return output->get<std::string>();
    if (output->is_array()) return content_text(*output);
    return dump_compact(*output);
}

// The Chat messages of a conversation. Only the last message can still
// change (a message joins the one before it, never an earlier one), so every
// message before it is final: written out as text at once when the list has
// a text to write to, so that a long conversation is never held as a tree.
class MessageList {
public:
    MessageList() = default;
    explicit MessageList(std::string& text) : text_(&text) {}

    void add_system(const std::string& text) {
        if (text.empty()) return;
        // Instructions at the head of the conversation form one system message:
        // many Chat models accept a system message only in first place. While
        // only instructions came, that message is the last one.
        if (!last_.is_null() && only_system_) {
            std::string& head = last_["content"].get_ref<std::string&>();
            head.append("\n\n").append(text);
            return;
        }
        push(Json{{"role", "system"}, {"content", text}});
    }
    void add_user(Json content) {
        if ((content.is_string() && content.get_ref<const std::string&>().empty()) ||
            (content.is_array() && content.empty()))
            return;
        only_system_ = false;
        push(Json{{"role", "user"}, {"content", std::move(content)}});
    }
    void add_assistant_text(std::string text) {
        if (text.empty()) return;
        only_system_ = false;
        // Said between tool calls and their results: it joins the calling
        // message, since a Chat relay wants the tool results right after it.
        if (!last_.is_null()) {
            Json& last = last_;
            if (last["role"] == "assistant" && last.contains("tool_calls")) {
                Json& content = last["content"];
                if (content.is_string() && !content.get_ref<const std::string&>().empty())
                    content.get_ref<std::string&>().append("\n").append(text);
                else
                    content = std::move(text);
                return;
            }
        }
        push(Json{{"role", "assistant"}, {"content", std::move(text)}});
    }
    // A tool call joins the assistant turn right before it, so that calls made
    // together (and the text said with them) stay one Chat assistant message.
    void add_tool_call(std::string call_id, std::string name, std::string arguments) {
        only_system_ = false;
        Json call = Json::object();
        call["id"] = std::move(call_id);
        call["type"] = "function";
        call["function"] = Json{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
        if (!last_.is_null()) {
            Json& last = last_;
            if (last["role"] == "assistant") {
                if (!last.contains("tool_calls")) last["tool_calls"] = Json::array();
                last["tool_calls"].push_back(std::move(call));
                return;
            }
        }
        Json msg = Json::object();
        msg["role"] = "assistant";
        msg["content"] = nullptr;
        msg["tool_calls"] = Json::array({std::move(call)});
        push(std::move(msg));
    }
    void add_tool_output(std::string call_id, std::string content) {
        only_system_ = false;
        push(Json{{"role", "tool"}, {"tool_call_id", std::move(call_id)}, {"content", std::move(content)}});
    }
    // The messages as a tree (a list without a text).
    Json take() {
        settle();
        return std::move(messages_);
    }
    // Writes out the last message too (a list with a text).
    void finish() { settle(); }

private:
    void push(Json message) {
        settle();
        last_ = std::move(message);
    }
    void settle() {
        if (last_.is_null()) return;
        if (!text_) {
            messages_.push_back(std::move(last_));
        } else {
            if (written_++ > 0) text_->push_back(',');
            text_->append(dump_compact(last_));
        }
        last_ = nullptr;
    }

    std::string* text_ = nullptr;
    Json messages_ = Json::array();
    Json last_;  // null while there is none
    std::size_t written_ = 0;
    bool only_system_ = true;
};

std::string call_id_of(const Json& item) {
    if (const std::string* id = string_member(item, "call_id")) return *id;
    if (const std::string* id = string_member(item, "id")) return *id;
    return {};
}

std::string chat_name_of(const Json& item) {
    std::string name;
    if (const std::string* n = string_member(item, "name")) name = *n;
    const std::string* ns = string_member(item, "namespace");
    return namespaced_tool_chat_name(ns ? std::string_view(*ns) : std::string_view(), name);
}

void convert_item(MessageList& out, const Json& item) {
    if (!item.is_object()) return;
    const std::string* type = string_member(item, "type");
    std::string kind = type ? *type : (item.contains("role") ? "message" : "");
    if (kind == "message") {
        const std::string* role = string_member(item, "role");
        const Json* content = member(item, "content");
        Json empty = "";
        const Json& c = content ? *content : empty;
        if (!role) return;
        if (*role == "system" || *role == "developer")
            out.add_system(content_text(c));
        else if (*role == "user")
            out.add_user(user_content(c));
        else if (*role == "assistant")
            out.add_assistant_text(content_text(c));
    } else if (kind == "function_call") {
        const Json* args = member(item, "arguments");
        std::string arguments = !args ? std::string("{}") : args->is_string() ? args->get<std::string>() : dump_compact(*args);
        out.add_tool_call(call_id_of(item), chat_name_of(item), std::move(arguments));
    } else if (kind == "custom_tool_call") {
        const Json* input = member(item, "input");
        Json args = Json::object();
        args["input"] = input && input->is_string() ? input->get<std::string>() : (input ? dump_compact(*input) : "");
        out.add_tool_call(call_id_of(item), chat_name_of(item), dump_compact(args));
    } else if (kind == "function_call_output" || kind == "custom_tool_call_output") {
        out.add_tool_output(call_id_of(item), tool_output_text(member(item, "output")));
    }
    // Reasoning, hosted tool calls, item references and compaction items have no
    // Chat form; the relay sees the conversation without them.
}

Json function_parameters(const Json* params) {
    if (params && params->is_object()) return *params;
    return Json{{"type", "object"}, {"properties", Json::object()}};
}

Json chat_function_tool(std::string name, const Json& tool) {
    Json fn = Json::object();
    fn["name"] = std::move(name);
    if (const std::string* d = string_member(tool, "description")) fn["description"] = *d;
    fn["parameters"] = function_parameters(member(tool, "parameters"));
    if (const Json* strict = member(tool, "strict"); strict && strict->is_boolean() && strict->get<bool>())
        fn["strict"] = true;
    return Json{{"type", "function"}, {"function", std::move(fn)}};
}

// A freeform tool travels as a function with one string parameter; its
// grammar, when it has one, goes into the description so the model still
// knows the format it must write.
Json chat_custom_tool(std::string name, const Json& tool) {
    std::string description;
    if (const std::string* d = string_member(tool, "description")) description = *d;
    const Json* format = member(tool, "format");
    if (format && string_member(*format, "type") && *string_member(*format, "type") == "grammar") {
        const std::string* syntax = string_member(*format, "syntax");
        const std::string* definition = string_member(*format, "definition");
        if (definition) {
            if (!description.empty()) description.append("\n\n");
            description.append("Pass the tool's freeform input as the string parameter `input`; it must follow this ")
                .append(syntax ? *syntax : std::string("grammar"))
                .append(" grammar:\n")
                .append(*definition);
        }
    }
    Json fn = Json::object();
    fn["name"] = std::move(name);
    if (!description.empty()) fn["description"] = std::move(description);
    fn["parameters"] = Json{{"type", "object"},
                            {"properties", Json{{"input", Json{{"type", "string"}, {"description", "The freeform input of the tool."}}}}},
                            {"required", Json::array({"input"})},
                            {"additionalProperties", false}};
    return Json{{"type", "function"}, {"function", std::move(fn)}};
}

void convert_tool(Json& out, const Json& tool, std::string_view ns) {
    const std::string* type = string_member(tool, "type");
    const std::string* name = string_member(tool, "name");
    if (!type || !name || name->empty()) return;
    std::string chat_name = namespaced_tool_chat_name(ns, *name);
    if (*type == "function")
        out.push_back(chat_function_tool(std::move(chat_name), tool));
    else if (*type == "custom")
        out.push_back(chat_custom_tool(std::move(chat_name), tool));
}

Json convert_tools(const Json* tools) {
    Json out = Json::array();
    if (!tools || !tools->is_array()) return out;
    for (const Json& tool : *tools) {
        const std::string* type = string_member(tool, "type");
        if (!type) continue;
        if (*type == "namespace") {
            const std::string* ns = string_member(tool, "name");
            const Json* inner = member(tool, "tools");
            if (!ns || ns->empty() || !inner || !inner->is_array()) continue;
            for (const Json& t : *inner) convert_tool(out, t, *ns);
        } else {
            // web_search, file_search, local_shell, image_generation, mcp and
            // the other hosted tools have no Chat form and are left out.
            convert_tool(out, tool, {});
        }
    }
    return out;
}

Json convert_tool_choice(const Json& choice) {
    if (choice.is_string()) {
        const std::string& s = choice.get_ref<const std::string&>();
        if (s == "auto" || s == "none" || s == "required") return s;
        return "auto";
    }
    const std::string* type = string_member(choice, "type");
    if (type && (*type == "function" || *type == "custom")) {
        std::string name = chat_name_of(choice);
        if (!name.empty()) return Json{{"type", "function"}, {"function", Json{{"name", std::move(name)}}}};
    }
    return "auto";
}

Json convert_text_format(const Json& text) {
    const Json* format = member(text, "format");
    if (!format) return nullptr;
    const std::string* type = string_member(*format, "type");
    if (!type) return nullptr;
    if (*type == "json_object") return Json{{"type", "json_object"}};
    if (*type == "json_schema") {
        Json schema = Json::object();
        schema["name"] = string_member(*format, "name") ? *string_member(*format, "name") : std::string("response");
        if (const Json* s = member(*format, "schema")) schema["schema"] = *s;
        if (const Json* strict = member(*format, "strict"); strict && strict->is_boolean()) schema["strict"] = *strict;
        if (const std::string* d = string_member(*format, "description")) schema["description"] = *d;
        return Json{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
    }
    return nullptr;
}

constexpr const char* kNotAnObject = "Responses 请求体不是 JSON 对象，无法转换为 Chat Completions 请求";
constexpr const char* kBadInput = "Responses 请求的 input 既不是文本也不是数组，无法转换为 Chat Completions 请求";

// The request members chat_settings_after_tools reads, and the tools.
constexpr std::string_view kSettingsMembers[] = {"tools", "tool_choice", "parallel_tool_calls", "reasoning",
                                                 "max_output_tokens", "temperature", "top_p", "user", "text", "stream"};

// Appends `,"tools":[...]`, the Chat form of a "tools" array text, to `out`
// when a tool has one; whether one had. Each tool is read as a tree on its
// own and written out at once, so a request of many tools never holds a tree
// of them all, nor a second copy of their text.
bool append_chat_tools(std::string& out, std::string_view tools) {
    const std::size_t start = out.size();
    out.append(",\"tools\":[");
    const std::size_t first = out.size();
    json::TextScanner s(tools);
    if (s.enter_array()) {
        while (s.next_element()) {
            auto span = s.skip();
            if (!span) break;
            Json one = Json::array();
            one.push_back(json::parse_or_null(span->of(tools)));
            for (const Json& converted : convert_tools(&one)) {
                if (out.size() > first) out.push_back(',');
                out.append(dump_compact(converted));
            }
        }
    }
    if (out.size() == first) {
        out.resize(start);
        return false;
    }
    out.push_back(']');
    return true;
}

// The members of the Chat request after its messages and tools, in the order
// they go out (the tool choice only with tools).
Json chat_settings_after_tools(const Json& request, bool with_tools) {
    Json out = Json::object();
    if (with_tools) {
        if (const Json* choice = member(request, "tool_choice"); choice && !choice->is_null())
            out["tool_choice"] = convert_tool_choice(*choice);
        if (const Json* parallel = member(request, "parallel_tool_calls"); parallel && parallel->is_boolean())
            out["parallel_tool_calls"] = *parallel;
    }

    if (const Json* reasoning = member(request, "reasoning")) {
        if (const std::string* effort = string_member(*reasoning, "effort"); effort && !effort->empty())
            out["reasoning_effort"] = *effort;
    }
    if (const Json* max = member(request, "max_output_tokens"); max && max->is_number()) out["max_tokens"] = *max;
    if (const Json* t = member(request, "temperature"); t && t->is_number()) out["temperature"] = *t;
    if (const Json* p = member(request, "top_p"); p && p->is_number()) out["top_p"] = *p;
    if (const std::string* user = string_member(request, "user")) out["user"] = *user;
    if (const Json* text = member(request, "text")) {
        Json format = convert_text_format(*text);
        if (!format.is_null()) out["response_format"] = std::move(format);
    }
    if (const Json* stream = member(request, "stream"); stream && stream->is_boolean() && stream->get<bool>()) {
        out["stream"] = true;
        // Without this a Chat stream carries no token counts.
        out["stream_options"] = Json{{"include_usage", true}};
    }
    return out;
}

}  // namespace

Result<Json> responses_to_chat_request(Json request) {
    if (!request.is_object()) return fail(kNotAnObject);
    const Json* input = member(request, "input");
    if (input && !input->is_null() && !input->is_string() && !input->is_array()) return fail(kBadInput);

    Json out = Json::object();
    if (const Json* model = member(request, "model")) out["model"] = *model;

    MessageList messages;
    if (const std::string* instructions = string_member(request, "instructions"))
        messages.add_system(*instructions);
    if (input && input->is_string()) {
        messages.add_user(*input);
    } else if (input && input->is_array()) {
        // Each item is let go once converted: a long conversation is not held
        // in both forms at once.
        for (Json& item : request["input"]) {
            convert_item(messages, item);
            item = nullptr;
        }
    }
    out["messages"] = messages.take();
    Json tools = convert_tools(member(request, "tools"));
    const bool with_tools = !tools.empty();
    if (with_tools) out["tools"] = std::move(tools);
    Json settings = chat_settings_after_tools(request, with_tools);
    for (auto& [key, value] : settings.items()) out[key] = std::move(value);
    return out;
}


Result<std::string> responses_to_chat_request_text(std::string_view body, const std::optional<std::string>& model) {
    // One pass over the text, every byte checked: the settings are small and
    // read as a tree, the conversation is read one item at a time and its
    // messages are written out as they are made. A conversation usually
    // comes after the model and the instructions; what comes after it is
    // put in front of it at the end.
    json::TextScanner s(body);
    if (!s.enter_object()) return fail(kNotAnObject);
    json::KeySet keys;
    Json request = Json::object();
    std::optional<Json> request_model;
    std::optional<json::TextSpan> instructions, input_text, tools;
    bool model_late = false, instructions_late = false;

    std::string out;
    // Room for about the body at once: written by doubling, a large request
    // would hold its old and new copy together. Room not written to is never
    // resident.
    out.reserve(body.size() + body.size() / 4);
    std::optional<ChatMessagesText> messages;
    std::size_t messages_at = 0;
    auto begin_messages = [&] {
        out.push_back('{');
        if (model || request_model)
            out.append("\"model\":").append(dump_compact(model ? Json(*model) : *request_model)).push_back(',');
        out.append("\"messages\":[");
        messages_at = out.size();
        messages.emplace(out, body);
        if (instructions) {
            JsonStringText text;
            text.append_token(body, *instructions);
            messages->add_system(std::move(text));
        }
    };

    while (auto key = s.next_key()) {
        // A key written twice: read as the tree reads it (the last value of
        // each at its first place), from a text with each key once.
        if (!keys.insert(*key)) {
            auto unique = object_text_with_unique_keys(body);
            if (!unique) return fail(kNotAnObject);
            return responses_to_chat_request_text(*unique, model);
        }
        const std::string_view k = key->text;
        const json::TextKind kind = s.peek();
        if (k == "input") {
            if (kind == json::TextKind::Array) {
                begin_messages();
                s.enter_array();
                while (s.next_element()) messages->add_item(s);
            } else if (kind == json::TextKind::String) {
                input_text = s.skip();
            } else if (kind == json::TextKind::Null) {
                s.skip();
            } else {
                return fail(kBadInput);
            }
        } else if (k == "model") {
            if (auto span = s.skip()) request_model = json::parse_or_null(span->of(body));
            model_late = messages && !model;
        } else if (k == "instructions") {
            instructions.reset();
            if (kind == json::TextKind::String)
                instructions = s.skip();
            else
                s.skip();
            instructions_late = messages && instructions;
        } else if (k == "tools") {
            tools = s.skip();
        } else if (std::find(std::begin(kSettingsMembers), std::end(kSettingsMembers), k) != std::end(kSettingsMembers)) {
            std::string name(k);
            if (auto span = s.skip()) request[name] = json::parse_or_null(span->of(body));
        } else {
            s.skip();
        }
    }
    if (!s.finish()) return fail(kNotAnObject);

    if (!messages) {
        begin_messages();
        if (input_text) {
            JsonStringText text;
            text.append_token(body, *input_text);
            messages->add_user(std::move(text));
        }
    }
    messages->finish();
    out.push_back(']');
    const bool with_tools = tools && append_chat_tools(out, tools->of(body));
    const Json settings = chat_settings_after_tools(request, with_tools);
    for (const auto& [key, value] : settings.items())
        out.append(",\"").append(key).append("\":").append(dump_compact(value));
    out.push_back('}');

    if (instructions_late) {
        // They head the conversation: they open the first message when it is
        // the system message at its head, else they go before the first.
        JsonStringText text;
        text.append_token(body, *instructions);
        std::string inside;
        text.inside.write_to(inside);
        constexpr std::string_view kSystemHead = R"({"role":"system","content":")";
        if (!text.empty && messages->starts_with_system()) {
            out.insert(messages_at + kSystemHead.size(), inside.append("\\n\\n"));
        } else if (!text.empty) {
            std::string head(kSystemHead);
            head.append(inside).append("\"}");
            if (messages->written() > 0) head.push_back(',');
            out.insert(messages_at, head);
        }
    }
    if (model_late) out.insert(1, "\"model\":" + dump_compact(*request_model) + ",");
    return out;
}

}  // namespace vv::proxy
