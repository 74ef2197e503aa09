#include "helper/request_log.h"

#include "common/json_reader.h"
#include "common/json_scan.h"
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
    // One scan checks the whole body and finds its top-level members; only
    // the small ones are parsed into values. The conversation is nearly all
    // of a large body and the helper never reads it: it is checked by the
    // scan and kept nowhere.
    auto members = json::scan_object_members(body);
    if (!members) return nullptr;
    Json context = Json::object();
    for (const json::MemberSpan& m : *members) {
        // A key without escapes is its text between the quotes.
        Json key = m.key.find('\\') == std::string_view::npos ? Json(m.key.substr(1, m.key.size() - 2))
                                                              : Json::parse(m.key, nullptr, false);
        if (!key.is_string()) return nullptr;  // only for a text that is not UTF-8
        const std::string& name = key.get_ref<const std::string&>();
        if (name == "input" || name == "messages") continue;
        Json value = Json::parse(m.value, nullptr, false);
        if (value.is_discarded()) return nullptr;
        // A repeated key keeps its first place and its last value, as a parse does.
        context[name] = std::move(value);
    }
    return context;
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
