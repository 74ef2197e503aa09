#pragma once
// File-system calls. Everything that touches the operating system's files goes
// through here so that the rest of the code stays portable and testable.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::platform {

namespace fs = std::filesystem;

enum class FileAccess { Normal, UserOnly };

// Creates the folder and every missing ancestor; an existing folder is fine.
Status create_directories(const fs::path& dir);
// Creates a new file (it must not exist), writes every byte, flushes it to disk
// and closes it. UserOnly files get mode 0600 regardless of the umask.
Status write_new_file_durable(const fs::path& path, std::string_view bytes, FileAccess access);
// Renames `from` over `to` in one step and flushes the folder entry.
Status replace_file(const fs::path& from, const fs::path& to);
// Appends the bytes with one write on a file opened for appending (created when missing).
Status append_file(const fs::path& path, std::string_view bytes);
Result<std::string> read_file(const fs::path& path);
// Size of a regular file, or the failure of the metadata query.
Result<std::uint64_t> file_size(const fs::path& path);
Status remove_file(const fs::path& path);
Status rename_path(const fs::path& from, const fs::path& to);
bool exists(const fs::path& p);
bool is_directory(const fs::path& p);
bool is_regular_file(const fs::path& p);
// The process id of this process.
std::uint32_t process_id();
// A short random hex text for unique file names.
std::string random_suffix();
// The display form of a path (invalid UTF-8 replaced).
std::string display(const fs::path& p);

}  // namespace vv::platform
