#include "helper/start_lock.h"

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs.h"
#include "support/paths.h"

namespace vv::helper {

Result<StartLock> gateway_start_lock_acquire(std::uint16_t port) {
    auto dir = support::app_data_dir();
    if (!dir) return fail(dir.error());
    auto locks = *dir / "locks";
    if (auto made = support::data_folder_create(locks); !made) return fail(made.error());
    auto lock = platform::file_lock_try(locks / fmt::format("gateway-start-{}.lock", port), platform::FileAccess::UserOnly);
    if (!lock) return fail(lock.error());
    // Keep the OS code so callers can tell a held lock from other failures.
    if (!*lock) return fail(Error::os(EWOULDBLOCK).context(kStartLockHeld));
    return StartLock(std::move(**lock));
}

}  // namespace vv::helper
