#pragma once
// Lock files: each holds an exclusive flock (see platform/file_lock.h). The
// guard port and the helper start take theirs in the data directory's "locks"
// folder without waiting; a read-change-write of a shared file waits, a
// bounded time, for the lock beside it.
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/error.h"
#include "platform/file_lock.h"

namespace vv::support {

namespace fs = std::filesystem;

using platform::FileLock;

inline constexpr const char* kLocksDirName = "locks";

// The data directory's "locks" folder.
Result<fs::path> locks_dir();

// Takes the lock on `path` (its folder is created when missing) without
// waiting: none when another handle or process holds it.
Result<std::optional<FileLock>> lock_file_try(const fs::path& path);
// Waits at most `limit`: none when it is still held elsewhere then.
Result<std::optional<FileLock>> lock_file_wait_for(const fs::path& path, std::chrono::milliseconds limit);

// The advisory lock for a read-change-write of a shared file: "<name>.lock"
// beside it, which the manager program takes for its own rewrites too, so a
// change it makes between our read and our write is never lost. Waits at
// most kRewriteLockWait; fails (naming the file) when the lock stays held.
inline constexpr std::chrono::milliseconds kRewriteLockWait{5000};
fs::path rewrite_lock_path(const fs::path& file);
Result<FileLock> lock_for_rewrite(const fs::path& file);

}  // namespace vv::support
