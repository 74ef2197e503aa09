#pragma once
// Relay profile configuration services: the key a profile carries, the upstream
// address the helper forwards it to, whether Codex goes through the helper,
// the clean-up of configuration texts and the normalisation of a profile.
//
// Configuration texts are Codex config.toml fragments. Where a text is split
// into tables, the boundaries come from a TOML-aware scan (strings, multi-line
// strings and multi-line arrays are skipped), not from matching lines, so a
// multi-line string holding a line such as "[x]" stays whole. The scan is
// tolerant: it also finds the tables of a text that repeats a table or a key,
// which is exactly what the clean-up removes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "settings/settings.h"
#include "toml/document.h"

namespace vv::relay {

using settings::RelayProfile;

// The default port of the launcher's loopback helper server.
inline constexpr std::uint16_t kDefaultHelperPort = 57321;
// The fixed bearer of an aggregate relay (not a credential).
inline constexpr std::string_view kAggregateBearer = "pooled-relay-bearer-dummy";
// The top-level key that carries the upstream URL of a Chat Completions relay.
inline constexpr std::string_view kChatBaseUrlKey = "vandrel_vivaze_chat_base_url";
// The bearer of a dormant provider table (not a credential).
inline constexpr std::string_view kDormantBearer = "idle-bearer-placeholder";

// ---- lines of a configuration text ------------------------------------------------

struct ConfigLine {
    std::string_view text;  // without its line end ("\r\n" or "\n")
    // The line begins outside any string or multi-line value.
    bool structural = false;
    // A table or array-of-tables header line.
    bool header = false;
    // For a header: its text from "[" to the closing bracket, without a
    // trailing comment. For a key line: the key text before the first "=",
    // trimmed. Empty otherwise.
    std::string_view name;
};

// Splits at "\n" (a "\r" before it belongs to the line end); a last line
// without "\n" counts when it is not empty.
std::vector<ConfigLine> relay_config_scan_lines(std::string_view text);

// The trimmed text followed by one "\n", or the empty text when blank.
std::string relay_config_text_with_newline(std::string_view text);
// Drops the repeated top-level keys and repeated tables of a text (the first
// occurrence stays); a dropped key takes the continuation lines of its value
// with it.
std::string relay_config_normalize_config_text(std::string_view text);
// Drops the top-level lines that set `key`.
std::string relay_config_remove_top_level_key(std::string_view text, std::string_view key);
// The raw text after "=" of the first top-level line setting `key`.
std::optional<std::string> relay_config_top_level_value(std::string_view text, std::string_view key);

// ---- reading configuration texts (TOML) ---------------------------------------------

// Leading U+FEFF characters removed.
std::string_view relay_config_strip_boms(std::string_view text);
// The trimmed top-level model_provider string of a text, when not blank; none
// for a text that does not parse.
std::optional<std::string> relay_config_text_model_provider(std::string_view text);
// model_providers.<model_provider>.experimental_bearer_token, trimmed; found
// in standard and inline tables alike, so that what the system writes it can
// read back.
std::optional<std::string> relay_config_bearer_token(std::string_view text);
// The trimmed base_url of the selected provider's table, else of the first
// provider table that has one.
std::optional<std::string> relay_config_provider_base_url(std::string_view text);
// The provider id a relay configuration is rendered under: its trimmed
// model_provider, or "custom" when that is missing or names a provider built
// into Codex or a legacy id of the launcher.
std::string relay_config_provider_id(const toml::Document& doc);
// True when the text parses and names a provider in a non-blank model_provider.
bool relay_config_names_model_provider(std::string_view text);

// ---- auth.json texts ---------------------------------------------------------------------

// The trimmed OPENAI_API_KEY of an auth.json text, when it is a non-blank string.
std::optional<std::string> relay_config_auth_api_key(std::string_view auth_text);
// At least one of access_token, id_token, refresh_token is a non-blank string.
bool relay_config_has_login_token(const nlohmann::ordered_json& tokens);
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

std::string relay_profile_effective_api_key(const RelayProfile& p);
std::string relay_profile_chat_base_url(const RelayProfile& p);
bool relay_profile_routes_via_chat_base_url(const RelayProfile& p);
// The model the profile's configuration names at top level, else its model field.
std::string relay_profile_model(const RelayProfile& p);
// `model` first (when not blank), then the list's entries without repeats, joined by "\n".
std::string relay_config_merge_model_list(std::string_view model, std::string_view list);
// Brings a profile into the shape the rest of the system expects (the maker's
// relay gets its fixed setup, official-only profiles lose relay settings,
// window suffixes move from modelList to modelWindows, ...). On an error the
// profile keeps the changes made before it.
Status relay_config_normalize_profile(RelayProfile& p);

}  // namespace vv::relay
