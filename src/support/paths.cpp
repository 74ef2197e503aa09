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
    if (auto st = platform::create_directories(*dir, platform::FileAccess::UserOnly); !st)
        return fail(st.error().context(fmt::format("failed to create directory {}", platform::display(*dir))));
    if (auto st = platform::restrict_to_user(*dir); !st)
        return fail(st.error().context(fmt::format("failed to restrict access to {}", platform::display(*dir))));
    return {};
}

}  // namespace vv::support
