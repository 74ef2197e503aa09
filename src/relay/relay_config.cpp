#include "relay/relay_config.h"

#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "relay/model_suffix.h"
#include "relay/neighbours.h"
#include "relay/render.h"
#include "support/codex_home.h"

namespace vv::relay {

using settings::RelayMode;
using settings::RelayProtocol;
using Json = nlohmann::ordered_json;

// ---- lines of a configuration text ------------------------------------------------

namespace {

// What is open at the end of a line.
struct ScanState {
    enum class Str { None, Basic, Literal, MlBasic, MlLiteral };
    Str str = Str::None;
    int depth = 0;  // open arrays and inline tables of a value
};

std::size_t quote_run(std::string_view s, std::size_t i, char q) {
    std::size_t n = 0;
    while (i + n < s.size() && s[i + n] == q) ++n;
    return n;
}

// Scans a value (or the rest of one) from `i` to the end of the line.
void scan_value(std::string_view s, std::size_t i, ScanState& st) {
    using Str = ScanState::Str;
    while (i < s.size()) {
        char c = s[i];
        switch (st.str) {
            case Str::MlBasic:
                if (c == '\\') {
                    i += 2;
                } else if (c == '"') {
                    std::size_t run = quote_run(s, i, '"');
                    if (run >= 3) st.str = Str::None;
                    i += run;
                } else {
                    ++i;
                }
                continue;
            case Str::MlLiteral:
                if (c == '\'') {
                    std::size_t run = quote_run(s, i, '\'');
                    if (run >= 3) st.str = Str::None;
                    i += run;
                } else {
                    ++i;
                }
                continue;
            case Str::Basic:
                if (c == '\\') {
                    i += 2;
                } else {
                    if (c == '"') st.str = Str::None;
                    ++i;
                }
                continue;
            case Str::Literal:
                if (c == '\'') st.str = Str::None;
                ++i;
                continue;
            case Str::None: break;
        }
        if (c == '#') break;  // a comment runs to the end of the line
        if (c == '"' || c == '\'') {
            std::size_t run = quote_run(s, i, c);
            if (run >= 3) {
                st.str = c == '"' ? Str::MlBasic : Str::MlLiteral;
                i += 3;
            } else if (run == 2) {
                i += 2;  // an empty string
            } else {
                st.str = c == '"' ? Str::Basic : Str::Literal;
                ++i;
            }
            continue;
        }
        if (c == '[' || c == '{') ++st.depth;
        if ((c == ']' || c == '}') && st.depth > 0) --st.depth;
        ++i;
    }
    // Single-line strings cannot continue on the next line.
    if (st.str == Str::Basic || st.str == Str::Literal) st.str = Str::None;
}

// Skips a quoted key part starting at s[i]; returns the index after it.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
    char q = s[i++];
    while (i < s.size()) {
        if (q == '"' && s[i] == '\\') {
            i += 2;
            continue;
        }
        if (s[i++] == q) break;
    }
    return i;
}

// The end (exclusive) of the header starting at s[i] == '[', or npos.
std::size_t header_end(std::string_view s, std::size_t i) {
    bool array = i + 1 < s.size() && s[i + 1] == '[';
    i += array ? 2 : 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            i = skip_quoted(s, i);
            continue;
        }
        if (c == ']') {
            if (!array) return i + 1;
            if (i + 1 < s.size() && s[i + 1] == ']') return i + 2;
            return std::string_view::npos;
        }
        if (c == '#' || c == '[') return std::string_view::npos;
        ++i;
    }
    return std::string_view::npos;
}

// The position of the "=" that ends a key, outside quoted key parts, or npos.
std::size_t key_end(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            i = skip_quoted(s, i);
            continue;
        }
        if (c == '=') return i;
        if (c == '#') return std::string_view::npos;
        ++i;
    }
    return std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

std::vector<ConfigLine> relay_config_scan_lines(std::string_view text) {
    std::vector<ConfigLine> out;
    ScanState st;
    for (std::string_view line : split_lines(text)) {
        ConfigLine cl;
        cl.text = line;
        cl.structural = st.str == ScanState::Str::None && st.depth == 0;
        if (!cl.structural) {
            scan_value(line, 0, st);
            out.push_back(cl);
            continue;
        }
        std::size_t first = 0;
        while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
        if (first == line.size() || line[first] == '#') {
            out.push_back(cl);
            continue;
        }
        if (line[first] == '[') {
            std::size_t end = header_end(line, first);
            if (end != std::string_view::npos) {
                cl.header = true;
                cl.name = line.substr(first, end - first);
            }
            out.push_back(cl);
            continue;
        }
        std::size_t eq = key_end(line, first);
        if (eq != std::string_view::npos) {
            cl.name = text::trim(line.substr(0, eq));
            scan_value(line, eq + 1, st);
        }
        out.push_back(cl);
    }
    return out;
}

