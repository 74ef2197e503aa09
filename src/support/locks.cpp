#include "support/locks.h"

#include <chrono>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::support {

namespace {

Status ensure_parent(const fs::path& path) {
    auto st = data_folder_create(path.parent_path());
    if (!st) return std::unexpected(st.error().context(fmt::format("failed to create directory {}", platform::display(path.parent_path()))));
    return {};
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

Result<fs::path> locks_dir() {
    auto data = app_data_dir();
    if (!data) return std::unexpected(data.error());
    return *data / kLocksDirName;
}

Result<fs::path> lock_file_path(std::string_view file_name) {
    auto dir = locks_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / std::string(file_name);
}

Result<std::optional<FileLock>> lock_file_try(const fs::path& path) {
    if (auto st = ensure_parent(path); !st) return std::unexpected(st.error());
    return platform::file_lock_try(path, data_file_access(path));
}

Result<FileLock> lock_file_wait(const fs::path& path) {
    if (auto st = ensure_parent(path); !st) return std::unexpected(st.error());
    return platform::file_lock_wait(path, data_file_access(path));
}

Result<std::optional<FileLock>> lock_file_wait_for(const fs::path& path, std::chrono::milliseconds limit) {
    if (auto st = ensure_parent(path); !st) return std::unexpected(st.error());
    return platform::file_lock_wait_for(path, limit, data_file_access(path));
}

std::string lock_dir_owner_json(const LockDirOwner& owner) {
    return fmt::format("{{\"pid\":{},\"startedAt\":{}}}", owner.pid, owner.startedAt);
}

Status lock_dir_create(const fs::path& dir) {
    if (auto st = ensure_parent(dir); !st) return st;
    if (auto st = platform::create_directory_exclusive(dir); !st) return st;
    LockDirOwner owner{platform::process_id(), unix_seconds_now()};
    auto st = platform::write_new_file_durable(dir / kLockOwnerFileName, lock_dir_owner_json(owner),
                                               data_file_access(dir));
    if (!st) {
        log_event("locks.owner_write_failed", Json{{"path", platform::display(dir)}, {"error", st.error().chain_text()}});
        return std::unexpected(st.error().context(fmt::format("failed to write {}", platform::display(dir / kLockOwnerFileName))));
    }
    return {};
}

std::optional<LockDirOwner> lock_dir_read_owner(const fs::path& dir) {
    auto text = platform::read_file(dir / kLockOwnerFileName);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto pid = value->find("pid");
    if (pid == value->end()) return std::nullopt;
    std::uint64_t raw = 0;
    if (pid->is_number_unsigned()) raw = pid->get<std::uint64_t>();
    else if (pid->is_number_integer() && pid->get<std::int64_t>() >= 0) raw = static_cast<std::uint64_t>(pid->get<std::int64_t>());
    else return std::nullopt;
    LockDirOwner owner;
    owner.pid = static_cast<std::uint32_t>(raw & 0xFFFFFFFFu);
    auto started = value->find("startedAt");
    if (started != value->end() && started->is_number_unsigned()) owner.startedAt = started->get<std::uint64_t>();
    return owner;
}

void lock_dir_release(const fs::path& dir) {
    (void)platform::remove_tree(dir);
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
