#pragma once
// The settings as the Codex client profile served by this launcher run sees
// them: settings.json loaded (defaults when it cannot be), with the profile's
// own selection made the active one, in memory only.
#include <optional>

#include "settings/store.h"

namespace vv::launcher {

// The client profile paths are the profile chosen with --app-path: its app
// path, Codex home, user data path and the selection it carries. Never fails.
settings::BackendSettings settings_resolve_client_profile(const settings::Store& store,
                                                          const std::optional<settings::CodexClientProfile>& paths);

}  // namespace vv::launcher
