#include "threads/home_edit_lock.h"

#include <fmt/format.h>

#include "platform/file_copy.h"
#include "platform/fs.h"

namespace vv::threads {

fs::path home_edit_lock_path(const fs::path& codex_home) { return codex_home / "backups_state" / "edits.lock"; }

Result<platform::FileLock> lock_home_edits(const fs::path& codex_home) {
    const fs::path path = home_edit_lock_path(codex_home);
    // Every edit starts here: a home it may not write gets one clear answer
    // instead of whichever file's write fails first.
    if (platform::is_directory(codex_home) && !platform::directory_writable(codex_home))
        return fail(fmt::format("{}：{}", kHomeReadOnly, platform::display(codex_home)));
    if (auto st = platform::create_directories(path.parent_path(), platform::FileAccess::UserOnly); !st) {
        if (!platform::directory_writable(path.parent_path().parent_path()) ||
            (platform::is_directory(path.parent_path()) && !platform::directory_writable(path.parent_path())))
            return fail(fmt::format("{}：{}", kHomeReadOnly, platform::display(codex_home)));
        return fail(st.error());
    }
    auto lock = platform::file_lock_wait_for(path, kHomeEditLockWait, platform::FileAccess::UserOnly);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail("另一个本地数据编辑正在进行，请稍后重试");
    return std::move(**lock);
}

}  // namespace vv::threads
