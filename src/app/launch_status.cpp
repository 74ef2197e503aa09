#include "app/launch_status.h"

#include <chrono>

#include "app/host.h"
#include "support/atomic_write.h"

namespace vv::app {

LaunchStatus launch_status_new(std::string status, std::string message, std::uint16_t debug_port,
                               std::uint16_t helper_port, std::string codex_app) {
    using namespace std::chrono;
    auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return LaunchStatus{std::move(status), std::move(message), now > 0 ? static_cast<std::uint64_t>(now) : 0,
                        debug_port, helper_port, std::move(codex_app)};
}

nlohmann::ordered_json launch_status_to_json(const LaunchStatus& s) {
    return {{"status", s.status},         {"message", s.message},         {"started_at_ms", s.started_at_ms},
            {"debug_port", s.debug_port}, {"helper_port", s.helper_port}, {"codex_app", s.codex_app}};
}

Status launch_status_write(const std::filesystem::path& path, const LaunchStatus& s) {
    if (path.empty()) return fail("no launch status path");
    return support::write_file_atomically(path, launch_status_to_json(s).dump(2), platform::FileAccess::Normal);
}

async::Task<Error> launcher_launch_failed_status(std::shared_ptr<LauncherHost> host, std::filesystem::path path,
                                                 Error error, std::uint16_t debug_port, std::uint16_t helper_port) {
    (void)launch_status_write(path, launch_status_new("failed", error.message(), debug_port, helper_port, ""));
    co_await host->update_status("failed");
    co_return error;
}

}  // namespace vv::app
