#include "bridge/settings_secrets.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.h"
#include "relay/backups.h"
#include "settings/relay_api_key.h"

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

bool holds_mask(std::string_view value) { return value.find(settings::kKeyMaskChar) != std::string_view::npos; }

// A stored secret and the mask the page saw for it.
struct Masked {
    std::string secret;
    std::string mask;
};

// Every secret the stored settings hold, those of `own` (the stored profile
// of the patch element's id) first, so that a mask two keys share goes back
// to the profile's own. The page copies profiles whole, masks included: a
// mask is put back from whichever profile's key it masks. The longer masks
// go first, so that an all-dots mask of a short key never replaces the dots
// inside the mask of a long one.
std::vector<Masked> stored_masks(const settings::BackendSettings& s, const settings::RelayProfile* own) {
    std::vector<std::string> secrets;
    auto add_profile = [&](const settings::RelayProfile& p) {
        for (auto& v : config_text_secrets(p.configContents)) add_unique(secrets, std::move(v));
        for (auto& v : auth_text_secrets(p.authContents)) add_unique(secrets, std::move(v));
        add_unique(secrets, text::trimmed(p.apiKey));
    };
    if (own) add_profile(*own);
    for (const auto& p : s.relayProfiles)
        if (&p != own) add_profile(p);
    add_unique(secrets, text::trimmed(s.relayApiKey));
    for (auto& v : config_text_secrets(s.relayCommonConfigContents)) add_unique(secrets, std::move(v));
    for (auto& v : config_text_secrets(s.relayContextConfigContents)) add_unique(secrets, std::move(v));
    std::vector<Masked> out;
    for (auto& secret : secrets) {
        std::string mask = relay::relay_config_mask_api_key(secret);
        if (mask != secret) out.push_back({std::move(secret), std::move(mask)});
    }
    std::stable_sort(out.begin(), out.end(), [](const Masked& a, const Masked& b) { return a.mask.size() > b.mask.size(); });
    return out;
}

void unmask_member(Json& object, std::string_view key, const std::vector<Masked>& masks) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return;
    std::string text = it->get<std::string>();
    if (!holds_mask(text)) return;
    for (const auto& m : masks) text = text::replace_all(text, m.mask, m.secret);
    *it = std::move(text);
}

// The keys a member still holds that are masks: none may be stored, since a
// mask written as a key is what Codex and the helper would send the relay.
bool member_keeps_mask(const Json& object, std::string_view key, bool auth) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    const std::string& text = it->get_ref<const std::string&>();
    if (!holds_mask(text)) return false;
    if (key == "apiKey" || key == "relayApiKey") return true;
    auto secrets = auth ? auth_text_secrets(text) : config_text_secrets(text);
    return std::any_of(secrets.begin(), secrets.end(), [](const std::string& v) { return holds_mask(v); });
}

Error kept_mask_refusal(std::string_view owner) { return Error(fmt::format("设置未保存：{} 的 Key 仍是遮盖值", owner)); }

const settings::RelayProfile* stored_profile(const settings::BackendSettings& s, const Json& element) {
    if (!element.is_object()) return nullptr;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) return nullptr;
    for (const auto& p : s.relayProfiles)
        if (p.id == id->get_ref<const std::string&>()) return &p;
    return nullptr;
}

// The name a refusal gives a patch's profile: its id, else its name.
std::string profile_label(const Json& element) {
    for (const char* key : {"id", "name"}) {
        auto it = element.find(key);
        if (it != element.end() && it->is_string() && !text::is_blank(it->get_ref<const std::string&>()))
            return it->get<std::string>();
    }
    return "relayProfiles";
}

Status restore_profile(Json& p, const settings::BackendSettings& stored) {
    if (!p.is_object()) return {};
    const std::vector<Masked> masks = stored_masks(stored, stored_profile(stored, p));
    unmask_member(p, "apiKey", masks);
    unmask_member(p, "configContents", masks);
    unmask_member(p, "authContents", masks);
    if (member_keeps_mask(p, "apiKey", false) || member_keeps_mask(p, "configContents", false) ||
        member_keeps_mask(p, "authContents", true))
        return fail(kept_mask_refusal(profile_label(p)));
    return {};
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

Result<Json> settings_patch_restore_secrets(Json patch, const settings::BackendSettings& stored) {
    if (!patch.is_object()) return patch;
    const std::vector<Masked> masks = stored_masks(stored, nullptr);
    for (std::string_view key : {"relayApiKey", "relayCommonConfigContents", "relayContextConfigContents"}) {
        unmask_member(patch, key, masks);
        if (member_keeps_mask(patch, key, false)) return fail(kept_mask_refusal(key));
    }
    if (auto it = patch.find("relayProfiles"); it != patch.end() && it->is_array())
        for (Json& p : *it)
            if (auto st = restore_profile(p, stored); !st) return std::unexpected(std::move(st.error()));
    return patch;
}

}  // namespace vv::bridge
