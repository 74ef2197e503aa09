#include "app/launch_status.h"

#include <chrono>

#include "app/host.h"
#include "launcher/launch_status.h"

namespace vv::app {

async::Task<Error> launcher_launch_failed_status(std::shared_ptr<LauncherHost> host, std::filesystem::path path,
                                                 Error error, std::uint16_t debug_port, std::uint16_t helper_port) {
    (void)launcher::launch_status_write(path,
                                        launcher::launch_status_new("failed", error.message(), debug_port, helper_port, ""));
    co_await host->update_status("failed");
    co_return error;
}

}  // namespace vv::app
