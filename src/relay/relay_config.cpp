#include "relay/relay_config.h"

#include <set>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "relay/model_lists.h"
#include "relay/model_suffix.h"
#include "relay/render.h"
#include "support/api_route.h"
#include "support/codex_home.h"

namespace vv::relay {

using settings::RelayMode;
using settings::RelayProtocol;

std::string relay_config_provider_id(const vv::toml::Document& doc) {
    static constexpr std::string_view kRefused[] = {"openai",         "ollama",  "lmstudio", "amazon-bedrock",
                                                    "amazon-bedrock-runtime", "VerorirOveruz", "Tarnwick"};
    auto v = doc.get_string({"model_provider"});
    if (!v) return "custom";
    std::string id = text::trimmed(*v);
    if (id.empty()) return "custom";
    for (auto r : kRefused)
        if (r == id) return "custom";
    return id;
}

// ---- auth.json texts ---------------------------------------------------------------------

bool relay_config_has_login_token(const Json& tokens) {
    if (!tokens.is_object()) return false;
    for (const char* name : {"access_token", "id_token", "refresh_token"}) {
        auto it = tokens.find(name);
        if (it != tokens.end() && it->is_string() && !text::is_blank(it->get_ref<const std::string&>())) return true;
    }
    return false;
}

bool relay_config_is_chatgpt_auth(std::string_view auth_text) {
    auto doc = json::parse(auth_text);
    if (!doc || !doc->is_object()) return false;
    auto mode = doc->find("auth_mode");
    if (mode == doc->end() || !mode->is_string() || !text::iequals_ascii(mode->get_ref<const std::string&>(), "chatgpt"))
        return false;
    auto tokens = doc->find("tokens");
    return tokens != doc->end() && relay_config_has_login_token(*tokens);
}

Result<std::string> relay_config_sanitize_auth_json(std::string_view auth_text) {
    if (text::is_blank(auth_text)) return std::string();
    auto doc = json::parse(auth_text);
    if (!doc) return fail(doc.error().context("auth.json JSON 解析失败"));
    if (!doc->is_object()) return fail("auth.json 必须是 JSON 对象");
    // The member that stood last takes the removed member's place.
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = doc->begin(); it != doc->end(); ++it) members.emplace_back(it.key(), &it.value());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first != "OPENAI_API_KEY") continue;
        if (i + 1 != members.size()) members[i] = members.back();
        members.pop_back();
        break;
    }
    Json sanitized = Json::object();
    for (const auto& [key, value] : members) sanitized[key] = *value;
    if (sanitized.empty()) return std::string();
    auto text = json::to_pretty(sanitized);
    if (!text) return std::unexpected(std::move(text.error()));
    return *text + "\n";
}

// ---- profiles ------------------------------------------------------------------------------

std::string relay_helper_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1", port); }

std::uint16_t relay_helper_port() { return support::test_instance_helper_port(kDefaultHelperPort); }

std::string provider_display_name(const RelayProfile& profile) {
    if (auto name = text::trim(profile.name); !name.empty()) return std::string(name);
    if (auto id = text::trim(profile.id); !id.empty()) return std::string(id);
    return "未命名供应商";
}

std::string relay_profile_chat_base_url(const RelayProfile& p) {
    const std::string helper_own = relay_helper_url(relay_helper_port());
    const std::string helper_default = relay_helper_url(kDefaultHelperPort);
    if (p.relayMode == RelayMode::Aggregate) return helper_own;
    const bool chat = p.protocol == RelayProtocol::ChatCompletions;
    const std::string upstream = text::trimmed(p.upstreamBaseUrl);
    const std::string base = text::trimmed(p.baseUrl);
    if (chat) {
        if (!upstream.empty()) return upstream;
        if (auto v = toml::top_level_value(p.configContents, kChatBaseUrlKey)) {
            std::string_view t = text::trim(*v);
            if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
            if (!text::is_blank(t)) return std::string(t);
        }
        if (!base.empty()) return base;
    }
    std::optional<std::string> candidate;
    auto doc = toml::parse_config_text(p.configContents);
    if (doc) {
        auto id = toml::model_provider_of(*doc);
        bool own_openai = false;
        if (id && *id == "openai") {
            const auto* providers = toml::table_entry(*doc, "model_providers");
            own_openai = providers && toml::table_entry(*providers, "openai");
        }
        if (!id || (*id == "openai" && !own_openai)) {
            candidate = toml::shorthand_base_url(*doc);
            if (!candidate) candidate = toml::provider_base_url_of(*doc);
        } else {
            candidate = toml::provider_base_url_of(*doc);
        }
        if (candidate && text::is_blank(*candidate)) candidate.reset();
    }
    if (candidate && (*candidate == helper_own || *candidate == helper_default)) {
        if (chat) return {};
        return upstream.empty() ? base : upstream;
    }
    if (candidate) return *candidate;
    // Without an address in the configuration the profile's own fields give
    // it: the legacy base URL, else the upstream address the user entered. A
    // profile that has only `upstreamBaseUrl` must not end up without an
    // address (Codex would then send its key to its own default endpoint).
    const std::string& own = base.empty() ? upstream : base;
    if (!doc) return own;
    if (auto url = toml::shorthand_base_url(*doc)) return *url;
    return own;
}

std::string relay_profile_codex_base_url(const RelayProfile& p, std::uint16_t helper_port) {
    if (p.relayMode == RelayMode::Aggregate) return relay_helper_url(helper_port);
    const std::string upstream = text::trimmed(relay_profile_chat_base_url(p));
    if (!upstream.empty() && relay_profile_routes_via_chat_base_url(p)) return relay_helper_url(helper_port);
    if (p.protocol == RelayProtocol::ChatCompletions) return relay_helper_url(helper_port);
    return upstream;
}

