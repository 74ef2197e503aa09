#pragma once
// The folder Codex keeps its files in. A test instance wins; the client
// profiles of the settings come after CODEX_HOME. Nothing is cached: every call
// reads the environment, the instance description and the settings again.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "settings/settings.h"

namespace vv::settings {

// The folder Codex keeps its files in: the test instance's; else CODEX_HOME
// when it names an existing folder; else the Codex home of the client profile
// whose app is the Codex app in use; else ".codex" in the profile folder.
Result<fs::path> codex_home_dir();
// The app path that ties a client profile to the Codex app in use.
std::optional<std::string> codex_home_profile_app_path(const BackendSettings& settings);

}  // namespace vv::settings
