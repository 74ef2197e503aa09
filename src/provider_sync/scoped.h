#pragma once
// The scoped session repair: chosen sessions (or today's) follow the target
// provider in their rollout files and their threads rows, after a backup.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/time.h"
#include "provider_sync/common.h"
#include "support/edit_journal.h"

namespace vv::provider_sync {

// `seam` is told of every durable point of the edit (tests end the process there).
ProviderSyncReport run_session_repair_for_ids(const fs::path& codex_home, const std::string& target,
                                              const std::vector<std::string>& ids, support::StepSeam seam = {});
ProviderSyncReport run_session_repair(const fs::path& codex_home, const std::optional<std::string>& explicit_target,
                                      const std::set<std::string>& ids, support::StepSeam seam = {});
Result<ProviderSyncReport> repair_sessions(const fs::path& codex_home, const std::string& target,
                                           const std::set<std::string>& ids, support::StepSeam seam = {});
// The sessions touched since local midnight, sorted; "无法确定本地日期" when
// a clock change skipped this date's midnight.
Result<std::vector<std::string>> repair_sessions_by_date(const fs::path& codex_home);

// Local midnight of the date of `now` in Unix milliseconds (the earlier one
// when it occurs twice); none when it does not exist.
std::optional<std::int64_t> local_midnight_ms(timefmt::SystemTime now);

std::set<std::string> session_ids_trimmed_set(const std::vector<std::string>& ids);

}  // namespace vv::provider_sync
