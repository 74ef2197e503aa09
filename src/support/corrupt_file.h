#pragma once
// A stored file that is not what its reader expects is never silently
// replaced: it is moved aside for the user to inspect, and the move is logged.
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace vv::support {

// Renames `file` to "<file>.corrupt-<unix ms>" and logs `event` with the file
// and where it went (null when it could not be moved). Answers the new path,
// or why the file could not be moved.
Result<std::filesystem::path> set_corrupt_file_aside(const std::filesystem::path& file, std::string_view event);

}  // namespace vv::support
