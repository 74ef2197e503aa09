#include "channels/context.h"

#include "common/text.h"
#include "settings/client_profiles.h"
#include "settings/relay_api_key.h"
#include "support/paths.h"

namespace vv::channels {

Result<settings::BackendSettings> channel_picker_client_profile_settings(
    const settings::Store& store, const std::filesystem::path& settings_path,
    const std::optional<std::string>& target) {
    auto loaded = store.load(settings_path);
    if (!loaded) return std::unexpected(loaded.error());
    if (!target) return loaded;
    auto profile = settings::settings_find_client_profile(*loaded, *target);
    if (!profile) return refuse(kProfileMissing);
    settings::settings_set_active_selection(*loaded, profile->activeSelection);
    return loaded;
}

Result<settings::RelayProfile> channel_picker_require_vandrel_profile(const settings::BackendSettings& s,
                                                                      const std::filesystem::path& codex_home) {
    settings::RelayProfile profile = settings::settings_active_relay_profile(s);
    if (!settings::is_vandrel_relay_profile(profile)) return fail(kNotVandrel);
    auto store = support::credentials_file_path();
    if (!store) return std::unexpected(store.error());
    auto key = settings::relay_profile_api_key(profile, s, *store, codex_home / "auth.json");
    if (!key) return std::unexpected(key.error());
    if (text::is_blank(*key)) return refuse(kKeyUnavailable);
    profile.apiKey = std::move(*key);
    return profile;
}

}  // namespace vv::channels
