#pragma once
// One lock for every edit of a Codex home's data. The thread store (delete,
// undo, move) and provider sync (the whole-home sync, the session repair, the
// model-suffix clean-up) change the same rollout files and databases, each
// under a journal of its own in a folder of its own. A rollout rewrite looks
// for a change of the file before it puts its copy in place, but two rewrites
// of one file can pass that look one after the other, and the later copy then
// drops the earlier one's change; a file that a delete removed comes back
// when a rewrite that read it before puts its copy in place. So every edit of
// a home takes this lock before its journal, shared between threads and
// processes, and holds it to its end.
#include <chrono>
#include <filesystem>

#include "common/error.h"
#include "platform/file_lock.h"

namespace vv::threads {

namespace fs = std::filesystem;

// How long an edit waits for another edit of the home to end.
inline constexpr std::chrono::milliseconds kHomeEditLockWait{30000};

// The answer of an edit of a home this process may not write.
inline constexpr const char* kHomeReadOnly = "Codex 数据目录只读，无法修改本地数据";

// "<home>/backups_state/edits.lock".
fs::path home_edit_lock_path(const fs::path& codex_home);

// Takes the home's edit lock, waiting at most kHomeEditLockWait; "另一个本地数据编辑正在进行，请稍后重试"
// when another edit still holds it then; kHomeReadOnly (with the home) when
// the home cannot be written.
Result<platform::FileLock> lock_home_edits(const fs::path& codex_home);

}  // namespace vv::threads
