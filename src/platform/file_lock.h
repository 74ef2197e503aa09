#pragma once
// Exclusive locks on lock files, shared between threads and processes.
//
// The lock belongs to the open file (flock), not to the process: two handles in
// one process exclude each other just like two processes do, and closing some
// other descriptor of the same file releases nothing. The lock file is created
// when missing and never truncated; the lock ends when the handle is released
// or destroyed, or when the holding process ends.
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/error.h"
#include "platform/fs.h"

namespace vv::platform {

class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return fd_ >= 0; }
    void release();

private:
    friend Result<std::optional<FileLock>> file_lock_try(const fs::path&, FileAccess);
    friend Result<FileLock> file_lock_wait(const fs::path&, FileAccess);
    friend Result<std::optional<FileLock>> file_lock_wait_for(const fs::path&, std::chrono::milliseconds, FileAccess);
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Takes the lock without waiting: none when someone else holds it.
Result<std::optional<FileLock>> file_lock_try(const fs::path& path, FileAccess access = FileAccess::Normal);
// Waits until the lock is granted, however long that takes.
Result<FileLock> file_lock_wait(const fs::path& path, FileAccess access = FileAccess::Normal);
// Waits at most `limit`: none when the lock is still held elsewhere then.
Result<std::optional<FileLock>> file_lock_wait_for(const fs::path& path, std::chrono::milliseconds limit,
                                                   FileAccess access = FileAccess::Normal);

}  // namespace vv::platform
