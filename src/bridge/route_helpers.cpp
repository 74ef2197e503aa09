#include "bridge/route_helpers.h"

#include <fmt/format.h>

#include "bridge/settings_secrets.h"
#include "common/text.h"
#include "support/event_log.h"

namespace vv::bridge {

Json bridge_failure_answer(const Json& payload, const Error& error) {
    Json out = Json::object();
    out["status"] = "failed";
    out["session_id"] = payload_text(payload, "session_id");
    out["message"] = error.message();
    return out;
}

std::string payload_text(const Json& payload, std::string_view key) {
    if (!payload.is_object()) return {};
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

ThreadRef payload_session_and_title(const Json& payload) {
    return ThreadRef{payload_text(payload, "session_id"), payload_text(payload, "title")};
}

std::vector<ThreadRef> payload_session_list(const Json& payload) {
    std::vector<ThreadRef> out;
    if (!payload.is_object()) return out;
    auto it = payload.find("sessions");
    if (it == payload.end() || !it->is_array()) return out;
    for (const Json& e : *it)
        if (e.is_object()) out.push_back(payload_session_and_title(e));
    return out;
}

Result<Json> archived_thread_to_json(Result<std::optional<ThreadRef>> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    Json out = Json::object();
    out["session_id"] = *outcome ? (*outcome)->session_id : std::string();
    out["title"] = *outcome ? (*outcome)->title : std::string();
    return out;
}

Result<Json> settings_page_answer(const settings::BackendSettings& s, const std::string& codex_app_version) {
    bool available = false;
    if (!settings::settings_effective_selection(s).is_official())
        available = settings::is_vandrel_relay_profile(settings::settings_active_relay_profile(s));
    auto serialized = settings::backend_settings_serialize(s);
    if (!serialized) return std::unexpected(std::move(serialized.error()));
    settings_mask_secrets(*serialized);
    (*serialized)["codexAppComposerMonitorAvailable"] = available;
    (*serialized)["codexAppVersion"] = codex_app_version;
    return std::move(*serialized);
}

namespace {

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Control characters (C0, DEL, C1 and the line and paragraph separators)
// become a blank; the text is cut at `limit` bytes on a character boundary.
std::string clean_text(std::string_view s, std::size_t limit) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t cp = text::decode_utf8(s, i);
        bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
        std::string piece = control ? std::string(" ") : std::string(s.substr(start, i - start));
        if (cp == 0xFFFD && i - start == 1) piece = "\xEF\xBF\xBD";
        if (out.size() + piece.size() > limit) {
            out += "…";
            break;
        }
        out += piece;
    }
    return out;
}

Json clean_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return clean_text(v.get_ref<const std::string&>(), kRendererValueLimit);
        case Json::value_t::array:
        case Json::value_t::object:
            return clean_text(v.dump(-1, ' ', false, Json::error_handler_t::replace), kRendererValueLimit);
        default: return v;
    }
}

}  // namespace

std::string renderer_event_name(const Json& payload) {
    std::string name;
    std::string event = payload_text(payload, "event");
    std::size_t i = 0;
    while (i < event.size() && name.size() < kRendererEventNameLimit) {
        char c = event[i];
        if (name_char(c)) {
            name.push_back(c);
            ++i;
        } else {
            (void)text::decode_utf8(event, i);  // one "_" per character, whatever its length
            name.push_back('_');
        }
    }
    return name.empty() ? std::string("event") : name;
}

Json renderer_event_fields(const Json& payload) {
    Json fields = Json::object();
    if (!payload.is_object()) return fields;
    std::size_t n = 0;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        if (n++ == kRendererFieldLimit) {
            fields["truncated_fields"] = payload.size() - kRendererFieldLimit;
            break;
        }
        std::string key = clean_text(it.key(), kRendererEventNameLimit);
        fields[key] = clean_value(it.value());
    }
    return fields;
}

Result<Json> renderer_event_log(Json payload) {
    std::string event = fmt::format("renderer.{}", renderer_event_name(payload));
    Json fields = renderer_event_fields(payload);
    if (auto logged = support::log_event(event, fields); !logged) return std::unexpected(std::move(logged.error()));
    Json out = Json::object();
    out["status"] = "ok";
    out["message"] = "日志已记录";
    return out;
}

}  // namespace vv::bridge
