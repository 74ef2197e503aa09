#include "settings/client_profiles.h"

#include "support/app_paths.h"

namespace vv::settings {

std::optional<CodexClientProfile> settings_find_client_profile(const BackendSettings& settings,
                                                               std::string_view app_path) {
    for (const auto& profile : settings.codexClientProfiles)
        if (support::app_paths_same_app(profile.appPath, app_path)) return profile;
    return std::nullopt;
}

BackendSettings settings_apply_client_profile_selection(BackendSettings settings, std::string_view app_path) {
    if (auto profile = settings_find_client_profile(settings, app_path))
        settings_set_active_selection(settings, profile->activeSelection);
    return settings;
}

}  // namespace vv::settings
