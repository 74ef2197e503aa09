#pragma once
// The failed-launch report of the run.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "common/error.h"

namespace vv::app {

class LauncherHost;

// The status document itself (launch_status_new, launch_status_write) is the
// Codex launcher's: launcher/launch_status.h.

// Writes the status "failed" with the error's outermost message and an empty
// Codex app (a write error is dropped), tells the host, gives the error back.
async::Task<Error> launcher_launch_failed_status(std::shared_ptr<LauncherHost> host, std::filesystem::path path,
                                                 Error error, std::uint16_t debug_port, std::uint16_t helper_port);

}  // namespace vv::app
