#pragma once
// Starting the Codex app with its DevTools port, or taking over a running copy
// of it: the body of the launcher host's launch_codex.
//
// It decides the options of the command (inspector port, host-resolver rules,
// no DevTools arguments for the official login), stops a Codex of the same
// directory that a launcher started earlier but whose DevTools port no longer
// answers, starts the app in the executable, `open` or packaged form, records
// the child in the state and runs the inspector start-up work.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "async/task.h"
#include "common/error.h"
#include "launcher/launch_outcome.h"
#include "launcher/process_state.h"
#include "settings/settings.h"

namespace vv::launcher {

// The choices made once per launch, before anything is started.
struct LaunchDecisions {
    bool official = false;
    bool gateway_relay = false;
    std::optional<std::uint16_t> inspector_port;  // chosen (possibly 0) or not asked for
    bool host_resolver_rules = false;
};

// The preferred inspector port: the DevTools port plus 100, or 65535 from 65436 on.
std::uint16_t launcher_inspector_port_preferred(std::uint16_t debug_port);
LaunchDecisions codex_launch_decisions(const LauncherProcessState& state, std::uint16_t debug_port,
                                       const settings::BackendSettings& settings);

Task<Result<CodexLaunchOutcome>> codex_launch_or_takeover(std::shared_ptr<LauncherProcessState> state,
                                                          fs::path app_dir, std::uint16_t debug_port,
                                                          settings::BackendSettings settings);

// Waits until the process is gone (no time limit: the app lives as long as the user keeps it).
Status windows_process_wait(std::uint32_t pid);
// Ends the process; fails when it cannot be found or signalled.
Status windows_process_terminate(std::uint32_t pid);

}  // namespace vv::launcher
