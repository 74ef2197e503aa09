#include "provider_sync/edits.h"

#include <set>

#include <fmt/format.h>

#include "platform/dir.h"
#include "provider_sync/common.h"
#include "support/event_log.h"
#include "support/path_within.h"

namespace vv::provider_sync {

Result<std::string> roll_back_backup(const fs::path& codex_home, const support::JournalRecord& record) {
    // Only a folder below the home's backups is ever removed.
    const std::string* backup = json::string_member(record.plan, "backupDir");
    if (backup && support::path_below(codex_home / "backups_state", fs::path(*backup)))
        if (auto st = platform::remove_tree(fs::path(*backup)); !st) return fail(st.error());
    return std::string("未完成的备份已删除");
}

Result<HomeEdits> open_home_edits(const fs::path& codex_home, support::StepSeam seam) {
    auto back = [codex_home](const support::JournalRecord& r) { return roll_back_backup(codex_home, r); };
    const support::EditHandlers handlers = {
        {kSyncEdit, {[codex_home](const auto& r) { return roll_forward_sync(codex_home, r); }, back}},
        {kRepairEdit, {[codex_home](const auto& r) { return roll_forward_repair(codex_home, r); }, back}},
        {kSuffixEdit, {[codex_home](const auto& r) { return roll_forward_suffix(codex_home, r); }, back}},
    };
    return support::open_home_edit(codex_home, handlers, {std::move(seam), {}});
}

Status back_up_before_changing(const fs::path& codex_home, support::EditJournal& journal,
                               support::JournalRecord& record, const std::function<Status()>& write_backup) {
    if (auto st = write_backup(); !st) {
        // A half backup that cannot go keeps its record: the next edit of the
        // home rolls it back.
        auto dropped = roll_back_backup(codex_home, record);
        if (dropped) (void)journal.close(record);
        else
            (void)support::log_event("provider_sync.backup_not_dropped",
                                     Json{{"record", record.id}, {"error", dropped.error().chain_text()}});
        return st;
    }
    return journal.mark_changing(record);
}

void undo_rollout_rewrite(support::EditJournal& journal, support::JournalRecord& record, const RolloutRewriteStep& step) {
    std::set<fs::path> paths;
    for (const auto& r : step.files) paths.insert(r.path);
    record.plan["rollBack"] = true;
    if (!journal.mark_changing(record)) return;
    if (restore_rewritten_rollouts(paths, step.target, step.backup, step.backup_member)) (void)journal.close(record);
}

Result<RolloutRewriteOutcome> rewrite_rollouts_or_undo(const fs::path& codex_home, support::EditJournal& journal,
                                                       support::JournalRecord& record, const RolloutRewriteStep& step) {
    auto undo = [&] { undo_rollout_rewrite(journal, record, step); };
    auto rewrite = rollout_rewrite_files(step.files, step.target, codex_home, step.configured,
                                         [&] { journal.step(record, "rollout"); });
    if (!rewrite) {
        undo();
        return fail(rewrite.error());
    }
    if (auto st = provider_sync_target_unchanged(codex_home, step.configured); !st) {
        undo();
        return fail(st.error());
    }
    return rewrite;
}

}  // namespace vv::provider_sync
