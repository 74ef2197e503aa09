#pragma once
// The records shared by the run sequence and the launch coordinator.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/options.h"
#include "launcher/launch_outcome.h"
#include "settings/settings.h"

namespace vv::app {

namespace fs = std::filesystem;
class LauncherHost;

// What a launch or take-over of the Codex app produced.
struct LaunchRecord {
    std::optional<std::uint32_t> pid;  // the started child; none after a take-over
    fs::path app_dir;
    bool taken_over = false;
    // The Codex launcher's own record, which waiting and ending work from.
    std::optional<launcher::CodexLaunchOutcome> launch;
};

// The record of a launch of the app folder: a packaged app's process id is its own.
inline LaunchRecord launch_record_of(const launcher::CodexLaunchOutcome& launch, fs::path app_dir) {
    LaunchRecord r;
    r.app_dir = std::move(app_dir);
    r.launch = launch;
    if (const auto* packaged = std::get_if<launcher::Packaged>(&launch)) r.pid = packaged->process_id;
    return r;
}

// Lent by the run to the coordinator; the run reads it back only after a failure.
struct LaunchContext {
    // read-only for the coordinator
    settings::BackendSettings settings;
    LauncherOptions options;
    std::shared_ptr<LauncherHost> host;
    fs::path app_dir;
    std::uint16_t debug_port = 0;
    fs::path status_path;
    // written by the coordinator
    std::uint16_t helper_port = 0;
    std::string fault_code = "codex_configuration";
    bool helper_started = false;
    std::optional<LaunchRecord> launch_record;
    bool codex_alive = false;
};

struct LaunchOutcome {
    LaunchRecord record;
    std::shared_ptr<LauncherHost> host;
    std::uint16_t helper_port = 0;
    bool helper_started = false;
};

}  // namespace vv::app
