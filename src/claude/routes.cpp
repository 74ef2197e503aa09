#include "claude/routes.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "claude/claude.h"
#include "claude/connection.h"
#include "claude/json_access.h"
#include "common/crypto.h"
#include "common/text.h"

namespace vv::claude {

using detail::is_text;

namespace {

// Fixed once: changing it would give every Claude session a new upstream session.
constexpr std::string_view kUpstreamSessionLabel = "vandrel-vivaze/claude-upstream-session/v1";
static_assert(kUpstreamSessionLabel.size() == 41);

constexpr std::string_view kLongContextBeta = "context-1m-2025-08-07";

bool name_acceptable(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 512) return false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = text::decode_utf8(s, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || text::is_unicode_whitespace(cp)) return false;
    }
    return true;
}

std::uint64_t positive_integer(const Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto v = it->get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

std::uint64_t item_window(const Json& item) {
    if (auto w = positive_integer(item, "context_window")) return w;
    if (auto w = positive_integer(item, "max_input_tokens")) return w;
    auto lc = item.find("long_context");
    auto beta = item.find("long_context_beta");
    if (lc != item.end() && lc->is_boolean() && lc->get<bool>() && beta != item.end() && beta->is_string() &&
        beta->get_ref<const std::string&>() == kLongContextBeta)
        return kClaudeLongContextWindow;
    return 0;
}

struct CacheEntry {
    fs::path manager_dir;
    std::string scope;
    NativeModelRoutes routes;
};

std::shared_mutex g_cache_mutex;
std::vector<CacheEntry> g_cache;

// Component by component: "a//b" and "a/b" name one folder.
bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }


}  // namespace

std::string claude_route_model_id_for_window(std::string_view name, std::uint64_t context_window) {
    std::string id = claude_route_model_id(name);
    if (context_window >= kClaudeLongContextWindow) id += "[1m]";
    return id;
}

std::string_view claude_model_strip_1m(std::string_view id) {
    if (id.size() > 3 && (id.ends_with("[1m]") || id.ends_with("[1M]"))) id.remove_suffix(4);
    return id;
}

NativeModelRoutes claude_config_model_routes(const ClaudeConfig& config) {
    return claude_route_ids(config.models);
}

std::map<std::string, std::uint64_t> claude_model_items(const Json& catalogue) {
    std::map<std::string, std::uint64_t> names;
    if (!catalogue.is_object()) return names;
    auto items = catalogue.find("items");
    if (items == catalogue.end() || !items->is_array()) return names;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        for (const char* key : {"model", "routed_model"})
            if (auto it = item.find(key); it != item.end() && name_acceptable(*it)) names[it->get<std::string>()] = 0;
    }
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto window = item_window(item);
        if (auto it = item.find("routed_model"); it != item.end() && name_acceptable(*it))
            names[it->get<std::string>()] = window;
        auto def = item.find("default");
        if (def != item.end() && def->is_boolean() && def->get<bool>())
            if (auto it = item.find("model"); it != item.end() && name_acceptable(*it))
                names[it->get<std::string>()] = window;
    }
    return names;
}

ReverseRoutes claude_native_routes_invert(const NativeModelRoutes& routes) {
    return claude_route_map_invert(routes);
}

NativeModelRoutes claude_route_cache_read(const ClaudeTargets& targets, std::string_view scope) {
    std::shared_lock lock(g_cache_mutex);
    for (const auto& e : g_cache)
        if (e.scope == scope && same_folder(e.manager_dir, targets.manager_dir)) return e.routes;
    return {};
}

void claude_route_cache_write(const ClaudeTargets& targets, std::string_view scope, const NativeModelRoutes& routes) {
    std::unique_lock lock(g_cache_mutex);
    std::erase_if(g_cache, [&](const CacheEntry& e) { return same_folder(e.manager_dir, targets.manager_dir); });
    g_cache.push_back(CacheEntry{targets.manager_dir, std::string(scope), routes});
}

