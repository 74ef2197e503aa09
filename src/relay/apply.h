#pragma once
// Applying the user's effective selection to the Codex home before Codex
// starts: the official login, a relay profile with its own auth.json, or a
// relay profile that leaves auth.json alone. This decides which writer runs;
// it writes nothing itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "relay/neighbours.h"
#include "settings/codex_home_dir.h"
#include "settings/settings.h"

namespace vv::relay {

// The settings' two common configuration texts, trimmed, blank ones left
// out, joined by one blank line and cleaned of repeated keys and tables.
std::string relay_config_common_text(const settings::BackendSettings& settings);

// Applies the effective selection with the catalogue and the guard of
// `neighbours`. The Codex home is the client profile's when the launcher runs
// for one, else codex_home_dir() at the moment of the call.
Status launcher_apply_selection(const ConfigNeighbours& neighbours,
                                const std::optional<settings::CodexClientProfile>& client_profile,
                                const settings::BackendSettings& settings, std::uint16_t helper_port);

}  // namespace vv::relay
