#pragma once
// Rollout files as files: the size and modification time by which a rewrite
// tells that the Codex app wrote to one meanwhile, and the one listing of a
// home's rollout files, newest first, that the thread store and provider
// sync both read, so two lists of one home come out in one order.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vv::threads {

namespace fs = std::filesystem;

struct FileStamp {
    std::uint64_t size = 0;
    fs::file_time_type mtime{};
    bool operator==(const FileStamp&) const = default;
};

Result<FileStamp> file_stamp(const fs::path& path);

// The names the Codex app gives its rollout files: valid UTF-8, starting with
// "rollout-" and ending with ".jsonl" (both case-sensitive).
bool is_rollout_file_name(std::string_view name);

struct RolloutListing {
    enum class Names {
        Rollout,   // is_rollout_file_name
        AnyJsonl,  // any name whose extension is exactly "jsonl"
    };
    enum class Unlisted {
        Fails,    // a folder that cannot be listed ends the listing with its error
        Skipped,  // ... adds nothing
    };
    Names names = Names::Rollout;
    Unlisted unlisted = Unlisted::Fails;
};

// The files of `root`'s folders "sessions" and "archived_sessions" at any
// depth (linked folders not followed; a linked file listed as the file it
// names when that lies inside the session folders; a missing folder adds nothing), newest
// modification time first; files whose time cannot be read come last; equal
// times, and two unreadable files, by path in ascending component order. Each
// file's time is read once, so a file that changes meanwhile cannot make the
// order inconsistent.
Result<std::vector<fs::path>> list_rollout_files(const fs::path& root, RolloutListing listing = {});

// The listing above, and beside it the links of the session folders, taken by
// the listing's names, that name a regular file outside those folders: files
// no edit touches, which an edit that walks every rollout answers for as left
// alone. The links by their own path, in ascending order.
struct RolloutFiles {
    std::vector<fs::path> files;
    std::vector<fs::path> outside;
};
Result<RolloutFiles> list_rollout_files_and_outside_links(const fs::path& root, RolloutListing listing = {});

}  // namespace vv::threads
