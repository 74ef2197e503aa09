#pragma once
// The Codex home's edits under one journal (support/edit_journal.h): provider
// sync, session repair and the model-suffix cleaner each write a record
// before their first change and close it after their last, and every one of
// them first finishes the records that an earlier run of any of them left
// (the launch's suffix clean-up does so at every start). A record in phase
// Changing is rolled forward (its steps run again, each idempotent), one in
// phase Prepared is rolled back (its half-written backup goes), and one whose
// plan says "rollBack" (the run was undoing itself when it ended) is undone.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "support/edit_journal.h"

namespace vv::provider_sync {

namespace fs = std::filesystem;

inline constexpr const char* kSyncEdit = "provider-sync";
inline constexpr const char* kRepairEdit = "session-repair";
inline constexpr const char* kSuffixEdit = "model-suffix-clean";

// The journal folder of a Codex home, beside its backups.
fs::path home_journal_dir(const fs::path& codex_home);

// The journal, held for one edit, and what finishing earlier edits said.
struct HomeEdits {
    support::EditJournal journal;
    std::string note;  // empty when nothing was left
};

// Opens the home's journal and finishes every open record. An error means an
// earlier edit could not be finished: no new edit may start on that home.
Result<HomeEdits> open_home_edits(const fs::path& codex_home, support::StepSeam seam = {});

// A message with the note of finished earlier edits, when there is one.
std::string with_edit_note(std::string message, const std::string& note);

// One durable point of an edit passed (a file rewritten, a database committed).
using StepDone = std::function<void(std::string_view step)>;

// The owners' recovery of their records (sync.cpp, scoped.cpp, suffix.cpp).
Result<std::string> roll_forward_sync(const fs::path& codex_home, const support::JournalRecord& record);
Result<std::string> roll_forward_repair(const fs::path& codex_home, const support::JournalRecord& record);
Result<std::string> roll_forward_suffix(const fs::path& codex_home, const support::JournalRecord& record);
// Prepared records of every kind: the backup folder the plan names goes.
Result<std::string> roll_back_backup(const fs::path& codex_home, const support::JournalRecord& record);

}  // namespace vv::provider_sync
