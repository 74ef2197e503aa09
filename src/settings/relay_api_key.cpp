#include "settings/relay_api_key.h"

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "support/auth_marks.h"
#include "support/credentials.h"
#include "toml/config_text.h"

namespace vv::settings {

std::optional<std::string> relay_config_auth_api_key(std::string_view auth_text) {
    auto doc = json::parse(auth_text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("OPENAI_API_KEY");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    std::string_view key = text::trim(it->get_ref<const std::string&>());
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

std::string relay_profile_effective_api_key(const RelayProfile& p) {
    if (p.relayMode == RelayMode::Aggregate) return std::string(kAggregateBearer);
    if (p.relayMode == RelayMode::MixedApi || p.relayMode == RelayMode::PureApi) {
        if (auto key = relay_config_auth_api_key(p.authContents)) return *key;
    }
    if (auto token = toml::text_bearer_token(p.configContents)) return *token;
    return text::trimmed(p.apiKey);
}

Result<std::string> relay_profile_api_key(const RelayProfile& profile,
                                          const BackendSettings& settings,
                                          const std::filesystem::path& credentials_path,
                                          const std::filesystem::path& auth_json_path) {
    if (is_vandrel_relay_profile(profile) && settings.vandrelCustomApiKeyId) {
        auto key = support::credentials_custom_api_key(credentials_path, *settings.vandrelCustomApiKeyId);
        if (!key) return fail(key.error());
        if (!*key) return refuse("所选本地 API Key 不存在，请重新选择 API Key");
        return **key;
    }
    std::string own = relay_profile_effective_api_key(profile);
    if (own.find(kKeyMaskChar) != std::string::npos)
        return fail(fmt::format("{} 的 API Key 仍是遮盖值，请在设置中重新填写", profile.id));
    if (!text::is_blank(own)) return own;
    auto stored = support::credentials_profile_api_key(credentials_path, profile.id);
    if (!stored) return fail(stored.error());
    if (*stored) return **stored;
    if (profile.id == settings.activeRelayId) {
        auto auth = platform::read_file(auth_json_path);
        if (!auth || !text::is_valid_utf8(*auth)) return std::string();
        // Only an auth.json written for this profile: another one may hold the
        // user's key for another service.
        if (!support::auth_json_written_for(auth_json_path, profile.id, *auth)) return std::string();
        return relay_config_auth_api_key(*auth).value_or(std::string());
    }
    return std::string();
}

}  // namespace vv::settings
