#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/file_lock.h"

namespace vv::platform {

namespace {

Result<int> open_lock_file(const fs::path& path, FileAccess access) {
    mode_t mode = access == FileAccess::UserOnly ? 0600 : 0666;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::last_os().context(fmt::format("failed to open lock file {}", display(path))));
    return fd;
}

// 0 when granted, EWOULDBLOCK when held elsewhere, another errno on failure.
int lock_fd(int fd, bool wait) {
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

Error lock_error(int err, const fs::path& path) {
    return Error::os(err).context(fmt::format("failed to lock {}", display(path)));
}

}  // namespace

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

Result<std::optional<FileLock>> file_lock_try(const fs::path& path, FileAccess access) {
    auto fd = open_lock_file(path, access);
    if (!fd) return std::unexpected(fd.error());
    int err = lock_fd(*fd, false);
    if (err == 0) return std::optional<FileLock>(FileLock(*fd));
    ::close(*fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>{};
    return fail(lock_error(err, path));
}

Result<FileLock> file_lock_wait(const fs::path& path, FileAccess access) {
    auto fd = open_lock_file(path, access);
    if (!fd) return std::unexpected(fd.error());
    if (int err = lock_fd(*fd, true); err != 0) {
        ::close(*fd);
        return fail(lock_error(err, path));
    }
    return FileLock(*fd);
}

Result<std::optional<FileLock>> file_lock_wait_for(const fs::path& path, std::chrono::milliseconds limit,
                                                   FileAccess access) {
    auto fd = open_lock_file(path, access);
    if (!fd) return std::unexpected(fd.error());
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds nap{1};
    for (;;) {
        int err = lock_fd(*fd, false);
        if (err == 0) return std::optional<FileLock>(FileLock(*fd));
        if (err != EWOULDBLOCK) {
            ::close(*fd);
            return fail(lock_error(err, path));
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(nap, deadline - now));
        nap = std::min(nap * 2, std::chrono::milliseconds(25));
    }
    ::close(*fd);
    return std::optional<FileLock>{};
}

}  // namespace vv::platform
