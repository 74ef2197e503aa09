#pragma once
// Rollout files in a delete's backup: each file is kept as a file of its own
// in the backup folder, copied piece by piece (a long session's file runs to
// gigabytes, which no backup may hold in memory), and put back the same way
// with the mode and modification time it had.
//
// One rule for a rollout path that is a symbolic link, shared by every edit
// of a rollout file (delete, undo, move, provider sync): the link is followed
// to the file it names, that file is what the edit reads, writes, removes or
// puts back (only when it lies inside the Codex home's session folders), and
// the link itself stays as it is.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/process_files.h"

namespace vv::threads {

namespace fs = std::filesystem;

// The file a rollout path stands for: the path itself, or the file its link
// names; none when that is not a regular file inside the home's session folders.
std::optional<fs::path> rollout_file_of(const fs::path& codex_home, const fs::path& path);
// Whether the path names an existing file (links followed) that is not
// inside the home's session folders: a file no edit touches.
bool rollout_outside_sessions(const fs::path& codex_home, const fs::path& path);

// One rollout file as the delete found it.
struct RolloutInBackup {
    std::string path;       // as the thread's row names it
    fs::path file;          // rollout_file_of(path)
    platform::FileIdentity identity;  // when the copy began
    platform::FileModeTime mode_time;
    std::string saved_name;  // its copy's name in the backup folder
};

// Copies the file into `backups_dir / saved_name` through a temporary file
// that is flushed and renamed; fails when the file changed while it was
// copied. `entry` is the backup's file entry: path, saved file, size, mode,
// modification time.
Result<Json> save_rollout(const fs::path& backups_dir, RolloutInBackup& r);

// How far a look at the files goes: whether another process holds one open
// for writing too (a readlink per descriptor of the machine), or only whether
// one changed, for a look right after a full one found nothing.
enum class Look { Full, IdentityOnly };
// Whether any of the files is no longer as the backup holds it: changed
// (other identity, size or times) or, for a full look, held open for writing
// by another process. A file that is gone is as good as removed.
bool rollouts_changed_since_backup(const std::vector<RolloutInBackup>& files, Look look = Look::Full);

// A file entry of a backup as the undo reads it: where the file goes back,
// and its bytes (a backup of the older form kept them inline) or its copy.
struct SavedRollout {
    std::string path;  // the row's path
    fs::path target;   // where the bytes go (the file the path's link names)
    std::optional<std::string> inline_bytes;
    fs::path copy;     // the copy in the backup folder
    std::optional<platform::FileModeTime> mode_time;
    // The target holds lines the backup does not (Codex wrote the thread again
    // after the delete): the saved lines and Codex's are merged into it.
    bool merge = false;
};

// Reads a backup's file entry; an error for an entry that names a copy
// outside the backup folder or cannot be decoded.
Result<std::optional<SavedRollout>> saved_rollout_of(const fs::path& codex_home, const fs::path& backups_dir,
                                                     const Json& entry);
// Whether the file at the target holds exactly the saved bytes. A copy that
// a successful undo already removed counts as in place when the target exists.
Result<bool> saved_rollout_in_place(const SavedRollout& s);
// Writes the saved bytes to the target, which must not exist: through a
// temporary file beside it, flushed, given the saved mode and time, renamed
// without replacing anything that appeared meanwhile.
Status put_back_rollout(const SavedRollout& s);
// Writes the saved lines, then the target's lines that the saved copy does
// not hold, over the target (through a temporary file beside it, flushed and
// renamed), only while the target stays as it was when the merge began.
Status merge_back_rollout(const SavedRollout& s);
// Removes the copy of the rollout in the backup folder (once its undo has
// put it back); a missing copy counts as removed.
void drop_saved_copy(const SavedRollout& s);

}  // namespace vv::threads
