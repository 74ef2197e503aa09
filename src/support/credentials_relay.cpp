#include "support/credentials_relay.h"

#include "common/text.h"
#include "platform/fs.h"
#include "relay/relay_config.h"
#include "support/credentials.h"

namespace vv::support {

Result<std::string> relay_profile_api_key(const settings::RelayProfile& profile,
                                          const settings::BackendSettings& settings,
                                          const std::filesystem::path& credentials_path,
                                          const std::filesystem::path& auth_json_path) {
    if (settings::is_vandrel_relay_profile(profile) && settings.vandrelCustomApiKeyId) {
        auto key = credentials_custom_api_key(credentials_path, *settings.vandrelCustomApiKeyId);
        if (!key) return fail(key.error());
        if (!*key) return fail("所选本地 API Key 不存在，请重新选择 API Key");
        return **key;
    }
    std::string own = relay::relay_profile_effective_api_key(profile);
    if (!text::is_blank(own)) return own;
    auto stored = credentials_profile_api_key(credentials_path, profile.id);
    if (!stored) return fail(stored.error());
    if (*stored) return **stored;
    if (profile.id == settings.activeRelayId) {
        auto auth = platform::read_file(auth_json_path);
        if (!auth || !text::is_valid_utf8(*auth)) return std::string();
        return relay::relay_config_auth_api_key(*auth).value_or(std::string());
    }
    return std::string();
}

}  // namespace vv::support
