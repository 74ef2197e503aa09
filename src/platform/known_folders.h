#pragma once
// The user's known folders. On Linux the profile folder is $HOME (the passwd
// entry when HOME is unset); roaming and local application data follow
// XDG_CONFIG_HOME and XDG_DATA_HOME with their usual defaults.
#include <filesystem>
#include <optional>

namespace vv::platform {

struct KnownFolders {
    std::filesystem::path profile;
    std::filesystem::path roaming_app_data;
    std::filesystem::path local_app_data;
};

// All three, or none when any of them cannot be resolved.
std::optional<KnownFolders> known_folders();

}  // namespace vv::platform