std::string relay_config_text_with_newline(std::string_view text) {
    std::string_view t = text::trim(text);
    if (t.empty()) return {};
    std::string out(t);
    if (out.back() != '\n') out += '\n';
    return out;
}

std::string relay_config_normalize_config_text(std::string_view text) {
    std::set<std::string_view> keys, headers;
    bool top = true, skipping_table = false, dropping_value = false;
    std::vector<std::string_view> kept;
    for (const ConfigLine& line : relay_config_scan_lines(text)) {
        if (line.header) {
            top = false;
            dropping_value = false;
            // Each array-of-tables header adds an element: never a repeat.
            bool array = line.name.starts_with("[[");
            if (!array && headers.count(line.name)) {
                skipping_table = true;
                continue;
            }
            if (!array) headers.insert(line.name);
            skipping_table = false;
            kept.push_back(line.text);
            continue;
        }
        if (skipping_table) continue;
        if (!line.structural) {
            if (!dropping_value) kept.push_back(line.text);
            continue;
        }
        dropping_value = false;
        if (top && !line.name.empty() && line.name.find('.') == std::string_view::npos) {
            if (keys.count(line.name)) {
                dropping_value = true;
                continue;
            }
            keys.insert(line.name);
        }
        kept.push_back(line.text);
    }
    return relay_config_text_with_newline(join_lines(kept));
}

std::string relay_config_remove_top_level_key(std::string_view text, std::string_view key) {
    bool top = true, dropping_value = false;
    std::vector<std::string_view> kept;
    for (const ConfigLine& line : relay_config_scan_lines(text)) {
        if (line.header) top = false;
        if (!top) {
            kept.push_back(line.text);
            continue;
        }
        if (!line.structural) {
            if (!dropping_value) kept.push_back(line.text);
            continue;
        }
        dropping_value = !line.name.empty() && line.name == key;
        if (!dropping_value) kept.push_back(line.text);
    }
    std::string out = join_lines(kept);
    if (!out.empty() && !text.empty() && text.back() == '\n') out += '\n';
    return out;
}

std::optional<std::string> relay_config_top_level_value(std::string_view text, std::string_view key) {
    for (const ConfigLine& line : relay_config_scan_lines(text)) {
        if (line.header) return std::nullopt;
        if (!line.structural || line.name != key) continue;
        std::size_t eq = line.text.find('=', static_cast<std::size_t>(line.name.data() - line.text.data()) +
                                                 line.name.size());
        if (eq == std::string_view::npos) continue;
        return std::string(line.text.substr(eq + 1));
    }
    return std::nullopt;
}

// ---- reading configuration texts (TOML) ---------------------------------------------

