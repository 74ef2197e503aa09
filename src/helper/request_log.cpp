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

namespace {

// The largest member text the context reads into a value: the settings a
// converted answer echoes (metadata, reasoning, the text format) take
// kilobytes; one far larger is left out (the answer echoes its default), so
// a body of a million metadata members costs no tree of them.
constexpr std::size_t kContextMemberTextLimit = 1u << 20;
// The tools the context names at most (see tools_summary): far above what
// any client offers a model; a body of more costs no more.
constexpr std::size_t kContextToolsLimit = 4096;
// What a Chat relay takes as a tool's name unchanged (^[A-Za-z0-9_-]{1,64}$).
constexpr std::size_t kChatToolNameMax = 64;

bool chat_name_unchanged(std::string_view name) {
    if (name.empty() || name.size() > kChatToolNameMax) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The "type" and "name" of one tool object (the last of each, as a parse
// keeps), and the span of its "tools" (a namespace's); read from the text.
struct ToolFacts {
    std::string type, name;
    std::optional<json::TextSpan> tools;
};
std::optional<ToolFacts> tool_facts(json::TextScanner& s) {
    if (s.peek() != json::TextKind::Object) {
        s.skip();
        return std::nullopt;
    }
    ToolFacts f;
    s.enter_object();
    while (auto key = s.next_key()) {
        const bool type = key->text == "type", name = key->text == "name", tools = key->text == "tools";
        if ((type || name) && s.peek() == json::TextKind::String) {
            auto v = s.string();
            if (v) (type ? f.type : f.name) = std::string(v->text);
        } else if (tools) {
            f.tools = s.skip();
        } else {
            s.skip();
        }
    }
    return f;
}

// What a converted answer needs of the tools to name its calls: the custom
// tools, the tools inside a namespace, and the function tools a Chat relay
// knows by another name, as {"type", "name"} (a namespace with its "tools").
// A function tool whose Chat name is its own needs no entry (a call of a name
// not listed is a function call of that name), so the usual many function
// tools cost nothing; read from the text, no tree of the member is built.
Json tools_summary(std::string_view body, json::TextSpan tools) {
    Json out = Json::array();
    const std::string_view text = tools.of(body);
    json::TextScanner s(text);
    if (!s.enter_array()) return out;
    std::size_t kept = 0;
    auto entry = [](std::string type, std::string name) { return Json{{"type", std::move(type)}, {"name", std::move(name)}}; };
    while (kept < kContextToolsLimit && s.next_element()) {
        auto f = tool_facts(s);
        if (!f || f->name.empty()) continue;
        if (f->type == "custom" || (f->type == "function" && !chat_name_unchanged(f->name))) {
            out.push_back(entry(std::move(f->type), std::move(f->name)));
            ++kept;
        } else if (f->type == "namespace" && f->tools) {
            Json inner = Json::array();
            json::TextScanner t(f->tools->of(text));
            if (!t.enter_array()) continue;
            while (kept < kContextToolsLimit && t.next_element()) {
                auto g = tool_facts(t);
                if (!g || (g->type != "function" && g->type != "custom")) continue;
                inner.push_back(entry(std::move(g->type), std::move(g->name)));
                ++kept;
            }
            Json ns = entry("namespace", std::move(f->name));
            ns["tools"] = std::move(inner);
            out.push_back(std::move(ns));
        }
    }
    return out;
}

}  // namespace

Json helper_request_context(std::string_view body, const json::ObjectMembers& members) {
    // Only the few members the helper reads are parsed into values, each
    // within a bound: the conversation and everything else were checked by
    // the scan that found the members and are kept nowhere.
    Json context = Json::object();
    for (const json::ObjectMember& m : members.members) {
        const auto read = std::find(std::begin(kRequestContextMembers), std::end(kRequestContextMembers), m.key);
        if (read == std::end(kRequestContextMembers)) continue;
        const std::string name(*read);
        if (name == "tools") {
            context[name] = tools_summary(body, m.value);
            continue;
        }
        if (m.value.end - m.value.begin > kContextMemberTextLimit) {
            // A repeated key keeps its first place and its last value: a last value too large to keep is none.
            context.erase(name);
            continue;
        }
        Json value = Json::parse(m.value.of(body), nullptr, false);
        if (value.is_discarded()) return nullptr;
        // A repeated key keeps its first place and its last value, as a parse does.
        context[name] = std::move(value);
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
