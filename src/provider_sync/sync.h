#pragma once
// The whole-home provider sync: every thread of a Codex home follows the
// target provider (rollout session_meta lines, the threads tables, the
// workspace paths of the global state), after a backup of what it changes.
#include <filesystem>
#include <optional>
#include <string>

#include "provider_sync/common.h"

namespace vv::provider_sync {

ProviderSyncReport run_provider_sync(const std::optional<fs::path>& codex_home,
                                     const std::optional<std::string>& explicit_target);
Result<ProviderSyncReport> sync_providers(const fs::path& codex_home, const std::string& target);
Status prune_provider_sync_backups(const fs::path& codex_home);

inline constexpr const char* kProviderSyncManagedBy = "VerorirOveruz provider sync";

}  // namespace vv::provider_sync
