#pragma once
// The launch status as the launcher keeps it: a new record for this launch
// and where its file lies (support/launch_status.h holds the record itself).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "settings/settings.h"
#include "support/launch_status.h"

namespace vv::launcher {

namespace fs = std::filesystem;

// The record, its reading and its writing live below the launcher, where the
// helper that reads it finds them too.
using support::kLatestStatusFileName;
using support::kProfileStatusFileName;
using support::LaunchStatus;
using support::latest_status_read_context;
using support::launch_status_parse;
using support::launch_status_read;
using support::launch_status_to_text;
using support::launch_status_write;

// Now, both ports present, the app path as text (invalid sequences replaced).
LaunchStatus launch_status_new(std::string status, std::string message, std::uint16_t debug_port,
                               std::uint16_t helper_port, const fs::path& codex_app);
// The message of a "failed" status: a Chinese lead, then the error whole,
// outermost first ("Codex 启动失败：failed to bind helper runtime on …：端口 …"),
// so that the manager shows the cause and not only the step that failed.
std::string launch_status_failure_message(const Error& error);
// The status of a launch whose launcher has ended (the app quit, or the
// launcher was asked to end): the "running" of its start no longer holds.
inline constexpr const char* kStatusEnded = "ended";
inline constexpr const char* kStatusEndedMessage = "Codex 启动器已退出";
// tmp/launch-status.json under the directory (a client profile's Codex home).
fs::path launch_status_path_for_dir(const fs::path& dir);
// With a profile its Codex home's file, else latest-status.json in the data directory.
Result<fs::path> launch_status_path(const std::optional<settings::CodexClientProfile>& profile);

}  // namespace vv::launcher
