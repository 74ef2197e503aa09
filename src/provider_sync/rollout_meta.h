#pragma once
// The session_meta lines of rollout files: a scan that learns what a sync or
// repair needs (session id, folder, user input, whether the provider differs),
// and the rewrite that makes those lines name the target provider without
// losing what the Codex app appends meanwhile.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "threads/rollout_file.h"

namespace vv::provider_sync {

namespace fs = std::filesystem;

struct RolloutMetaRecord {
    fs::path path;
    std::optional<std::string> session_id;
    std::optional<std::string> cwd;
    std::optional<std::int64_t> modified_at_scan_ns;  // the file's modification time when scanned
    bool has_user_event = false;
    bool changed = false;
    // The former session_meta lines are not kept here: the backup reads them
    // from the file (session_meta_lines_of) one file at a time, so a run's
    // memory does not grow with the size of the home's session_meta lines.
};

struct RolloutMetaScan {
    std::vector<RolloutMetaRecord> records;
    std::vector<fs::path> locked_at_scan;
};

struct RolloutRewriteOutcome {
    std::vector<RolloutMetaRecord> rewritten;
    std::vector<fs::path> locked;
    std::vector<fs::path> changed_since_scan;
};

// The provider text of a session_meta payload: model_provider, or "(missing)".
Result<RolloutMetaScan> rewrite_session_meta(const std::vector<fs::path>& paths, const std::string& target);
// Rewrites the changed records' files for the target; checks the account
// before each file; files modified since the scan, or in use, are left alone.
// `rewritten` is told after each file that was written (a durable point of the edit).
Result<RolloutRewriteOutcome> rollout_rewrite_files(const std::vector<RolloutMetaRecord>& records,
                                                    const std::string& target, const fs::path& codex_home,
                                                    const std::string& expected_provider,
                                                    const std::function<void()>& rewritten = {});
// Every session_meta line of a file as it is now, in file order, without line ends.
Result<std::vector<std::string>> session_meta_lines_of(const fs::path& path);
// Puts the former session_meta lines, as the backup holds them, back into the
// files named in `only` (every file of the backup when none), leaving the
// lines appended since as they are. A file that holds none of the rewritten
// lines is not touched; one that does but is being written fails the restore.
Status restore_rewritten_rollouts(const std::optional<std::set<fs::path>>& only, const std::string& target,
                                  const fs::path& backup, const std::optional<std::string>& array_member);
// The files a backup holds session_meta lines of.
Result<std::set<fs::path>> backed_up_rollouts(const fs::path& backup, const std::optional<std::string>& array_member);

std::optional<std::string> normalize_workspace_path(std::string_view text);
// The session_meta line rewritten for the target, or none when it already names it.
std::optional<std::string> session_meta_line_for(std::string_view content, const std::string& target);

// Whether an error means the file is held by another program (access denied, busy).
bool error_is_in_use(const Error& e);
bool error_is_not_found(const Error& e);

}  // namespace vv::provider_sync
