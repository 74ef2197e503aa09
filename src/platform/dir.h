#pragma once
// Directory listings and what kind of entry a path is.
//
// Listings come back sorted by name (byte order), so every search that walks a
// folder, and every tie it breaks by listing order, gives the same answer on
// every run and every file system.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vv::platform {

namespace fs = std::filesystem;

enum class EntryKind { File, Directory, Symlink, Other };

struct DirEntry {
    std::string name;  // the entry's file name as stored (bytes)
    fs::path path;     // the folder joined with the name
    EntryKind kind;    // of the entry itself: a symbolic link is a Symlink, not what it points to
};

// The entries of a folder ("." and ".." left out), sorted by name. Entries whose
// kind cannot be read (removed meanwhile) are skipped; a folder that cannot be
// opened is an error.
Result<std::vector<DirEntry>> list_directory(const fs::path& dir);

// The kind of the entry at `p` without following a final symbolic link; none
// when nothing is there or it cannot be examined.
std::optional<EntryKind> entry_kind(const fs::path& p);

// Creates one folder (not its parents). Fails with EEXIST when anything exists
// at the path: the creation alone decides between two takers.
Status create_directory_exclusive(const fs::path& dir);
// Removes a folder with everything in it (a file or link: just that entry); a missing path is fine.
Status remove_tree(const fs::path& p);

// The absolute form of an existing path with every symbolic link resolved.
Result<fs::path> canonical_path(const fs::path& p);

}  // namespace vv::platform
