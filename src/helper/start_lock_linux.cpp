#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "helper/start_lock.h"
#include "platform/fs.h"
#include "support/paths.h"

namespace vv::helper {

StartLock& StartLock::operator=(StartLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

StartLock::~StartLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<StartLock> gateway_start_lock_acquire(std::uint16_t port) {
    auto dir = support::app_data_dir();
    if (!dir) return fail(dir.error());
    auto locks = *dir / "locks";
    if (auto made = platform::create_directories(locks); !made) return fail(made.error());
    auto path = locks / fmt::format("gateway-start-{}.lock", port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::last_os().context(fmt::format("failed to open {}", platform::display(path))));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            // Keep the OS code so callers can tell a held lock from other failures.
            auto held = Error::os(EWOULDBLOCK).context(kStartLockHeld);
            return fail(std::move(held));
        }
        return fail(Error::os(code));
    }
    return StartLock(fd);
}

Status make_non_inheritable(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return fail(Error::last_os());
    return {};
}

}  // namespace vv::helper
