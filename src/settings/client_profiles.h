#pragma once
// The Codex client profiles of the settings: the one tied to a Codex app, and
// the settings as that app's profile selects.
#include <optional>
#include <string_view>

#include "settings/settings.h"

namespace vv::settings {

// The first of the settings' codexClientProfiles whose appPath is the same app.
std::optional<CodexClientProfile> settings_find_client_profile(const BackendSettings& settings,
                                                               std::string_view app_path);
// The settings with the matching profile's selection made the active one
// (whatever its kind, an unset one included); unchanged without a match.
BackendSettings settings_apply_client_profile_selection(BackendSettings settings, std::string_view app_path);

}  // namespace vv::settings
