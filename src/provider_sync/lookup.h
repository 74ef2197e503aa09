#pragma once
// Read-only views of Codex sessions for inspection and repair: the threads
// rows that carry them in every state database, their rollout files, and the
// provider each rollout's session_meta line names.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "sqlite/sqlite.h"

namespace vv::provider_sync {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kLookupBusy{500};
// How much of a rollout file's head read_session_meta reads; a line the limit cuts is not read.
inline constexpr std::uint64_t kSessionMetaHead = 256 * 1024;

struct ThreadRowInfo {
    std::optional<std::int64_t> updated_at_ms;
    std::vector<fs::path> rollout_paths;
    std::vector<std::string> model_providers;
};

struct SessionMetaInfo {
    std::string id;
    std::string model_provider;
};

Result<std::map<std::string, ThreadRowInfo>> read_thread_rows(const fs::path& codex_home,
                                                              const std::optional<std::set<std::string>>& ids);
std::optional<std::int64_t> column_time_ms(const sqlite::Value& v, bool milliseconds);
// The canonical path when it is a .jsonl file inside the home's session folders.
std::optional<fs::path> rollout_path_canonical_within_sessions(const fs::path& codex_home, const fs::path& p);
Result<std::vector<fs::path>> locate_session_rollouts(const fs::path& codex_home, const std::set<std::string>& ids,
                                                      const std::map<std::string, ThreadRowInfo>& rows);
Result<SessionMetaInfo> read_session_meta(const fs::path& rollout);
std::vector<fs::path> filter_rollouts_by_session(const std::vector<fs::path>& paths, const std::set<std::string>& ids);

}  // namespace vv::provider_sync
