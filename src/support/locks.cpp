#include "support/locks.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "support/paths.h"

namespace vv::support {

namespace {

Status ensure_parent(const fs::path& path) {
    auto st = data_folder_create(path.parent_path());
    if (!st) return std::unexpected(st.error().context(fmt::format("failed to create directory {}", platform::display(path.parent_path()))));
    return {};
}

}  // namespace

Result<fs::path> locks_dir() {
    auto data = app_data_dir();
    if (!data) return std::unexpected(data.error());
    return *data / kLocksDirName;
}

Result<std::optional<FileLock>> lock_file_try(const fs::path& path) {
    if (auto st = ensure_parent(path); !st) return std::unexpected(st.error());
    return platform::file_lock_try(path, data_file_access(path));
}

Result<std::optional<FileLock>> lock_file_wait_for(const fs::path& path, std::chrono::milliseconds limit) {
    if (auto st = ensure_parent(path); !st) return std::unexpected(st.error());
    return platform::file_lock_wait_for(path, limit, data_file_access(path));
}

fs::path rewrite_lock_path(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    return lock;
}

Result<FileLock> lock_for_rewrite(const fs::path& file) {
    const fs::path path = rewrite_lock_path(file);
    auto lock = lock_file_wait_for(path, kRewriteLockWait);
    if (!lock) return fail(lock.error().context(fmt::format("failed to lock {}", platform::display(path))));
    if (!*lock) return fail(fmt::format("timed out waiting for the lock {}", platform::display(path)));
    return std::move(**lock);
}

}  // namespace vv::support
