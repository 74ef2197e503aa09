#pragma once
// The launch status: a small JSON document recording how the latest attempt to
// start the Codex app went ("running", "running_degraded" or "failed"), read by
// the helper's service status to report a failed launch.
//
// It lives in the data directory as latest-status.json, or for a Codex client
// profile as tmp/launch-status.json in the profile's Codex home; it is replaced
// whole on every write, so a reader sees the old or the new document.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "settings/settings.h"

namespace vv::launcher {

namespace fs = std::filesystem;

inline constexpr const char* kLatestStatusFileName = "latest-status.json";
inline constexpr const char* kProfileStatusFileName = "launch-status.json";

struct LaunchStatus {
    std::string status;
    std::string message;
    std::uint64_t started_at_ms = 0;
    std::optional<std::uint16_t> debug_port;
    std::optional<std::uint16_t> helper_port;
    std::optional<std::string> codex_app;
    friend bool operator==(const LaunchStatus&, const LaunchStatus&) = default;
};

// Now, both ports present, the app path as text (invalid sequences replaced).
LaunchStatus launch_status_new(std::string status, std::string message, std::uint16_t debug_port,
                               std::uint16_t helper_port, const fs::path& codex_app);
// The pretty two-space document with all six keys (absent ones as null), no final newline.
Result<std::string> launch_status_to_text(const LaunchStatus& status);
// Written with write_file_atomically (the folder is created).
Status launch_status_write(const fs::path& path, const LaunchStatus& status);
// none for a missing file and for a document that does not parse as a status;
// an error ("failed to read latest status {}") when the file cannot be read as UTF-8 text.
Result<std::optional<LaunchStatus>> launch_status_read(const fs::path& path);
// The strict reading of the document text.
Result<LaunchStatus> launch_status_parse(std::string_view text);

// tmp/launch-status.json under the directory (a client profile's Codex home).
fs::path launch_status_path_for_dir(const fs::path& dir);
// With a profile its Codex home's file, else latest-status.json in the data directory.
Result<fs::path> launch_status_path(const std::optional<settings::CodexClientProfile>& profile);
Error latest_status_read_context(Error error, const fs::path& path);

}  // namespace vv::launcher
