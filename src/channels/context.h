#pragma once
// The settings and the vendor relay profile as a calling Codex client sees
// them, shared by the catalogue load, the picker, the route choice and the
// monitor.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "settings/store.h"

namespace vv::channels {

inline constexpr const char* kNotVandrel = "当前供应商不是 Vandrel";
inline constexpr const char* kKeyUnavailable = "Vandrel API Key 不可用";
inline constexpr const char* kProfileMissing = "目标 Codex 客户端 Profile 不存在，拒绝使用全局选择";

// settings.json loaded through `store`, and with a target app path the
// selection of the client profile of that app made active (in memory only).
Result<settings::BackendSettings> channel_picker_client_profile_settings(
    const settings::Store& store, const std::filesystem::path& settings_path,
    const std::optional<std::string>& target_app_path);

// The active relay profile when it is the vendor's relay, with its resolved
// API key in `apiKey` (credential store, then the Codex home's auth.json).
Result<settings::RelayProfile> channel_picker_require_vandrel_profile(const settings::BackendSettings& settings,
                                                                      const std::filesystem::path& codex_home);

}  // namespace vv::channels
