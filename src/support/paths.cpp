#include "support/paths.h"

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

}  // namespace vv::support
