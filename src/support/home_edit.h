#pragma once
// The one door of every edit of a Codex home's data. The thread store
// (delete, undo, move) and provider sync (the whole-home sync, the session
// repair, the model-suffix clean-up) change the same rollout files and
// databases. A rollout rewrite looks for a change of the file before it puts
// its copy in place, but two rewrites of one file can pass that look one
// after the other, and the later copy then drops the earlier one's change; a
// file that a delete removed comes back when a rewrite that read it before
// puts its copy in place. So every edit of a home opens it here:
//
//   1. the home's edit lock ("<home>/backups_state/edits.lock"), shared
//      between threads and processes and held to the edit's end;
//   2. the journal folders an earlier version of this program kept elsewhere
//      (the caller names them), whose open records are finished first;
//   3. the home's one journal ("<home>/backups_state/journal",
//      support/edit_journal.h), whose open records are finished with the
//      caller's handlers;
//   4. what finishing said, as one note for the edit's answer.
//
// An edit whose earlier records cannot be finished does not start: the home
// would be neither as before nor as after that edit.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/file_lock.h"
#include "support/edit_journal.h"

namespace vv::support {

namespace fs = std::filesystem;

// How long an edit waits for another edit of the home to end.
inline constexpr std::chrono::milliseconds kHomeEditLockWait{30000};

// The answer of an edit of a home this process may not write.
inline constexpr const char* kHomeReadOnly = "Codex 数据目录只读，无法修改本地数据";

// "<home>/backups_state/edits.lock".
fs::path home_edit_lock_path(const fs::path& codex_home);
// "<home>/backups_state/journal": the journal of every edit of the home.
fs::path home_journal_dir(const fs::path& codex_home);

// Takes the home's edit lock, waiting at most kHomeEditLockWait; "另一个本地数据编辑正在进行，请稍后重试"
// when another edit still holds it then; kHomeReadOnly (with the home) when
// the home cannot be written.
Result<platform::FileLock> lock_home_edits(const fs::path& codex_home);

// The home's edit lock and its journal, held for one edit, and what finishing
// earlier edits did and said.
struct HomeEdit {
    platform::FileLock home_lock;  // released after the journal
    EditJournal journal;
    std::vector<FinishedEdit> finished;  // earlier folders' first, each oldest first
    std::string note;                    // empty when nothing was left
};

struct HomeEditOptions {
    StepSeam seam;
    // Journal folders that an earlier version kept the same edits in; each is
    // read (never created) before the home's journal.
    std::vector<fs::path> earlier_journals;
};

using EditHandlers = std::map<std::string, EditRecovery>;

// Opens the door (steps 1 to 4 above). A record of a kind without a handler
// is left alone, for the edit it belongs to.
Result<HomeEdit> open_home_edit(const fs::path& codex_home, const EditHandlers& handlers, HomeEditOptions options = {});

// What start-up does: the stray temporary files removed, and the door opened
// and closed again when a journal folder exists (a home where no edit ever ran
// gets nothing created). What was finished.
Result<std::vector<FinishedEdit>> finish_home_edits(const fs::path& codex_home, const EditHandlers& handlers,
                                                    HomeEditOptions options = {});

// Removes the temporary files that this program's writes of rollout files
// leave in the home's session folders when they are cut short, whatever the
// write (an undo's copy back, a rewrite by sync or move): exactly the names
// "rollout-<…>.jsonl.<16 hex>.tmp" and ".rollout-<…>.jsonl.<16 hex>.tmp", and
// only those older than this process and not locked by a writer
// (platform::remove_stale_temp_files). Done at every start and whenever an
// earlier edit is finished.
void remove_stray_rollout_temps(const fs::path& codex_home);

// A message with the note of finished earlier edits, when there is one.
std::string with_edit_note(std::string message, const std::string& note);

}  // namespace vv::support
