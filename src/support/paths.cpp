#include "support/paths.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/known_folders.h"

namespace vv::support {

Result<fs::path> app_data_dir() {
    auto folders = platform::known_folders();
    if (!folders) return fail("无法确定用户目录：系统没有提供用户主目录");
    return folders->profile / kDataDirName;
}

namespace {
Result<fs::path> in_data_dir(const char* name) {
    auto dir = app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / name;
}
}  // namespace

Result<fs::path> settings_file_path() { return in_data_dir("settings.json"); }
Result<fs::path> credentials_file_path() { return in_data_dir("credentials.enc"); }
Result<fs::path> event_log_path() { return in_data_dir("vandrel-vivaze.log"); }

Status app_data_dir_prepare() {
    auto dir = app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return data_folder_create(*dir);
}

namespace {
fs::path absolute_normal(const fs::path& p) {
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}
}  // namespace

bool inside_data_dir(const fs::path& p) {
    auto dir = app_data_dir();
    if (!dir) return false;
    auto root = absolute_normal(*dir), path = absolute_normal(p);
    auto r = root.begin(), q = path.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty()) continue;  // the empty last part of a path ending in "/"
        if (q == path.end() || *q != *r) return false;
    }
    return true;
}

Status data_folder_create(const fs::path& dir) {
    if (!inside_data_dir(dir)) {
        if (auto st = platform::create_directories(dir); !st)
            return fail(st.error().context(fmt::format("failed to create directory {}", platform::display(dir))));
        return {};
    }
    if (auto st = platform::create_directories(dir, platform::FileAccess::UserOnly); !st)
        return fail(st.error().context(fmt::format("failed to create directory {}", platform::display(dir))));
    auto data = app_data_dir();
    if (!data) return std::unexpected(data.error());
    if (auto st = platform::restrict_to_user(*data); !st)
        return fail(st.error().context(fmt::format("failed to restrict access to {}", platform::display(*data))));
    return {};
}

platform::FileAccess data_file_access(const fs::path& path) {
    return inside_data_dir(path) ? platform::FileAccess::UserOnly : platform::FileAccess::Normal;
}

}  // namespace vv::support
