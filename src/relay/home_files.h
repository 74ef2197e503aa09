#pragma once
// File access shared by everything that edits a Codex home: reads that tell a
// missing file from a failed read, and the per-home lock that serialises this
// process's writes of one Codex home (each write itself is an atomic replace).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vv::relay {

namespace fs = std::filesystem;

// The file's bytes; none when it does not exist; an error for any other failure.
Result<std::optional<std::string>> read_optional_file(const fs::path& path);
// The same, and the bytes must be UTF-8 ("stream did not contain valid UTF-8").
Result<std::optional<std::string>> read_optional_utf8(const fs::path& path);

// Held while one operation reads, renders and writes the files of a Codex
// home. Re-entrant, so an operation may call another that takes it too.
// Homes are told apart by their absolute, lexically normal path.
std::unique_lock<std::recursive_mutex> lock_codex_home(const fs::path& codex_home);

}  // namespace vv::relay
