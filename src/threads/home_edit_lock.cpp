#include "threads/home_edit_lock.h"

#include "platform/fs.h"

namespace vv::threads {

fs::path home_edit_lock_path(const fs::path& codex_home) { return codex_home / "backups_state" / "edits.lock"; }

Result<platform::FileLock> lock_home_edits(const fs::path& codex_home) {
    const fs::path path = home_edit_lock_path(codex_home);
    if (auto st = platform::create_directories(path.parent_path(), platform::FileAccess::UserOnly); !st)
        return fail(st.error());
    auto lock = platform::file_lock_wait_for(path, kHomeEditLockWait, platform::FileAccess::UserOnly);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail("另一个本地数据编辑正在进行，请稍后重试");
    return std::move(**lock);
}

}  // namespace vv::threads