std::string_view relay_config_strip_boms(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

namespace {

std::optional<::toml::table> parse_document(std::string_view text) {
    std::string_view rest = relay_config_strip_boms(text);
    if (text::is_blank(rest)) return ::toml::table{};
    try {
        return ::toml::parse(rest);
    } catch (const ::toml::parse_error&) {
        return std::nullopt;
    }
}

std::optional<std::string> trimmed_string(const ::toml::node* n) {
    if (!n) return std::nullopt;
    const auto* s = n->as_string();
    if (!s) return std::nullopt;
    std::string_view t = text::trim(s->get());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> model_provider_of(const ::toml::table& doc) { return trimmed_string(doc.get("model_provider")); }

std::optional<std::string> provider_base_url_of(const ::toml::table& doc) {
    const auto* providers = doc.get_as<::toml::table>("model_providers");
    if (!providers) return std::nullopt;
    if (auto id = model_provider_of(doc)) {
        if (const auto* entry = providers->get_as<::toml::table>(*id))
            if (auto url = trimmed_string(entry->get("base_url"))) return url;
    }
    for (const auto& [key, node] : *providers) {
        if (const auto* entry = node.as_table())
            if (auto url = trimmed_string(entry->get("base_url"))) return url;
    }
    return std::nullopt;
}

// The top-level openai_base_url when present, else base_url, as written when
// it is a non-blank string.
std::optional<std::string> shorthand_base_url(const ::toml::table& doc) {
    const ::toml::node* n = doc.get("openai_base_url");
    if (!n) n = doc.get("base_url");
    if (!n || !n->is_string()) return std::nullopt;
    const std::string& s = n->as_string()->get();
    if (text::is_blank(s)) return std::nullopt;
    return s;
}

}  // namespace

std::optional<std::string> relay_config_text_model_provider(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::nullopt;
    return model_provider_of(*doc);
}

std::optional<std::string> relay_config_bearer_token(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::nullopt;
    auto id = model_provider_of(*doc);
    if (!id) return std::nullopt;
    // as_table() answers for standard and inline tables alike.
    const auto* providers = doc->get_as<::toml::table>("model_providers");
    if (!providers) return std::nullopt;
    const auto* entry = providers->get_as<::toml::table>(*id);
    if (!entry) return std::nullopt;
    return trimmed_string(entry->get("experimental_bearer_token"));
}

std::optional<std::string> relay_config_provider_base_url(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::nullopt;
    return provider_base_url_of(*doc);
}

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

bool relay_config_names_model_provider(std::string_view text) {
    auto doc = parse_document(text);
    return doc && model_provider_of(*doc).has_value();
}

// ---- auth.json texts ---------------------------------------------------------------------

std::optional<std::string> relay_config_auth_api_key(std::string_view auth_text) {
    auto doc = json::parse(auth_text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("OPENAI_API_KEY");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    std::string_view key = text::trim(it->get_ref<const std::string&>());
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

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

std::string relay_profile_effective_api_key(const RelayProfile& p) {
    if (p.relayMode == RelayMode::Aggregate) return std::string(kAggregateBearer);
    if (p.relayMode == RelayMode::MixedApi || p.relayMode == RelayMode::PureApi) {
        if (auto key = relay_config_auth_api_key(p.authContents)) return *key;
    }
    if (auto token = relay_config_bearer_token(p.configContents)) return *token;
    return text::trimmed(p.apiKey);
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
        if (auto v = relay_config_top_level_value(p.configContents, kChatBaseUrlKey)) {
            std::string_view t = text::trim(*v);
            if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
            if (!text::is_blank(t)) return std::string(t);
        }
        if (!base.empty()) return base;
    }
    std::optional<std::string> candidate;
    auto doc = parse_document(p.configContents);
    if (doc) {
        auto id = model_provider_of(*doc);
        bool own_openai = false;
        if (id && *id == "openai") {
            const auto* providers = doc->get_as<::toml::table>("model_providers");
            own_openai = providers && providers->get_as<::toml::table>("openai");
        }
        if (!id || (*id == "openai" && !own_openai)) {
            candidate = shorthand_base_url(*doc);
            if (!candidate) candidate = provider_base_url_of(*doc);
        } else {
            candidate = provider_base_url_of(*doc);
        }
        if (candidate && text::is_blank(*candidate)) candidate.reset();
    }
    if (candidate && (*candidate == helper_own || *candidate == helper_default)) {
        if (chat) return {};
        return upstream.empty() ? base : upstream;
    }
    if (candidate) return *candidate;
    if (!doc) return base;
    if (auto url = shorthand_base_url(*doc)) return *url;
    return base;
}

bool relay_profile_routes_via_chat_base_url(const RelayProfile& p) {
    if (p.directMode) {
        if (!settings::is_vandrel_relay_profile(p)) return false;
        // An unreadable route choice lets the rules below decide.
        if (auto route = relay_api_route_load(); route && *route == "default") return false;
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
    if (auto v = relay_config_top_level_value(p.configContents, "model")) {
        std::string_view t = text::trim(*v);
        if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
        t = text::trim(t);
        if (!t.empty()) return std::string(t);
    }
    return text::trimmed(p.model);
}

namespace {

// Pieces of a model list: split at "\n", "\r" and ",", trimmed, empty ones dropped.
std::vector<std::string_view> model_list_pieces(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == '\n' || list[i] == '\r' || list[i] == ',') {
            std::string_view piece = text::trim(list.substr(start, i - start));
            if (!piece.empty()) out.push_back(piece);
            start = i + 1;
        }
    }
    return out;
}

// modelList entries with a window suffix: the bare ids go back to modelList,
// the windows to modelWindows.
void move_window_suffixes(RelayProfile& p) {
    if (!text::is_blank(p.modelWindows) || p.modelList.find('[') == std::string::npos) return;
    std::vector<std::string> ids;
    Json windows = Json::object();
    for (std::string_view piece : model_list_pieces(p.modelList)) {
        ModelSuffix parsed = model_suffix_parse(piece);
        if (parsed.window) windows[parsed.base] = std::to_string(*parsed.window);
        ids.push_back(std::move(parsed.base));
    }
    std::string joined;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) joined += '\n';
        joined += ids[i];
    }
    p.modelList = std::move(joined);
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
            p.configContents = relay_config_remove_top_level_key(p.configContents, key);
        move_window_suffixes(p);
        return {};
    }

    move_window_suffixes(p);
    if (p.relayMode == RelayMode::Official && !p.officialMixApiKey) {
        if (!text::is_blank(p.baseUrl) || !text::is_blank(p.apiKey) || relay_config_auth_api_key(p.authContents) ||
            relay_config_names_model_provider(p.configContents))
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

}  // namespace vv::relay
