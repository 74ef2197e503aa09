#include "threads/edits.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "threads/home_edit_lock.h"

namespace vv::threads {

namespace {

std::map<std::string, support::EditRecovery> handlers_for(const StoreScope& scope) {
    std::map<std::string, support::EditRecovery> h;
    h[kDeleteEdit] = {[&](const support::JournalRecord& r) { return roll_forward_delete(scope, r); },
                      [&](const support::JournalRecord& r) { return roll_back_delete(scope, r); }};
    // An undo or a move has no backup of its own to drop: prepared, it has
    // changed nothing.
    h[kUndoEdit] = {[&](const support::JournalRecord& r) { return roll_forward_undo(scope, r); }, {}};
    h[kMoveEdit] = {[&](const support::JournalRecord& r) { return roll_forward_move(scope, r); }, {}};
    return h;
}

std::string notes_of(const std::vector<support::FinishedEdit>& finished) {
    std::string out;
    for (const auto& f : finished)
        if (!f.note.empty()) out += (out.empty() ? "" : "；") + f.note;
    return out;
}

}  // namespace

fs::path thread_journal_dir(const fs::path& backups_dir) { return backups_dir / "journal"; }

Result<EditGate> open_edit_gate(const StoreScope& scope) {
    auto home_lock = lock_home_edits(scope.codex_home);
    if (!home_lock) return fail(home_lock.error());
    auto journal = support::EditJournal::open(thread_journal_dir(scope.backups_dir), scope.seam);
    if (!journal) return fail(journal.error());
    auto finished = support::finish_open_edits(*journal, handlers_for(scope));
    if (!finished) return fail(fmt::format("上次中断的本地数据编辑未能完成：{}", finished.error().message()));
    return EditGate{std::move(*home_lock), std::move(*journal), notes_of(*finished)};
}

std::string with_note(std::string message, const std::string& note) {
    if (note.empty()) return message;
    return fmt::format("{}（{}）", message, note);
}

Result<std::vector<support::FinishedEdit>> finish_interrupted_thread_edits(const StoreScope& scope) {
    // Copies of a backup that a killed delete was writing: they hold conversations.
    if (platform::is_directory(scope.backups_dir))
        (void)platform::remove_stale_temp_files(scope.backups_dir, ".", ".tmp");
    // No journal folder: no edit ever ran here, and start-up creates nothing.
    if (!platform::is_directory(thread_journal_dir(scope.backups_dir))) return std::vector<support::FinishedEdit>();
    auto home_lock = lock_home_edits(scope.codex_home);
    if (!home_lock) return fail(home_lock.error());
    auto journal = support::EditJournal::open(thread_journal_dir(scope.backups_dir), scope.seam);
    if (!journal) return fail(journal.error());
    return support::finish_open_edits(*journal, handlers_for(scope));
}

}  // namespace vv::threads
