#pragma once
// The per-port start lock: one exclusive, non-blocking lock on
// "gateway-start-{port}.lock" in the data directory's locks folder keeps two
// starters of the helper on one port from binding at the same time.
#include <cstdint>
#include <utility>

#include "common/error.h"
#include "platform/file_lock.h"

namespace vv::helper {

class StartLock {
public:
    StartLock() = default;
    explicit StartLock(platform::FileLock lock) : lock_(std::move(lock)) {}

private:
    platform::FileLock lock_;
};

inline constexpr const char* kStartLockHeld = "loopback port guard lock is already held";

// Takes the lock without waiting. When another holder has it the error's OS
// code is EWOULDBLOCK and its message kStartLockHeld.
Result<StartLock> gateway_start_lock_acquire(std::uint16_t port);

}  // namespace vv::helper
