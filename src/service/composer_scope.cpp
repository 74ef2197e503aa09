#include "service/composer_stats.h"
#include "settings/settings.h"
#include "support/paths.h"

namespace vv::service {

std::string composer_scope_key() {
    settings::BackendSettings s = settings::settings_default();
    if (auto path = support::settings_file_path())
        if (auto loaded = settings::settings_load(*path)) s = std::move(*loaded);
    settings::RelayProfile active = settings::settings_active_relay_profile(s);
    // A JSON array keeps an absent value apart from every present one.
    nlohmann::json key = nlohmann::json::array();
    key.push_back(s.activeRelayId);
    key.push_back(s.vandrelApiKeyId ? nlohmann::json(*s.vandrelApiKeyId) : nlohmann::json(nullptr));
    key.push_back(s.vandrelCustomApiKeyId ? nlohmann::json(*s.vandrelCustomApiKeyId) : nlohmann::json(nullptr));
    key.push_back(active.upstreamBaseUrl);
    return key.dump();
}

}  // namespace vv::service
