#pragma once
// The one place that decides which API key goes upstream for a relay profile,
// and the key a profile carries itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "settings/settings.h"

namespace vv::settings {

// The fixed bearer of an aggregate relay (not a credential).
inline constexpr std::string_view kAggregateBearer = "pooled-relay-bearer-dummy";

// The character the page's key masks are made of ("sk-abc••••wxyz"): a value
// holding it is a mask or a copy of one, never a key a relay would take.
inline constexpr std::string_view kKeyMaskChar = "\u2022";

// The trimmed OPENAI_API_KEY of an auth.json text, when it is a non-blank string.
std::optional<std::string> relay_config_auth_api_key(std::string_view auth_text);
// The key the profile carries itself: the aggregate bearer for an aggregate;
// for a mixed or pure API relay the auth text's OPENAI_API_KEY; else the
// selected provider's bearer token in the config text; else apiKey, trimmed.
std::string relay_profile_effective_api_key(const RelayProfile& p);


// The API key for the profile, taking the first source that has one:
//   1. the maker's relay with a chosen custom key (`vandrelCustomApiKeyId`):
//      that custom key, or the error "所选本地 API Key 不存在，请重新选择 API Key";
//      no other source is consulted;
//   2. the key the profile carries itself (auth text, config text, apiKey);
//   3. the key stored under the profile's id in the credential store;
//   4. for the active profile (`activeRelayId`), OPENAI_API_KEY of the Codex
//      home's auth.json (a missing or unreadable file counts as empty);
//   5. the empty text (no key found).
// A key that holds the mask character is never sent: it is the error
// "<profile id> 的 API Key 仍是遮盖值，请在设置中重新填写".
// Errors of the credential store are returned, never taken to mean "no key".
Result<std::string> relay_profile_api_key(const RelayProfile& profile,
                                          const BackendSettings& settings,
                                          const std::filesystem::path& credentials_path,
                                          const std::filesystem::path& auth_json_path);

}  // namespace vv::settings
