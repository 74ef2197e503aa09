#pragma once
// The background runtime copy: a content-addressed copy of the launcher
// executable in the data directory's "runtimes" folder, with origin.json
// naming the installed executable it was copied from. Copies are never
// changed or removed; any change of the origin path or bytes gives a new one.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace vv::app {

namespace fs = std::filesystem;

// The path of the copied executable (made on first use).
Result<fs::path> runtime_copy_ensure(const fs::path& data_dir, const fs::path& origin_exe);
// For an executable that is a runtime copy with a usable origin.json: the origin.
std::optional<fs::path> runtime_origin_path(const fs::path& exe);
// Writes the bytes unless the target exists; an existing target must hold
// exactly these bytes. Safe against concurrent writers of the same bytes.
Status runtime_file_write_verified(const fs::path& target, std::string_view bytes);

}  // namespace vv::app
