#pragma once
// The thread store's edits under the home's journal: the kinds of record, the
// gate every edit passes first (support/home_edit.h, which finishes what
// earlier edits left), and the roll-forward and roll-back of each kind.
// Internal to the thread store.
#include <filesystem>
#include <set>
#include <string>

#include "common/error.h"
#include "support/edit_journal.h"
#include "support/home_edit.h"
#include "threads/delete.h"

namespace vv::threads {

inline constexpr const char* kDeleteEdit = "thread-delete";
inline constexpr const char* kUndoEdit = "thread-undo";
inline constexpr const char* kMoveEdit = "thread-move";

// The home's edit lock and the journal, held for one edit, and what
// finishing earlier edits said.
using EditGate = support::HomeEdit;

// Opens the home's door for a thread edit. The failure's text is meant for
// the answer: the edit must not run on a home that is neither as before nor
// as after an earlier edit.
Result<EditGate> open_edit_gate(const StoreScope& scope);
// The answer's message with the note of finished earlier edits.
inline std::string with_note(std::string message, const std::string& note) {
    return support::with_edit_note(std::move(message), note);
}

Result<std::string> roll_forward_delete(const StoreScope& scope, const support::JournalRecord& record);
Result<std::string> roll_back_delete(const StoreScope& scope, const support::JournalRecord& record);
// Puts the rows of a delete back from its backup (the token's), leaving the
// rollout files as they are: the withdrawal of a delete whose file another
// program opened.
Status restore_deleted_rows(const StoreScope& scope, const std::string& token);
// The saved rollout files of a delete's backup (the token's) that exist with
// other content than the backup holds: Codex wrote the thread again.
std::set<fs::path> rollouts_written_since_backup(const StoreScope& scope, const std::string& token);
Result<std::string> roll_forward_undo(const StoreScope& scope, const support::JournalRecord& record);
Result<std::string> roll_forward_move(const StoreScope& scope, const support::JournalRecord& record);

}  // namespace vv::threads
