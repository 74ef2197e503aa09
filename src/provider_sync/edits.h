#pragma once
// The Codex home's edits under its one journal (support/home_edit.h): provider
// sync, session repair and the model-suffix cleaner each write a record
// before their first change and close it after their last, and every one of
// them first finishes the records that an earlier run of any of them left
// (the launch's suffix clean-up does so at every start). A record in phase
// Changing is rolled forward (its steps run again, each idempotent), one in
// phase Prepared is rolled back (its half-written backup goes), and one whose
// plan says "rollBack" (the run was undoing itself when it ended) is undone.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "provider_sync/rollout_meta.h"
#include "support/edit_journal.h"
#include "support/home_edit.h"

namespace vv::provider_sync {

namespace fs = std::filesystem;

inline constexpr const char* kSyncEdit = "provider-sync";
inline constexpr const char* kRepairEdit = "session-repair";
inline constexpr const char* kSuffixEdit = "model-suffix-clean";

// The home's edit lock and its journal (support/home_edit.h, which the thread
// store's edits open too), held for one edit, and what finishing earlier
// edits said.
using HomeEdits = support::HomeEdit;

// Opens the home's door with provider sync's handlers. An error means an
// earlier edit could not be finished: no new edit may start on that home.
Result<HomeEdits> open_home_edits(const fs::path& codex_home, support::StepSeam seam = {});

// One durable point of an edit passed (a file rewritten, a database committed).
using StepDone = std::function<void(std::string_view step)>;

// The backup of an edit whose record was just begun (phase Prepared, its plan
// naming the backup folder), then the record moved to Changing: the backup is
// whole before the first change. A backup that fails goes, and its record
// with it.
Status back_up_before_changing(const fs::path& codex_home, support::EditJournal& journal,
                               support::JournalRecord& record, const std::function<Status()>& write_backup);

// The rollout step of an edit: the files to rewrite for the target, and the
// backup that holds their former session_meta lines.
struct RolloutRewriteStep {
    const std::vector<RolloutMetaRecord>& files;
    const std::string& target;
    const std::string& configured;  // the account's provider when the edit began
    fs::path backup;
    std::optional<std::string> backup_member;  // the backup's array of lines, when not the whole file
};
// Rewrites the files, each one a durable point ("rollout"), then checks that
// the account was not switched meanwhile. When either fails, the rewritten
// files get their former lines back; the undoing is recorded first (the
// plan's "rollBack"), so that an edit cut short while undoing is undone, not
// finished, by the next one.
Result<RolloutRewriteOutcome> rewrite_rollouts_or_undo(const fs::path& codex_home, support::EditJournal& journal,
                                                       support::JournalRecord& record, const RolloutRewriteStep& step);

// Gives the files that the step rewrote their former lines back (the
// undoing recorded first, as above), for an edit whose next change could not
// be made.
void undo_rollout_rewrite(support::EditJournal& journal, support::JournalRecord& record, const RolloutRewriteStep& step);

// The owners' recovery of their records (sync.cpp, scoped.cpp, suffix.cpp).
Result<std::string> roll_forward_sync(const fs::path& codex_home, const support::JournalRecord& record);
Result<std::string> roll_forward_repair(const fs::path& codex_home, const support::JournalRecord& record);
Result<std::string> roll_forward_suffix(const fs::path& codex_home, const support::JournalRecord& record);
// Prepared records of every kind: the backup folder the plan names goes.
Result<std::string> roll_back_backup(const fs::path& codex_home, const support::JournalRecord& record);

}  // namespace vv::provider_sync
