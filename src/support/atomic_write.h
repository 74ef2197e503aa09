#pragma once
// Every file the system owns is written whole: the content goes to a temporary
// file with a unique name beside the target, is flushed, and then replaces the
// target in one rename. A reader sees the old or the new content, never a mix,
// and two writers of one target never share a temporary file.
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "platform/fs.h"

namespace vv::support {

using platform::FileAccess;

// Files holding keys or tokens pass FileAccess::UserOnly (mode 0600); every
// file inside the data directory gets it whatever the caller passes, and its
// missing folders are made by data_folder_create (mode 0700).
Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             FileAccess access = FileAccess::Normal);

// The same for a file that must not exist yet: the content is complete and on
// disk before the name appears, and a file that appeared at the target
// meanwhile is never replaced (the write then fails with EEXIST).
Status write_new_file_atomically(const std::filesystem::path& target, std::string_view content,
                                 FileAccess access = FileAccess::Normal);

// The temporary name for one write: "<name>.<random>.tmp" in the target's folder.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

}  // namespace vv::support
