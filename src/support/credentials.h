#pragma once
// Lookups in the encrypted credential store and the stash of an official Codex
// login, the launcher's only write to it. Every lookup decrypts the file anew
// and wipes what it decrypted before it returns, so no secret but the one
// asked for outlives the call, and what the manager program writes is seen at
// the next call; the stash reads it afresh too.
// A missing store is never an error: lookups give none, the stash creates it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "support/credentials_payload.h"
#include "support/credentials_store.h"

namespace vv::support {

// The vendor service's built-in address; desktop sessions are stored under its origin.
inline constexpr std::string_view kDefaultServiceBaseUrl = "https://console.vandrel.ai";

// The session key of the vendor service's desktop access token: "vandrel:"
// and the service's default origin, whatever console address is configured.
std::string credentials_desktop_session_key();

// `sessions[key]` as stored (an empty value comes back empty).
Result<std::optional<std::string>> credentials_session_token(const std::filesystem::path& store,
                                                              std::string_view key);
// `apiKeys[profile_id]` (the id as given) trimmed; blank is none.
Result<std::optional<std::string>> credentials_profile_api_key(const std::filesystem::path& store,
                                                                std::string_view profile_id);
// The `apiKey` of `customApiKeys[trimmed id]` as stored, when it is not blank.
Result<std::optional<std::string>> credentials_custom_api_key(const std::filesystem::path& store,
                                                               std::string_view custom_key_id);

// Stores the auth.json text of an official login under the trimmed account key
// (with the trimmed label, none when blank), removes the account's removal
// mark and rewrites the store in the current format. One process-wide lock
// serialises stashes from the read to the write.
Status credentials_stash_official_auth(const std::filesystem::path& store, std::string_view account_key,
                                       std::optional<std::string_view> label, std::string_view auth_contents);

}  // namespace vv::support
