#pragma once
// The single-instance guard of full mode and the loopback port helpers.
//
// The guard is an exclusive lock on "loopback-port-{port}.lock" in the data
// directory's "locks" folder plus a listener on 127.0.0.1 at the guard port,
// both held until the launcher ends. Another launcher of the same user and
// guard port then finds the lock held and reports launcher.already_running.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "launcher/process_state.h"
#include "platform/file_lock.h"
#include "platform/loopback.h"
#include "settings/settings.h"

namespace vv::app {

namespace fs = std::filesystem;

// Why a lock file could not be taken: it is held by another handle.
inline constexpr const char* kGuardLockHeld = "loopback port guard lock is already held";

class LauncherGuard {
public:
    LauncherGuard() = default;
    LauncherGuard(LauncherGuard&&) noexcept = default;
    LauncherGuard& operator=(LauncherGuard&& o) noexcept {
        if (this != &o) {
            release();
            lock_ = std::move(o.lock_);
            lock_path_ = std::move(o.lock_path_);
            listener_ = std::move(o.listener_);
            fallback_ = o.fallback_;
        }
        return *this;
    }
    ~LauncherGuard() { release(); }

    // Closes the lock file first, then the listener. Idempotent.
    void release();

    bool holds_lock_for_tests() const { return lock_.held(); }
    bool holds_listener_for_tests() const { return listener_.valid(); }
    bool fallback() const { return fallback_; }
    const std::optional<fs::path>& lock_path() const { return lock_path_; }

private:
    friend Result<LauncherGuard> guard_port_lock_and_bind(std::uint16_t);
    platform::FileLock lock_;
    std::optional<fs::path> lock_path_;
    platform::TcpListener listener_;
    bool fallback_ = false;
};

struct GuardAcquired {
    LauncherGuard guard;
};
struct GuardAlreadyRunning {};
struct GuardFailed {
    Error error;
};
using GuardOutcome = std::variant<GuardAcquired, GuardAlreadyRunning, GuardFailed>;

// The guard port comes from the client profile (launcher_guard_port_for_instance), else the environment.
GuardOutcome launcher_guard_acquire(std::uint16_t debug_port,
                                    const std::optional<settings::CodexClientProfile>& client_profile,
                                    bool recovery_allowed);
Result<LauncherGuard> guard_port_lock_and_bind(std::uint16_t guard_port);

// Takes the lock file `name` in `folder` without waiting. A lock held elsewhere
// is the error kGuardLockHeld with the code EWOULDBLOCK.
struct PortLock {
    platform::FileLock lock;
    fs::path path;
};
Result<PortLock> port_lock_file_try(const fs::path& folder, const std::string& name);
// The helper server's start lock is the helper's own (helper/start_lock.h).

Result<platform::TcpListener> loopback_listener_bind(std::uint16_t port);
// A connection to 127.0.0.1 at the port opens within 200 ms.
bool loopback_port_listening(std::uint16_t port);
// The port when it can be bound now, else one the system chooses, else 0 (0 gives 0).
using launcher::loopback_free_port_near;
void launcher_already_running_log(std::uint16_t debug_port, std::uint16_t guard_port);

}  // namespace vv::app
