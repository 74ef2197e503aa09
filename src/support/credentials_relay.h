#pragma once
// The one place that decides which API key goes upstream for a relay profile.
#include <filesystem>
#include <string>

#include "common/error.h"
#include "settings/settings.h"

namespace vv::support {

// The API key for the profile, taking the first source that has one:
//   1. the maker's relay with a chosen custom key (`vandrelCustomApiKeyId`):
//      that custom key, or the error "所选本地 API Key 不存在，请重新选择 API Key";
//      no other source is consulted;
//   2. the key the profile carries itself (auth text, config text, apiKey);
//   3. the key stored under the profile's id in the credential store;
//   4. for the active profile (`activeRelayId`), OPENAI_API_KEY of the Codex
//      home's auth.json (a missing or unreadable file counts as empty);
//   5. the empty text (no key found).
// Errors of the credential store are returned, never taken to mean "no key".
Result<std::string> relay_profile_api_key(const settings::RelayProfile& profile,
                                          const settings::BackendSettings& settings,
                                          const std::filesystem::path& credentials_path,
                                          const std::filesystem::path& auth_json_path);

}  // namespace vv::support
