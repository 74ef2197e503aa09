#pragma once
// Thread delete with a backup, and its undo.
//
// A delete backs up every row it removes or changes and the thread's rollout
// file into one JSON file per database (named after its undo token) before it
// deletes anything; rollout files are removed only after every database is
// done and only inside the Codex home's session folders. A thread held by
// several databases gets one group backup whose token undoes all of them.
// What Codex keeps of the thread in the other tables of its databases (rows
// of the thread's id in a "thread_id" column: the history store's turns and
// items, read receipts, goals, queued prompts) goes with it, backed up beside
// the rows of the first database.
//
// Delete, undo and move are all-or-nothing across files and databases: each
// runs under the Codex home's one edit journal (support/home_edit.h, in
// <home>/backups_state/journal), so an edit cut short by a crash is
// finished (or dropped, when it had not begun) before the next edit and at
// start-up, and an undo of a finished delete always works. A delete refuses a
// thread whose rollout file another process holds open for writing.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "support/edit_journal.h"

namespace vv::threads {

namespace fs = std::filesystem;

enum class DeleteStatus { ServerDeleted, LocalDeleted, Partial, Failed, Undone };
const char* delete_status_name(DeleteStatus s);

struct DeleteResult {
    DeleteStatus status = DeleteStatus::Failed;
    std::string session_id;
    std::string message;
    std::optional<std::string> undo_token;
    std::optional<std::string> backup_path;
    bool operator==(const DeleteResult&) const = default;
};
// {status, session_id, message, undo_token, backup_path}, absent texts as null.
Json delete_result_json(const DeleteResult& r);

DeleteResult delete_result_failed(std::string session_id, std::string message);
DeleteResult delete_result_failed_with_backup(std::string session_id, std::string message, std::string token,
                                              const fs::path& backup);
DeleteResult delete_result_local_deleted(std::string session_id, std::string token, const fs::path& backup);

// Where the thread store works: the Codex home (whose session folders bound
// every file it touches), the databases it may edit, and the backup folder.
struct StoreScope {
    fs::path codex_home;
    std::vector<fs::path> databases;
    fs::path backups_dir;
    // Called at every durable point of an edit; tests end the process there.
    support::StepSeam seam;
};

// The folder where earlier versions kept the thread store's edit journal;
// records left there are still finished.
fs::path thread_journal_dir(const fs::path& backups_dir);

// Finishes the thread edits that a crash or a kill interrupted: called at
// start-up (every edit also does it first). What was finished, for the log.
Result<std::vector<support::FinishedEdit>> finish_interrupted_thread_edits(const StoreScope& scope);

DeleteResult delete_thread_everywhere(const StoreScope& scope, const std::string& session_id);

// The backup file of a token: the token's ASCII letters, digits, "-" and "_" + ".json".
fs::path thread_backup_path(const fs::path& backups_dir, std::string_view token);
// "<unix seconds>-<32 hex digits of a random UUID>".
Result<std::string> new_undo_token();
Result<Json> read_delete_backup(const fs::path& backups_dir, const std::string& token);

// Puts a deleted thread back into the database(s) it was deleted from, which
// must be databases of the scope; rollout files come back only inside the
// Codex home's session folders and never over an existing file.
DeleteResult restore_thread_backup(const StoreScope& scope, const std::string& token);

}  // namespace vv::threads
