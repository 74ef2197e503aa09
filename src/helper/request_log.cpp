#include "helper/request_log.h"

#include "common/json_reader.h"
#include "common/text.h"
#include "support/event_log.h"

namespace vv::helper {

std::string text_truncate_with_marker(std::string_view text, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        text::decode_utf8(text, i);
        if (++chars > max) return std::string(text.substr(0, start)) + kTruncationMarker;
    }
    return std::string(text);
}

std::string text_truncate_chars(std::string_view bytes) {
    auto decoded = text::lossy_utf8(bytes);
    return text_truncate_with_marker(text::trim(decoded), 1000);
}

Json helper_request_context(std::string_view body) {
    // Depth 1 is a member of the top-level object: the conversation's key is
    // refused, and no array or object inside its value is built, so the value
    // is parsed (the body must still be JSON) but kept nowhere.
    bool in_conversation = false;
    auto skip_conversation = [&in_conversation](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        if (event == Event::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            in_conversation = key == "input" || key == "messages";
            return !in_conversation;
        }
        return !(in_conversation && (event == Event::object_start || event == Event::array_start));
    };
    Json doc = Json::parse(body.begin(), body.end(), skip_conversation, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return nullptr;
    return doc;
}

Json helper_request_summary(std::string_view body) { return helper_request_summary_from(helper_request_context(body)); }

Json helper_request_summary_from(const Json& context) {
    const std::string* value = json::string_member(context, "model");
    if (!value) return nullptr;
    auto model = text::trim(*value);
    if (model.empty()) return nullptr;
    Json summary = Json::object();
    summary["model"] = text_truncate_with_marker(model, 120);
    return summary;
}

void json_object_merge(Json& target, const Json& source) {
    if (!target.is_object() || !source.is_object()) return;
    for (auto& [k, v] : source.items()) target[k] = v;
}

Json helper_request_log(const Json& summary, const std::optional<UsageCounts>& usage) {
    if (!usage) return summary.is_null() ? Json::object() : summary;
    Json fields = usage_token_fields(*usage);
    json_object_merge(fields, summary);
    return fields;
}

std::string json_error_message(const Json& error) {
    if (!error.is_object()) return {};
    auto e = error.find("error");
    if (e == error.end() || !e->is_object()) return {};
    auto m = e->find("message");
    if (m == e->end() || !m->is_string()) return {};
    return text::trimmed(m->get_ref<const std::string&>());
}

std::string helper_sanitize_renderer_event(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp = text::decode_utf8(in, i);
        bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                    cp == '.' || cp == '_';
        out.push_back(keep ? static_cast<char>(cp) : '_');
    }
    return out.empty() ? "event" : out;
}

void helper_outcome_log(std::string_view event, std::string_view method, std::string_view path,
                        std::string_view status, const std::optional<std::string>& remote_addr, const Json& extra,
                        std::source_location where) {
    Json fields = Json::object();
    fields["method"] = std::string(method);
    fields["path"] = std::string(path);
    fields["status"] = std::string(status);
    fields["remote_addr"] = remote_addr ? Json(*remote_addr) : Json(nullptr);
    json_object_merge(fields, extra);
    (void)support::log_event(event, fields, where);
}

}  // namespace vv::helper
