#pragma once
// Official ChatGPT logins in auth.json: the account key under which a login is
// kept in the credential store before a relay replaces it, and the readers of
// login tokens that the backups share. Token claims are decoded without
// verifying the signature: they only name a storage key and a label, and are
// never used to decide access.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vv::relay {

struct OfficialAccountIdentity {
    std::string accountKey;
    std::optional<std::string> label;
};

// The claims (payload) of a JSON Web Token, or none.
std::optional<Json> relay_config_jwt_claims(std::string_view token);
// The account's e-mail address or name from id_token, then access_token.
std::optional<std::string> relay_config_token_account_label(const Json& tokens);
std::optional<OfficialAccountIdentity> relay_config_official_account_key(std::string_view auth_text);
// Stores the login under its account key; none when no key can be derived.
Result<std::optional<std::string>> relay_config_stash_official_auth(const std::filesystem::path& store,
                                                                    std::string_view auth_text);

}  // namespace vv::relay
