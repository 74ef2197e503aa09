#include "bridge/answers.h"

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "devtools/cdp.h"
#include "support/event_log.h"

namespace vv::bridge {

namespace {

// JSON is a subset of the script grammar, but a script embedded in markup
// ends at "</script"; and older engines end a string at U+2028/U+2029.
void script_safe(std::string& text) {
    text = text::replace_all(text, "\xE2\x80\xA8", "\\u2028");
    text = text::replace_all(text, "\xE2\x80\xA9", "\\u2029");
    text = text::replace_all(text, "</", "<\\/");
    text = text::replace_all(text, "<!--", "\\u003c!--");
}

}  // namespace

Result<std::string> json_for_script(const Json& value) {
    auto text = json::to_compact(value);
    if (!text) return fail(fmt::format("failed to encode bridge answer: {}", text.error().message()));
    script_safe(*text);
    return text;
}

Result<std::string> bridge_resolve_expression(const std::string& request_id, const Json& result) {
    auto id = json_for_script(Json(request_id));
    if (!id) return id;
    auto body = json_for_script(result);
    if (!body) return body;
    return fmt::format("{}({}, {})", devtools::kResolveFunction, *id, *body);
}

std::string bridge_reject_expression(const std::string& request_id, const std::string& message) {
    auto literal = [](const std::string& s) {
        std::string text = Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
        script_safe(text);
        return text;
    };
    return fmt::format("{}({}, {})", devtools::kRejectFunction, literal(request_id), literal(message));
}

std::string result_status(const Json& result) {
    if (!result.is_object()) return {};
    auto it = result.find("status");
    if (it == result.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

async::Task<Status> bridge_reject(std::shared_ptr<devtools::PageChannel> page, std::string request_id,
                                  std::string message) {
    std::string expression = bridge_reject_expression(request_id, message);
    const std::uint64_t message_id = devtools::next_cdp_command_id();
    {
        Json fields = Json::object();
        fields["request_id"] = request_id;
        fields["message_id"] = message_id;
        fields["message"] = message;
        (void)support::log_event("bridge.reject_start", fields);
    }
    auto op = page->evaluate_as(message_id, std::move(expression));
    Status sent = co_await std::move(op);
    Json fields = Json::object();
    fields["request_id"] = request_id;
    fields["message_id"] = message_id;
    if (!sent) {
        fields["error"] = sent.error().message();
        (void)support::log_event("bridge.reject_failed", fields);
        co_return sent;
    }
    (void)support::log_event("bridge.reject_ok", fields);
    co_return Status{};
}

async::Task<Status> bridge_resolve(std::shared_ptr<devtools::PageChannel> page, std::string request_id, Json result) {
    auto expression = bridge_resolve_expression(request_id, result);
    if (!expression) {
        auto op = bridge_reject(std::move(page), std::move(request_id), expression.error().message());
        co_return co_await std::move(op);
    }
    const std::uint64_t message_id = devtools::next_cdp_command_id();
    {
        Json fields = Json::object();
        fields["request_id"] = request_id;
        fields["message_id"] = message_id;
        fields["result_status"] = result_status(result);
        (void)support::log_event("bridge.resolve_start", fields);
    }
    auto op = page->evaluate_as(message_id, std::move(*expression));
    Status sent = co_await std::move(op);
    Json fields = Json::object();
    fields["request_id"] = request_id;
    fields["message_id"] = message_id;
    if (!sent) {
        fields["message"] = sent.error().message();
        (void)support::log_event("bridge.resolve_failed", fields);
        co_return sent;
    }
    (void)support::log_event("bridge.resolve_ok", fields);
    co_return Status{};
}

}  // namespace vv::bridge
