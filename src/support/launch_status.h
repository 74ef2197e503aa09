#pragma once
// The launch status record: a small JSON document recording how the latest
// attempt to start the Codex app went ("running", "running_degraded" or
// "failed"). The launcher writes it, the helper's service status reads it to
// report a failed launch.
//
// It lives in the data directory as latest-status.json, or for a Codex client
// profile as tmp/launch-status.json in the profile's Codex home; it is replaced
// whole on every write, so a reader sees the old or the new document.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::support {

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

// The pretty two-space document with all six keys (absent ones as null), no final newline.
Result<std::string> launch_status_to_text(const LaunchStatus& status);
// Written with write_file_atomically (the folder is created).
Status launch_status_write(const fs::path& path, const LaunchStatus& status);
// none for a missing file and for a document that does not parse as a status;
// an error ("failed to read latest status {}") when the file cannot be read as UTF-8 text.
Result<std::optional<LaunchStatus>> launch_status_read(const fs::path& path);
// The strict reading of the document text.
Result<LaunchStatus> launch_status_parse(std::string_view text);
Error latest_status_read_context(Error error, const fs::path& path);

}  // namespace vv::support
