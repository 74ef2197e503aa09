#include "bridge/settings_secrets.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "relay/backups.h"

namespace vv::bridge {

namespace {

// Key names whose string values are credentials.
constexpr std::array<std::string_view, 10> kSecretKeys = {
    "experimental_bearer_token", "bearer_token", "api_key", "apikey",        "token",
    "access_token",              "refresh_token", "id_token", "OPENAI_API_KEY", "authorization"};

bool is_secret_key(std::string_view key) {
    for (auto k : kSecretKeys)
        if (text::iequals_ascii(k, key)) return true;
    return false;
}

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void add_unique(std::vector<std::string>& out, std::string value) {
    if (value.empty()) return;
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

std::string mask_text(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) text = text::replace_all(text, s, relay::relay_config_mask_api_key(s));
    return text;
}

std::string unmask_text(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        std::string mask = relay::relay_config_mask_api_key(s);
        if (mask != s) text = text::replace_all(text, mask, s);
    }
    return text;
}

void walk_auth(const Json& v, std::vector<std::string>& out) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.value().is_string() && is_secret_key(it.key()))
                add_unique(out, it.value().get<std::string>());
            else
                walk_auth(it.value(), out);
        }
    } else if (v.is_array()) {
        for (const auto& e : v) walk_auth(e, out);
    }
}

void mask_auth_value(Json& v) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.value().is_string() && is_secret_key(it.key()))
                it.value() = relay::relay_config_mask_api_key(it.value().get<std::string>());
            else
                mask_auth_value(it.value());
        }
    } else if (v.is_array()) {
        for (auto& e : v) mask_auth_value(e);
    }
}

// The auth text with its secrets masked. Secrets that are written with
// escapes cannot be found verbatim; the text is then written anew.
std::string mask_auth_text(const std::string& text) {
    auto secrets = auth_text_secrets(text);
    if (secrets.empty()) return text;
    bool verbatim = std::all_of(secrets.begin(), secrets.end(),
                                [&](const std::string& s) { return text.find(s) != std::string::npos; });
    if (verbatim) return mask_text(text, secrets);
    Json parsed = json::parse_or_null(text);
    mask_auth_value(parsed);
    return parsed.dump(2, ' ', false, Json::error_handler_t::replace);
}

void mask_member(Json& object, std::string_view key, bool auth) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return;
    const std::string& text = it->get_ref<const std::string&>();
    *it = auth ? mask_auth_text(text) : mask_text(text, config_text_secrets(text));
}

void unmask_member(Json& object, std::string_view key, const std::vector<std::string>& secrets) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || secrets.empty()) return;
    *it = unmask_text(it->get<std::string>(), secrets);
}

const settings::RelayProfile* stored_profile(const settings::BackendSettings& s, const Json& element) {
    if (!element.is_object()) return nullptr;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) return nullptr;
    for (const auto& p : s.relayProfiles)
        if (p.id == id->get_ref<const std::string&>()) return &p;
    return nullptr;
}

}  // namespace

std::vector<std::string> config_text_secrets(std::string_view t) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!is_key_char(t[i]) || (i > 0 && is_key_char(t[i - 1]))) continue;
        std::size_t end = i;
        while (end < t.size() && is_key_char(t[end])) ++end;
        std::string_view key = t.substr(i, end - i);
        std::size_t j = end;
        if (j < t.size() && (t[j] == '"' || t[j] == '\'') && i > 0 && t[i - 1] == t[j]) ++j;  // a quoted key
        i = end - 1;
        if (!is_secret_key(key)) continue;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
        if (j >= t.size() || t[j] != '=') continue;
        ++j;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
        if (j >= t.size() || (t[j] != '"' && t[j] != '\'')) continue;
        char quote = t[j++];
        std::size_t start = j;
        while (j < t.size() && t[j] != quote && t[j] != '\n') {
            if (quote == '"' && t[j] == '\\' && j + 1 < t.size()) ++j;
            ++j;
        }
        if (j >= t.size() || t[j] != quote) continue;
        std::string value(t.substr(start, j - start));
        // "Bearer xyz" in a header: the token is what is secret, the scheme is not.
        if (text::iequals_ascii(key, "authorization") && value.size() > 7 && text::iequals_ascii(value.substr(0, 7), "Bearer "))
            value = value.substr(7);
        add_unique(out, std::string(text::trim(value)));
    }
    return out;
}

std::vector<std::string> auth_text_secrets(std::string_view json_text) {
    std::vector<std::string> out;
    walk_auth(json::parse_or_null(json_text), out);
    return out;
}

void settings_mask_secrets(Json& s) {
    if (!s.is_object()) return;
    if (auto it = s.find("relayApiKey"); it != s.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        *it = relay::relay_config_mask_api_key(it->get<std::string>());
    mask_member(s, "relayCommonConfigContents", false);
    mask_member(s, "relayContextConfigContents", false);
    if (auto it = s.find("relayProfiles"); it != s.end() && it->is_array()) {
        for (Json& p : *it) {
            if (!p.is_object()) continue;
            if (auto key = p.find("apiKey"); key != p.end() && key->is_string() && !key->get_ref<const std::string&>().empty())
                *key = relay::relay_config_mask_api_key(key->get<std::string>());
            mask_member(p, "configContents", false);
            mask_member(p, "authContents", true);
        }
    }
}

Json settings_patch_restore_secrets(Json patch, const settings::BackendSettings& stored) {
    if (!patch.is_object()) return patch;
    if (auto it = patch.find("relayApiKey"); it != patch.end() && it->is_string() && !stored.relayApiKey.empty() &&
                                             it->get_ref<const std::string&>() == relay::relay_config_mask_api_key(stored.relayApiKey))
        *it = stored.relayApiKey;
    unmask_member(patch, "relayCommonConfigContents", config_text_secrets(stored.relayCommonConfigContents));
    unmask_member(patch, "relayContextConfigContents", config_text_secrets(stored.relayContextConfigContents));
    if (auto it = patch.find("relayProfiles"); it != patch.end() && it->is_array()) {
        for (Json& p : *it) {
            const settings::RelayProfile* old = stored_profile(stored, p);
            if (!old) continue;
            unmask_member(p, "configContents", config_text_secrets(old->configContents));
            unmask_member(p, "authContents", auth_text_secrets(old->authContents));
        }
    }
    return patch;
}

}  // namespace vv::bridge
