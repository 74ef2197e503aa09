#include "threads/rollout_file.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/fs.h"

namespace vv::threads {

Result<FileStamp> file_stamp(const fs::path& path) {
    std::error_code ec;
    FileStamp s;
    s.size = fs::file_size(path, ec);
    if (ec) return fail(Error::os(ec).context(fmt::format("failed to read metadata of {}", path.string())));
    s.mtime = fs::last_write_time(path, ec);
    if (ec) return fail(Error::os(ec).context(fmt::format("failed to read metadata of {}", path.string())));
    return s;
}

Result<ReplaceOutcome> replace_file_if_unchanged(const fs::path& path, const FileStamp& expected,
                                                 std::string_view content, std::optional<fs::file_time_type> mtime) {
    std::error_code ec;
    auto perms = fs::status(path, ec).permissions();
    if (ec) return fail(Error::os(ec).context(fmt::format("failed to read metadata of {}", path.string())));
    fs::path temp = path;
    temp += fmt::format(".{}.tmp", platform::random_suffix());
    if (auto st = platform::write_new_file_durable(temp, content, platform::FileAccess::Normal); !st)
        return fail(st.error());
    auto discard = [&] {
        std::error_code ignored;
        fs::remove(temp, ignored);
    };
    fs::permissions(temp, perms, fs::perm_options::replace, ec);
    if (mtime) fs::last_write_time(temp, *mtime, ec);
    // The last look before the rename: anything written since the read wins.
    auto now = file_stamp(path);
    if (!now) {
        discard();
        return fail(now.error());
    }
    if (!(*now == expected)) {
        discard();
        return ReplaceOutcome::Changed;
    }
    if (auto st = platform::replace_file(temp, path); !st) {
        discard();
        return fail(st.error());
    }
    return ReplaceOutcome::Replaced;
}

}  // namespace vv::threads
