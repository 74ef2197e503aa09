#pragma once
// The launch status file and the failed-launch report of the run.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "common/error.h"

namespace vv::app {

class LauncherHost;

struct LaunchStatus {
    std::string status;  // running, running_degraded, failed
    std::string message;
    std::uint64_t started_at_ms = 0;
    std::uint16_t debug_port = 0;
    std::uint16_t helper_port = 0;
    std::string codex_app;
};

LaunchStatus launch_status_new(std::string status, std::string message, std::uint16_t debug_port,
                               std::uint16_t helper_port, std::string codex_app);
nlohmann::ordered_json launch_status_to_json(const LaunchStatus& s);
Status launch_status_write(const std::filesystem::path& path, const LaunchStatus& s);

// Writes the status "failed" with the error's outermost message and an empty
// Codex app (a write error is dropped), tells the host, gives the error back.
async::Task<Error> launcher_launch_failed_status(std::shared_ptr<LauncherHost> host, std::filesystem::path path,
                                                 Error error, std::uint16_t debug_port, std::uint16_t helper_port);

}  // namespace vv::app