bool relay_profile_routes_via_chat_base_url(const RelayProfile& p) {
    if (p.directMode) {
        if (!settings::is_vandrel_relay_profile(p)) return false;
        // An unreadable route choice lets the rules below decide.
        if (auto route = support::saved_api_route_id(); route && *route == support::kDefaultApiRouteId) return false;
    }
    if (text::is_blank(relay_profile_chat_base_url(p))) return false;
    if (p.protocol == RelayProtocol::ChatCompletions) return true;
    switch (p.relayMode) {
        case RelayMode::PureApi: return true;
        case RelayMode::MixedApi: return !p.officialMixApiKey;
        case RelayMode::Official:
        case RelayMode::Aggregate: break;
    }
    return false;
}

std::string relay_profile_model(const RelayProfile& p) {
    if (auto v = toml::top_level_value(p.configContents, "model")) {
        std::string_view t = text::trim(*v);
        if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
        t = text::trim(t);
        if (!t.empty()) return std::string(t);
    }
    return text::trimmed(p.model);
}

namespace {

// modelList entries with a window suffix: the bare ids go back to modelList,
// the windows to modelWindows (the model-list rule of relay/model_lists.h).
void move_window_suffixes(RelayProfile& p) {
    if (!text::is_blank(p.modelWindows) || p.modelList.find('[') == std::string::npos) return;
    auto [names, table] = model_list_parse_text(p.modelList);
    p.modelList = std::move(names);
    Json windows = Json::object();
    for (auto& [name, window] : table) windows[name] = std::move(window);
    auto text = json::to_compact(windows);
    p.modelWindows = text ? *text : std::string();
}

}  // namespace

std::string relay_config_merge_model_list(std::string_view model, std::string_view list) {
    std::vector<std::string> out;
    std::string_view m = text::trim(model);
    if (!m.empty()) out.emplace_back(m);
    for (std::string_view piece : model_list_pieces(list)) {
        bool seen = false;
        for (const auto& e : out) seen = seen || e == piece;
        if (!seen) out.emplace_back(piece);
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '\n';
        joined += out[i];
    }
    return joined;
}

Status relay_config_normalize_profile(RelayProfile& p) {
    if (settings::is_vandrel_relay_profile(p)) {
        const std::string url = relay_profile_chat_base_url(p);
        p.model.clear();
        p.testModel.clear();
        p.contextWindow.clear();
        p.autoCompactLimit.clear();
        p.userAgent.clear();
        p.protocol = RelayProtocol::Responses;
        p.officialMixApiKey = false;
        p.relayMode = RelayMode::PureApi;
        // An empty address never replaces the one the user entered.
        if (!url.empty() || text::is_blank(p.baseUrl)) p.baseUrl = url;
        if (!url.empty() || text::is_blank(p.upstreamBaseUrl)) p.upstreamBaseUrl = url;
        for (const char* key : {"model", "model_context_window", "model_auto_compact_token_limit"})
            p.configContents = toml::remove_top_level_key(p.configContents, key);
        move_window_suffixes(p);
        return {};
    }

    move_window_suffixes(p);
    if (p.relayMode == RelayMode::Official && !p.officialMixApiKey) {
        if (!text::is_blank(p.baseUrl) || !text::is_blank(p.apiKey) || relay_config_auth_api_key(p.authContents) ||
            toml::names_model_provider(p.configContents))
            p.configContents.clear();
        if (!text::is_blank(p.modelList)) p.modelList = relay_config_merge_model_list(p.model, p.modelList);
        p.model.clear();
        p.baseUrl.clear();
        p.upstreamBaseUrl.clear();
        p.apiKey.clear();
        if (relay_config_is_chatgpt_auth(p.authContents)) {
            auto sanitized = relay_config_sanitize_auth_json(p.authContents);
            if (!sanitized) return std::unexpected(std::move(sanitized.error()));
            p.authContents = std::move(*sanitized);
        } else {
            p.authContents.clear();
        }
        return {};
    }

    const std::string url = relay_profile_chat_base_url(p);
    const std::string key = relay_profile_effective_api_key(p);
    if (text::is_blank(p.configContents) || p.relayMode == RelayMode::PureApi || p.officialMixApiKey) {
        auto rendered = relay_config_render_profile_config(std::nullopt, p, relay_helper_port());
        if (!rendered) return std::unexpected(std::move(rendered.error()));
        p.configContents = std::move(*rendered);
        if (p.relayMode == RelayMode::PureApi && text::is_blank(p.authContents) && !text::is_blank(key)) {
            Json auth = Json::object();
            auth["OPENAI_API_KEY"] = text::trimmed(key);
            if (auto t = json::to_compact(auth)) p.authContents = *t;
        }
    }
    if (p.relayMode == RelayMode::Official) {
        auto sanitized = relay_config_sanitize_auth_json(p.authContents);
        if (!sanitized) return std::unexpected(std::move(sanitized.error()));
        p.authContents = std::move(*sanitized);
    }
    p.model = relay_profile_model(p);
    p.modelList = relay_config_merge_model_list(p.model, p.modelList);
    // An empty address never replaces the one the user entered.
    if (!url.empty() || text::is_blank(p.upstreamBaseUrl)) p.upstreamBaseUrl = url;
    if (!url.empty() || text::is_blank(p.baseUrl)) p.baseUrl = url;
    p.apiKey = relay_profile_effective_api_key(p);
    return {};
}

Status RelayProfileRules::normalize(RelayProfile& p) const { return relay_config_normalize_profile(p); }

bool RelayProfileRules::routes_via_chat_base_url(const RelayProfile& p) const {
    return relay_profile_routes_via_chat_base_url(p);
}

}  // namespace vv::relay
