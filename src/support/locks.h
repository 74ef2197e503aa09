#pragma once
// Lock files and lock directories.
//
// Lock files hold an exclusive flock (see platform/file_lock.h): the guard
// port and the helper start take theirs in the data directory's "locks" folder
// without waiting; the fault queue waits for its own beside the queue file.
//
// A lock directory is a folder whose creation is the mutual exclusion (it fails
// when the folder exists) holding "owner.json" with the id of the taking
// process and the time it was taken: {"pid":1234,"startedAt":1700000000}.
// Deciding when a left-over directory is stale belongs to its users.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "platform/file_lock.h"

namespace vv::support {

namespace fs = std::filesystem;

using platform::FileLock;

inline constexpr const char* kLocksDirName = "locks";
inline constexpr const char* kLockOwnerFileName = "owner.json";

// The data directory's "locks" folder, and a lock file in it.
Result<fs::path> locks_dir();
Result<fs::path> lock_file_path(std::string_view file_name);

// Takes the lock on `path` (its folder is created when missing) without
// waiting: none when another handle or process holds it.
Result<std::optional<FileLock>> lock_file_try(const fs::path& path);
// Waits for the lock as long as it takes.
Result<FileLock> lock_file_wait(const fs::path& path);
// Waits at most `limit`: none when it is still held elsewhere then.
Result<std::optional<FileLock>> lock_file_wait_for(const fs::path& path, std::chrono::milliseconds limit);

// The advisory lock for a read-change-write of a shared file: "<name>.lock"
// beside it, which the manager program takes for its own rewrites too, so a
// change it makes between our read and our write is never lost. Waits at
// most kRewriteLockWait; fails (naming the file) when the lock stays held.
inline constexpr std::chrono::milliseconds kRewriteLockWait{5000};
fs::path rewrite_lock_path(const fs::path& file);
Result<FileLock> lock_for_rewrite(const fs::path& file);

struct LockDirOwner {
    std::uint32_t pid = 0;
    std::uint64_t startedAt = 0;  // Unix time in whole seconds
};

// The compact owner.json text.
std::string lock_dir_owner_json(const LockDirOwner& owner);
// Creates the lock directory (missing parent folders first), then writes
// owner.json with this process and the current time. Fails with the creation
// error (EEXIST) when the directory exists already; when owner.json cannot be
// written the directory stays without an owner and the error is returned.
Status lock_dir_create(const fs::path& dir);
// The owner named by owner.json: none when the file is missing, unreadable,
// not JSON, or its "pid" is not a non-negative integer (the low 32 bits are
// the process id; "startedAt" is 0 when absent or unusable).
std::optional<LockDirOwner> lock_dir_read_owner(const fs::path& dir);
// Removes the lock directory with its content; errors are ignored.
void lock_dir_release(const fs::path& dir);

}  // namespace vv::support
