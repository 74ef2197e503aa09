#include "threads/edits.h"

#include "platform/fs.h"

namespace vv::threads {

namespace {

support::EditHandlers handlers_for(const StoreScope& scope) {
    support::EditHandlers h;
    h[kDeleteEdit] = {[&](const support::JournalRecord& r) { return roll_forward_delete(scope, r); },
                      [&](const support::JournalRecord& r) { return roll_back_delete(scope, r); }};
    // An undo or a move has no backup of its own to drop: prepared, it has
    // changed nothing.
    h[kUndoEdit] = {[&](const support::JournalRecord& r) { return roll_forward_undo(scope, r); }, {}};
    h[kMoveEdit] = {[&](const support::JournalRecord& r) { return roll_forward_move(scope, r); }, {}};
    return h;
}

// The home's door for the scope. Earlier versions kept the thread edits'
// journal in the backup folder: its records are finished too, so that an edit
// such a version was cut short in is never left half done.
support::HomeEditOptions door_options(const StoreScope& scope) {
    return support::HomeEditOptions{scope.seam, {thread_journal_dir(scope.backups_dir)}};
}

}  // namespace

fs::path thread_journal_dir(const fs::path& backups_dir) { return backups_dir / "journal"; }

Result<EditGate> open_edit_gate(const StoreScope& scope) {
    return support::open_home_edit(scope.codex_home, handlers_for(scope), door_options(scope));
}

Result<std::vector<support::FinishedEdit>> finish_interrupted_thread_edits(const StoreScope& scope) {
    // Copies of a backup that a killed delete was writing: they hold conversations.
    if (platform::is_directory(scope.backups_dir))
        (void)platform::remove_stale_temp_files(scope.backups_dir, ".", ".tmp");
    return support::finish_home_edits(scope.codex_home, handlers_for(scope), door_options(scope));
}

}  // namespace vv::threads
