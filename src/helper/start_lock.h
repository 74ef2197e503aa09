#pragma once
// The per-port start lock: one exclusive, non-blocking lock on
// "gateway-start-{port}.lock" in the data directory's locks folder keeps two
// starters of the helper on one port from binding at the same time.
#include <cstdint>

#include "common/error.h"

namespace vv::helper {

class StartLock {
public:
    StartLock() = default;
    explicit StartLock(int fd) : fd_(fd) {}
    StartLock(StartLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    StartLock& operator=(StartLock&& o) noexcept;
    ~StartLock();

private:
    int fd_ = -1;
};

inline constexpr const char* kStartLockHeld = "loopback port guard lock is already held";

// Takes the lock without waiting. When another holder has it the error's OS
// code is EWOULDBLOCK and its message kStartLockHeld.
Result<StartLock> gateway_start_lock_acquire(std::uint16_t port);

// Marks a socket so that programs started by this process do not inherit it.
Status make_non_inheritable(int fd);

}  // namespace vv::helper
