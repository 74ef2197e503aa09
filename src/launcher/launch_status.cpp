#include "launcher/launch_status.h"

#include <fmt/format.h>

#include "common/time.h"
#include "platform/fs.h"
#include "support/codex_home.h"
#include "support/paths.h"

namespace vv::launcher {

LaunchStatus launch_status_new(std::string status, std::string message, std::uint16_t debug_port,
                               std::uint16_t helper_port, const fs::path& codex_app) {
    LaunchStatus s;
    s.status = std::move(status);
    s.message = std::move(message);
    s.started_at_ms = timefmt::now_unix_ms();
    s.debug_port = debug_port;
    s.helper_port = helper_port;
    s.codex_app = platform::display(codex_app);
    return s;
}

fs::path launch_status_path_for_dir(const fs::path& dir) { return dir / "tmp" / kProfileStatusFileName; }

Result<fs::path> launch_status_path(const std::optional<settings::CodexClientProfile>& profile) {
    if (profile) {
        // The home's "tmp" is made here, the user's alone as the home is,
        // before the first write of the file; a folder that cannot be made
        // is said by that write.
        (void)support::codex_home_tmp_create(profile->codexHome);
        return launch_status_path_for_dir(profile->codexHome);
    }
    auto data = support::app_data_dir();
    if (!data) return fail(data.error());
    return *data / kLatestStatusFileName;
}

std::string launch_status_failure_message(const Error& error) {
    return fmt::format("Codex 启动失败：{}", error.chain_text("："));
}

}  // namespace vv::launcher
