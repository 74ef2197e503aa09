#pragma once
// The per-user data directory ".veroriroveruz" and the fixed files in it.
// Pure path computations: nothing is created or cached, every call looks the
// known folders up again.
#include <filesystem>

#include "common/error.h"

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

}  // namespace vv::support
