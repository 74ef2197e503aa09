#pragma once
// The bodies of the launcher host's process operations: the Codex app
// directory and the two ports, the settings as the client profile sees them,
// the computer-use patch before a launch, whether the launched Codex is still
// there, waiting until it is gone, ending it, and restarting and stopping the
// supervised background tasks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/task.h"
#include "common/error.h"
#include "launcher/command_line.h"
#include "launcher/launch_outcome.h"
#include "launcher/port_choice.h"
#include "launcher/process_state.h"
#include "settings/store.h"

namespace vv::launcher {

inline constexpr const char* kAppDirNotFound =
    "未找到 Codex 桌面应用安装目录。请先安装并至少启动过一次 Codex/ChatGPT 客户端；若已安装，可在「系统设置 → 版本与更新 → "
    "高级设置」中手动指定安装目录。";
inline constexpr std::chrono::milliseconds kExitRecheckInterval{2000};
inline constexpr int kExitEmptyChecks = 3;
inline constexpr std::uint16_t kDefaultHelperPort = 57321;

Result<fs::path> codex_app_dir_resolve(const LauncherProcessState& state, const std::optional<fs::path>& given,
                                       const settings::BackendSettings& settings);
// With a client profile the configured port as it is; else the test instance's
// port (or the configured one) through launcher_port_choose: one from the
// command line is kept or the start refused, the program's own moves to a
// free port when it is taken (logged).
Result<std::uint16_t> launcher_effective_debug_port(const LauncherProcessState& state, std::uint16_t configured,
                                                    PortOrigin origin);
Result<std::uint16_t> launcher_effective_helper_port(const LauncherProcessState& state, std::uint16_t configured,
                                                     PortOrigin origin);
settings::BackendSettings launcher_resolve_profile(const settings::Store& store, const LauncherProcessState& state);
// Page enhancements apply: not an official selection, and one of the enhancement switches on.
bool launcher_enhancements_active(const settings::BackendSettings& settings);

// The relay configuration applied with the test instance's helper port (57321 without one).
using ApplyRelayConfig = std::function<Task<Status>(settings::BackendSettings, std::uint16_t helper_port)>;

Task<Status> patch_computer_use(std::shared_ptr<LauncherProcessState> state, settings::BackendSettings settings);

// The target processes: the profile's app directory, else the launched app's
// directory, else every Codex desktop process.
std::vector<std::uint32_t> launcher_target_process_ids(const LauncherProcessState& state);

// true: the child runs, or has exited while Codex processes of its directory
// remain; false: it has exited and none remains; none: not learned (another
// holder has the child, none is stored, or the question failed). Never waits.
std::optional<bool> launcher_codex_child_exited_check(LauncherProcessState& state);
Task<std::optional<bool>> launcher_codex_child_check(std::shared_ptr<LauncherProcessState> state);

// Starts a new bridge watchdog with the current hook and stops the one it replaces.
Task<void> launcher_restart_background_task(std::shared_ptr<LauncherProcessState> state, std::uint16_t debug_port,
                                            std::uint16_t helper_port);
// Stops the computer-use guard, the bridge watchdog and the helper server, in that order.
Task<void> launcher_stop_background_task(std::shared_ptr<LauncherProcessState> state);
// Takes the task out of the slot and stops it, holding the slot meanwhile.
Task<void> supervised_task_slot_stop(TaskSlot* slot);

Task<void> report_status(std::string status);

// Returns once the app is gone: the launched child has ended and then three
// checks in a row, `interval` apart, find no target process.
Task<Status> launcher_wait_codex_exit(std::shared_ptr<LauncherProcessState> state, CodexLaunchOutcome launch,
                                      std::chrono::milliseconds interval = kExitRecheckInterval);
// Returns on the third check in a row, `interval` apart, that finds no process in `targets()`.
Task<void> processes_gone_wait(std::function<std::vector<std::uint32_t>()> targets,
                               std::chrono::milliseconds interval = kExitRecheckInterval);
// Ends the launched app; every failure is dropped.
Task<void> launcher_terminate_codex(std::shared_ptr<LauncherProcessState> state, CodexLaunchOutcome launch);

// The macOS quit request for the app: the name is handed to the script as an
// argument (never written into the script text), so no name can change what
// the script does.
CommandList codex_quit_macos(const fs::path& app_path);

}  // namespace vv::launcher
