#pragma once
// Relay profile configuration services: the key a profile carries, the upstream
// address the helper forwards it to, whether Codex goes through the helper and
// the normalisation of a profile. The configuration texts themselves (Codex
// config.toml fragments) are read and cleaned by toml/config_text.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "settings/profile_rules.h"
#include "settings/relay_api_key.h"
#include "settings/settings.h"
#include "toml/config_text.h"
#include "toml/document.h"

namespace vv::relay {

using settings::RelayProfile;
// The key a profile carries lives with the settings, which need it below the relays.
using settings::kAggregateBearer;
using settings::relay_config_auth_api_key;
using settings::relay_profile_effective_api_key;

// The default port of the launcher's loopback helper server.
inline constexpr std::uint16_t kDefaultHelperPort = 57321;
// The top-level key that carries the upstream URL of a Chat Completions relay.
inline constexpr std::string_view kChatBaseUrlKey = "vandrel_vivaze_chat_base_url";
// The bearer of a dormant provider table (not a credential).
inline constexpr std::string_view kDormantBearer = "idle-bearer-placeholder";

// ---- configuration texts --------------------------------------------------------------

// The provider id a relay configuration is rendered under: its trimmed
// model_provider, or "custom" when that is missing or names a provider built
// into Codex or a legacy id of the launcher.
std::string relay_config_provider_id(const toml::Document& doc);

// ---- auth.json texts ---------------------------------------------------------------------

// At least one of access_token, id_token, refresh_token is a non-blank string.
bool relay_config_has_login_token(const Json& tokens);
// An auth.json text holding an official ChatGPT login.
bool relay_config_is_chatgpt_auth(std::string_view auth_text);
// The auth.json text without OPENAI_API_KEY, two-space indented with a final
// newline; the empty text for a blank text or an object left empty.
Result<std::string> relay_config_sanitize_auth_json(std::string_view auth_text);

// ---- profiles ------------------------------------------------------------------------------

// The local helper address "http://127.0.0.1:{port}/v1".
std::string relay_helper_url(std::uint16_t port);
// The helper port in use (the test instance may name another one).
std::uint16_t relay_helper_port();

// The profile's trimmed name, else its trimmed id, else "未命名供应商".
std::string provider_display_name(const RelayProfile& profile);

std::string relay_profile_chat_base_url(const RelayProfile& p);
bool relay_profile_routes_via_chat_base_url(const RelayProfile& p);
// The base URL Codex is pointed at for the profile: the helper serving on
// `helper_port` for every profile the helper serves (an aggregate, a Chat
// Completions relay, a profile routed through the helper), else the
// profile's upstream address (possibly empty).
std::string relay_profile_codex_base_url(const RelayProfile& p, std::uint16_t helper_port);
// The model the profile's configuration names at top level, else its model field.
std::string relay_profile_model(const RelayProfile& p);
// `model` first (when not blank), then the list's entries without repeats, joined by "\n".
std::string relay_config_merge_model_list(std::string_view model, std::string_view list);
// Brings a profile into the shape the rest of the system expects (the maker's
// relay gets its fixed setup, official-only profiles lose relay settings,
// window suffixes move from modelList to modelWindows, ...). On an error the
// profile keeps the changes made before it.
Status relay_config_normalize_profile(RelayProfile& p);

// The two profile rules above (normalisation, Chat Completions routing), as
// the settings store applies them to the profiles it loads and saves.
class RelayProfileRules final : public settings::ProfileRules {
public:
    Status normalize(RelayProfile& p) const override;
    bool routes_via_chat_base_url(const RelayProfile& p) const override;
};

}  // namespace vv::relay