bool claude_count_tokens_path(std::string_view target) {
    return target.substr(0, target.find('?')) == "/v1/messages/count_tokens";
}

void claude_probe_content_rewrite(std::string_view target, Json& body) {
    if (target != "/v1/messages" || !body.is_object()) return;
    auto model = body.find("model");
    if (model == body.end() || !model->is_string()) return;
    const auto& m = model->get_ref<const std::string&>();
    if (m.size() < 11 || !m.starts_with("claude-vsw-")) return;
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = ".";
    Json probe = Json::object();
    probe["model"] = m;
    probe["max_tokens"] = 1;
    probe["messages"] = Json::array({message});
    if (!json_value_equal(body, probe)) return;
    body["messages"][0]["content"] = "Hello";
}

Result<Json> claude_system_content(const Json* value) {
    if (!value || value->is_null()) return Json::array();
    if (value->is_string()) {
        Json block = Json::object();
        block["type"] = "text";
        block["text"] = *value;
        return Json::array({block});
    }
    if (value->is_array()) {
        for (const auto& b : *value) {
            if (!b.is_object()) return fail("Unsupported system content");
            auto t = b.find("type");
            auto x = b.find("text");
            if (t == b.end() || !is_text(*t, "text") || x == b.end() || !x->is_string())
                return fail("Unsupported system content");
        }
        return *value;
    }
    return fail("Unsupported system content");
}

std::string claude_upstream_session_id(std::string_view session_id, std::string_view relay_model) {
    std::string zero(1, '\0');
    auto d = crypto::sha256({kUpstreamSessionLabel, zero, session_id, zero, relay_model});
    crypto::UuidBytes b{};
    std::copy_n(d.begin(), 16, b.begin());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return crypto::uuid_text(b);
}

Status claude_request_rewrite(const ReverseRoutes& routes, Json& body) {
    if (!body.is_object()) return fail("model required");
    auto model = body.find("model");
    if (model == body.end() || !model->is_string()) return fail("model required");
    auto found = routes.find(std::string(claude_model_strip_1m(model->get_ref<const std::string&>())));
    if (found == routes.end()) return fail("unknown native model route");
    const std::string relay_model = found->second;
    *model = relay_model;

    auto messages = body.find("messages");
    if (messages != body.end() && messages->is_array()) {
        bool any_system = std::any_of(messages->begin(), messages->end(), [](const Json& m) {
            return m.is_object() && m.contains("role") && is_text(m["role"], "system");
        });
        if (any_system) {
            auto top = body.find("system");
            auto system = claude_system_content(top == body.end() ? nullptr : &*top);
            if (!system) return fail(system.error());
            Json kept = Json::array();
            for (auto& m : *messages) {
                if (m.is_object() && m.contains("role") && is_text(m["role"], "system")) {
                    auto c = m.find("content");
                    auto part = claude_system_content(c == m.end() ? nullptr : &*c);
                    if (!part) return fail(part.error());
                    for (auto& b : *part) system->push_back(std::move(b));
                } else {
                    kept.push_back(std::move(m));
                }
            }
            body["system"] = std::move(*system);
            body["messages"] = std::move(kept);
        }
    }

    auto metadata = body.find("metadata");
    if (metadata == body.end() || !metadata->is_object()) return {};
    auto user_id = metadata->find("user_id");
    if (user_id == metadata->end() || !user_id->is_string()) return {};
    Json doc = json::parse_or_null(user_id->get_ref<const std::string&>());
    if (!doc.is_object()) return {};
    auto sid = doc.find("session_id");
    if (sid == doc.end() || !sid->is_string()) return {};
    const auto& sid_text = sid->get_ref<const std::string&>();
    if (!uuid_parse_any(sid_text)) return {};
    *sid = claude_upstream_session_id(sid_text, relay_model);
    *user_id = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    return {};
}

}  // namespace vv::claude
