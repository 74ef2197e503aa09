#pragma once
// Processes as the owners of locks and open files: whether a process exists,
// when it started (so that a reused process id is not taken for the old
// owner), and which files other processes hold open for writing (so that a
// file another program is appending to is not replaced under it).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace vv::platform {

// True when a process with this id exists (also one of another user); false for 0.
bool process_exists(std::uint32_t pid);
// The process's start time in whole seconds since the Unix epoch; none when
// it does not exist or the system does not tell.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// A file's identity (device and inode), independent of its name.
using FileId = std::pair<std::uint64_t, std::uint64_t>;
std::optional<FileId> file_id(const std::filesystem::path& p);
// The files that processes other than this one hold open for writing, as far
// as this user may see them.
std::set<FileId> files_open_for_writing_by_others();
// The same, for the given files only: a descriptor is looked at further only
// when its link names one of them, so the look costs one readlink per
// descriptor of the machine (a machine holds thousands).
std::set<FileId> files_open_for_writing_by_others(const std::vector<std::filesystem::path>& among);

}  // namespace vv::platform
