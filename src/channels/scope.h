#pragma once
// The texts that say which account, key, relay and Codex home an answer of
// the vendor gateway belongs to. An answer is kept and served only for the
// scope it was fetched in; a change of any part makes it foreign.
#include <filesystem>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace vv::channels {

// The catalogue scope: service base address, `activeRelayId`, the active relay
// profile's `upstreamBaseUrl`, the online key id ("None" or "Some(12)"; "None"
// whenever a custom key is chosen), the custom key id ("None" or
// `Some("id")`), the SHA-256 of the access token (lower-case hex) and the
// Codex home, joined by ":".
std::string channel_catalog_scope(const settings::BackendSettings& settings, std::string_view service_base_url,
                                  std::string_view access_token, const std::filesystem::path& codex_home);

// The text as a double-quoted literal: backslash before `"` and `\`, control
// characters as \n, \r, \t, \0 or \u{hex}.
std::string quoted_literal(std::string_view text);

// SHA-256 (lower-case hex) of "{id}:{upstreamBaseUrl}:{trimmed apiKey}", then
// ":" and the kind ("monitor-channel-v1", "composer-session-v1"). The
// profile's `apiKey` is the resolved key.
std::string channel_picker_scope_key(const settings::RelayProfile& profile, std::string_view kind);

}  // namespace vv::channels
