#pragma once
// The whole-home provider sync: every thread of a Codex home follows the
// target provider (rollout session_meta lines, the threads tables, the
// workspace paths of the global state), after a backup of what it changes.
#include <filesystem>
#include <optional>
#include <string>

#include "provider_sync/common.h"
#include "support/edit_journal.h"

namespace vv::provider_sync {

// `seam` is told of every durable point of the edit (tests end the process there).
ProviderSyncReport run_provider_sync(const std::optional<fs::path>& codex_home,
                                     const std::optional<std::string>& explicit_target, support::StepSeam seam = {});
Result<ProviderSyncReport> sync_providers(const fs::path& codex_home, const std::string& target,
                                          support::StepSeam seam = {});
Status prune_provider_sync_backups(const fs::path& codex_home);

inline constexpr const char* kProviderSyncManagedBy = "VerorirOveruz provider sync";

}  // namespace vv::provider_sync
