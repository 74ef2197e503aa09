#pragma once
// The per-user data directory ".veroriroveruz" and the fixed files in it.
// Pure path computations: nothing is created or cached, every call looks the
// known folders up again.
#include <filesystem>

#include "common/error.h"
#include "platform/fs.h"

namespace vv::support {

namespace fs = std::filesystem;

inline constexpr const char* kDataDirName = ".veroriroveruz";

// The data directory in the user's profile folder. Fails (rather than falling
// back to the working directory) when the profile folder cannot be resolved.
Result<fs::path> app_data_dir();
Result<fs::path> settings_file_path();
Result<fs::path> credentials_file_path();
Result<fs::path> event_log_path();

// Makes sure the data directory exists and only the user can enter it (it
// holds the log with thread titles and client addresses, keys, tokens):
// created with mode 0700, an existing folder's mode tightened to it.
Status app_data_dir_prepare();

// Whether `p` is the data directory or lies inside it (compared by its
// components after making both absolute and normal).
bool inside_data_dir(const fs::path& p);
// The one way the program makes folders of its data directory: `dir` (the
// data directory or a folder inside it) and every missing folder on the way
// are created with mode 0700 whatever the umask, and the data directory's own
// mode is tightened to 0700 (a first writer on a fresh home, an older version
// or another program may have made it wider). A folder outside the data
// directory is created with the usual modes.
Status data_folder_create(const fs::path& dir);
// The access of a file the program writes at `path`: user only inside the
// data directory, the usual modes elsewhere (the Codex home's own files).
platform::FileAccess data_file_access(const fs::path& path);

}  // namespace vv::support
