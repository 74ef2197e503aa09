// Whole Chat Completions answer → Responses answer object, and the
// context-overflow helpers of the error answers.
#include <string>

#include <fmt/format.h>

#include "common/text.h"
#include "proxy/chat_common.h"
#include "proxy/chat_translation.h"
#include "proxy/tool_registry.h"

namespace vv::proxy {

using namespace chat_detail;

namespace {

std::string upstream_error_message(const Json& error) {
    if (error.is_string()) return error.get<std::string>();
    if (const std::string* m = string_member(error, "message")) return *m;
    return dump_compact(error);
}

// The Responses output items of a Chat answer's message, in the order the
// clients read them: its reasoning, its text (or refusal), its tool calls.
Json answer_output(const Json& message, const ToolRegistry& registry) {
    const std::string tag = id_tag();
    Json output = Json::array();

    std::string reasoning;
    if (const std::string* r = string_member(message, "reasoning_content"))
        reasoning = *r;
    else if (const std::string* r2 = string_member(message, "reasoning"))
        reasoning = *r2;
    if (!reasoning.empty()) {
        Json item = Json::object();
        item["id"] = fmt::format("rs_{}_{}", tag, output.size());
        item["type"] = "reasoning";
        item["summary"] = Json::array({Json{{"type", "summary_text"}, {"text", std::move(reasoning)}}});
        output.push_back(std::move(item));
    }

    std::string text;
    if (const Json* content = member(message, "content")) text = chat_content_text(*content);
    if (text.empty()) {
        if (const std::string* refusal = string_member(message, "refusal")) text = *refusal;
    }
    if (!text.empty()) {
        Json item = Json::object();
        item["id"] = fmt::format("msg_{}_{}", tag, output.size());
        item["type"] = "message";
        item["status"] = "completed";
        item["role"] = "assistant";
        item["content"] = Json::array({Json{{"type", "output_text"}, {"text", std::move(text)}, {"annotations", Json::array()}}});
        output.push_back(std::move(item));
    }

    auto add_call = [&](const Json& fn, const std::string* call_id) {
        std::string name;
        if (const std::string* n = string_member(fn, "name")) name = *n;
        std::string arguments;
        if (const Json* a = member(fn, "arguments")) arguments = a->is_string() ? a->get<std::string>() : dump_compact(*a);
        std::string cid = call_id && !call_id->empty() ? *call_id : fmt::format("call_{}_{}", tag, output.size());
        output.push_back(tool_call_item(registry, fmt::format("fc_{}_{}", tag, output.size()), std::move(cid), name,
                                        std::move(arguments)));
    };
    if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
        for (const Json& call : *calls) {
            const Json* fn = member(call, "function");
            if (!fn || !fn->is_object()) continue;
            add_call(*fn, string_member(call, "id"));
        }
    } else if (const Json* legacy = member(message, "function_call"); legacy && legacy->is_object()) {
        add_call(*legacy, nullptr);
    }
    return output;
}

Result<Json> convert_answer(const Json& answer, const Json* request, const ToolRegistry& registry) {
    if (!answer.is_object()) return fail("Chat Completions 响应不是 JSON 对象");
    const Json* choices = member(answer, "choices");
    if (!choices || !choices->is_array() || choices->empty()) {
        if (const Json* error = member(answer, "error"); error && !error->is_null())
            return fail(fmt::format("Chat Completions 上游返回错误：{}", upstream_error_message(*error)));
        return fail("Chat Completions 响应缺少 choices");
    }
    const Json& choice = choices->front();
    const Json* message = member(choice, "message");
    if (!message || !message->is_object()) return fail("Chat Completions 响应缺少 message");

    std::string id = "resp_compat";
    if (const std::string* upstream_id = string_member(answer, "id"); upstream_id && !upstream_id->empty())
        id = "resp_compat_" + *upstream_id;
    std::int64_t created_at = unix_seconds_now();
    if (const Json* c = member(answer, "created"); c && c->is_number_integer()) created_at = c->get<std::int64_t>();
    std::string model;
    if (const std::string* m = request ? string_member(*request, "model") : nullptr)
        model = *m;
    else if (const std::string* m2 = string_member(answer, "model"))
        model = *m2;

    Json output = answer_output(*message, registry);

    std::string finish;
    if (const std::string* f = string_member(choice, "finish_reason")) finish = *f;
    FinishStatus fs = finish_status(finish);

    Json response = response_skeleton(request, model, created_at);
    response["id"] = std::move(id);
    response["status"] = fs.status;
    response["incomplete_details"] = std::move(fs.incomplete_details);
    response["output"] = std::move(output);
    if (const Json* usage = member(answer, "usage")) response["usage"] = responses_usage(*usage);
    return response;
}

}  // namespace

Result<Json> chat_completion_to_response_object(const Json& answer) {
    return convert_answer(answer, nullptr, ToolRegistry{});
}

Result<Json> chat_completion_to_response_for_request(const Json& answer, const Json& request) {
    const Json* tools = member(request, "tools");
    ToolRegistry registry = tools ? ToolRegistry::from_request_tools(*tools) : ToolRegistry{};
    return convert_answer(answer, request.is_object() ? &request : nullptr, registry);
}

std::optional<std::string> emit_context_overflow_failed(const Json& client_error) {
    const Json* error = member(client_error, "error");
    if (!error || !error->is_object()) return std::nullopt;
    const std::string* code = string_member(*error, "code");
    if (!code || *code != "context_length_exceeded") return std::nullopt;
    Json response = Json::object();
    response["id"] = "resp_context_overflow";
    response["object"] = "response";
    response["status"] = "failed";
    response["output"] = Json::array();
    response["error"] = *error;
    Json event = Json::object();
    event["type"] = "response.failed";
    event["sequence_number"] = 0;
    event["response"] = std::move(response);
    return "event: response.failed\ndata: " + dump_compact(event) + "\n\n";
}

void is_context_overflow_message(Json& error_object) {
    const std::string* message = string_member(error_object, "message");
    if (!message) return;
    std::string lower = text::to_lower_ascii(*message);
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    bool overflow = (has("input tokens") && has("supports up to") && has("tokens")) || has("input is too long") ||
                    has("prompt is too long");
    if (!overflow) return;
    error_object["code"] = "context_length_exceeded";
    error_object["type"] = "invalid_request_error";
}

}  // namespace vv::proxy
