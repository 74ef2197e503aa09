#include "app/guard.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/guard_port.h"
#include "common/json.h"
#include "platform/loopback.h"
#include "support/app_paths.h"
#include "app/process_checks.h"
#include "support/event_log.h"
#include "support/locks.h"
#include "support/paths.h"

namespace vv::app {


void LauncherGuard::release() {
    lock_.release();
    lock_path_.reset();
    listener_.close();
}

Result<PortLock> port_lock_file_try(const fs::path& folder, const std::string& name) {
    fs::path path = folder / name;
    auto lock = support::lock_file_try(path);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail(Error::os(EWOULDBLOCK).context(kGuardLockHeld));
    return PortLock{std::move(**lock), std::move(path)};
}

Result<platform::TcpListener> loopback_listener_bind(std::uint16_t port) { return platform::TcpListener::bind_ipv4_loopback(port); }

bool loopback_port_listening(std::uint16_t port) {
    return platform::tcp_connect_probe_ipv4(port, std::chrono::milliseconds(200));
}

void launcher_already_running_log(std::uint16_t debug_port, std::uint16_t guard_port) {
    (void)support::log_event("launcher.already_running", Json{{"guard_port", guard_port}, {"debug_port", debug_port}});
}

Result<LauncherGuard> guard_port_lock_and_bind(std::uint16_t guard_port) {
    LauncherGuard guard;
    if (guard_port == 0) {
        // No lock file: the system picks a port, so every launcher gets its own guard.
        auto listener = loopback_listener_bind(0);
        if (!listener) return fail(listener.error());
        guard.listener_ = std::move(*listener);
        return guard;
    }
    auto dir = support::locks_dir();
    if (!dir) return fail(dir.error());
    auto lock = port_lock_file_try(*dir, fmt::format("loopback-port-{}.lock", guard_port));
    if (!lock) return fail(lock.error());
    guard.lock_ = std::move(lock->lock);
    guard.lock_path_ = std::move(lock->path);
    auto listener = loopback_listener_bind(guard_port);
    if (listener) {
        guard.listener_ = std::move(*listener);
    } else if (listener.error().first_os_code() == EADDRINUSE) {
        guard.fallback_ = true;  // some other program has the port: the lock alone guards
    } else {
        guard.release();
        return fail(listener.error());
    }
    return guard;
}

namespace {

GuardOutcome acquire(std::uint16_t debug_port, const std::optional<settings::CodexClientProfile>& profile,
                     bool recovery_allowed) {
    std::uint16_t guard_port = app::launcher_guard_port_for_instance(profile);
    auto guard = guard_port_lock_and_bind(guard_port);
    if (guard) {
        if (guard->fallback()) {
            (void)support::log_event("launcher.guard_fallback",
                                     Json{{"requested_guard_port", guard_port},
                                          {"fallback_lock_path", platform::display(guard->lock_path().value_or(""))}});
        }
        return GuardAcquired{std::move(*guard)};
    }
    auto code = guard.error().first_os_code();
    if (code == EWOULDBLOCK) {
        launcher_already_running_log(debug_port, guard_port);
        return GuardAlreadyRunning{};
    }
    if (code == EADDRINUSE) {
        launcher_already_running_log(debug_port, guard_port);
        if (!profile && recovery_allowed && launcher_stale_recovery_check(debug_port)) {
            own_stale_instances_kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return acquire(debug_port, std::nullopt, false);
        }
        return GuardAlreadyRunning{};
    }
    return GuardFailed{std::move(guard.error()).context(fmt::format("failed to acquire launcher guard port {}", guard_port))};
}

}  // namespace

GuardOutcome launcher_guard_acquire(std::uint16_t debug_port,
                                    const std::optional<settings::CodexClientProfile>& client_profile,
                                    bool recovery_allowed) {
    return acquire(debug_port, client_profile, recovery_allowed);
}

}  // namespace vv::app
