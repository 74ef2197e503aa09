#include "helper/request_log.h"

#include <algorithm>
#include <iterator>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/text.h"
#include "helper/proxy_port.h"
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

Json helper_request_context(std::string_view body, const json::ObjectMembers& members) {
    // Only the few members the helper reads are parsed into values: the
    // conversation and everything else were checked by the scan that found
    // the members and are kept nowhere.
    Json context = Json::object();
    for (const json::ObjectMember& m : members.members) {
        const auto read = std::find(std::begin(kRequestContextMembers), std::end(kRequestContextMembers), m.key);
        if (read == std::end(kRequestContextMembers)) continue;
        Json value = Json::parse(m.value.of(body), nullptr, false);
        if (value.is_discarded()) return nullptr;
        // A repeated key keeps its first place and its last value, as a parse does.
        context[std::string(*read)] = std::move(value);
    }
    return context;
}

Json helper_request_context(std::string_view body) {
    auto members = json::object_members(body);
    return members ? helper_request_context(body, *members) : Json(nullptr);
}

Json helper_request_summary_for_tests(std::string_view body) { return helper_request_summary_from(helper_request_context(body)); }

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
