#pragma once
// The all-or-nothing protocol for an edit that changes more than one file or
// database (a thread delete and its undo, a thread move, provider sync's
// rewrites, session repair, the model-suffix clean-up).
//
// SQLite makes one transaction of one database atomic; nothing makes a change
// of two databases and a rollout file atomic. The edit journal closes that gap
// the way SQLite's rollback journal and git's lock-then-rename do, across
// files: a small record, written durably before the first change, says what
// the edit is going to change and where its backup lies; a record still there
// after a crash is finished by the edit's owner before anything else touches
// the same data.
//
// How an edit uses it:
//
//   auto journal = EditJournal::open(dir);           // takes the journal's lock
//   finish_open_edits(*journal, handlers);            // earlier edits that died
//   auto rec = journal->begin("thread-delete", plan); // durable, phase Prepared
//   ... write the backup (temporary file, fsync, rename) ...
//   journal->mark_changing(*rec);                     // durable, phase Changing
//   ... each step, idempotent; journal->step("rows") after each ...
//   journal->close(*rec);                             // the edit is done
//
// Guarantees:
// - A record on disk is whole: every write goes through a temporary file,
//   fsync and rename (support/atomic_write.h), with the folder flushed. A
//   record that cannot be parsed is set aside as "<name>.bad", never run.
// - Prepared means: nothing of the home has been changed yet (the backup may
//   be incomplete). Changing means: the backup is complete and on disk, and
//   some of the steps may have run. So a Prepared record is rolled back (the
//   owner drops what it made for the edit: a half-written backup) and a
//   Changing record is rolled forward (the owner runs every step again, each
//   of which must be idempotent and must count what is already done as done).
// - One edit at a time per journal folder: open() takes an exclusive lock on
//   "journal.lock" in the folder, shared between threads and processes, and
//   holds it until the EditJournal is destroyed. A record found by an open
//   journal therefore belongs to an edit that is no longer running.
// - The seam: step() is called by the edit at every durable point; a test
//   passes a StepSeam that ends the process there (as a kill -9 would) to
//   check that every point leaves a home that is as before or as after.
// - close() removes the record without flushing the folder: should the
//   removal be lost in a crash, the edit is rolled forward once more, which
//   idempotent steps allow.
//
// The record's plan is the owner's own JSON (the journal does not read it);
// keep it small: names and paths, never file contents (those go to the backup).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/file_lock.h"

namespace vv::support {

namespace fs = std::filesystem;

// How long an edit waits for another edit of the same journal to end: longer
// than a delete or undo of a large thread takes, short enough that a stuck
// holder gives the user an answer.
inline constexpr std::chrono::milliseconds kJournalLockWait{30000};

enum class JournalPhase { Prepared, Changing };

struct JournalRecord {
    std::string id;    // unique; also the record's file name without ".json"
    std::string kind;  // the edit; finish_open_edits picks the owner's handler by it
    JournalPhase phase = JournalPhase::Prepared;
    std::uint64_t created_at_ms = 0;
    Json plan;  // the owner's description of the edit (what it changes, where the backup is)
};

// Called with the record's kind and the name of the durable point just passed.
using StepSeam = std::function<void(std::string_view kind, std::string_view step)>;

class EditJournal {
public:
    // Opens the journal kept in `dir` (created with mode 0700 when missing) and
    // takes its lock, waiting at most kJournalLockWait; a lock still held then
    // fails with "另一个本地数据编辑正在进行，请稍后重试".
    static Result<EditJournal> open(const fs::path& dir, StepSeam seam = {});

    const fs::path& dir() const { return dir_; }

    // The records of edits that did not close, oldest first. Records that
    // cannot be read are set aside (renamed to "<name>.bad") and left out.
    Result<std::vector<JournalRecord>> open_records() const;

    // Writes a new record in phase Prepared, durably, before the edit's first write.
    Result<JournalRecord> begin(std::string kind, Json plan);
    // Writes the record again in phase Changing (with its plan, which the edit
    // may have completed meanwhile), durably: the backup is complete.
    Status mark_changing(JournalRecord& record);
    // Removes the record: the edit is finished, or rolled back.
    Status close(const JournalRecord& record);

    // The durable point `step` of the record's edit has been passed.
    void step(const JournalRecord& record, std::string_view step) const;

private:
    EditJournal(fs::path dir, platform::FileLock lock, StepSeam seam)
        : dir_(std::move(dir)), lock_(std::move(lock)), seam_(std::move(seam)) {}
    Status write(const JournalRecord& record) const;

    fs::path dir_;
    platform::FileLock lock_;
    StepSeam seam_;
};

enum class EditOutcome { RolledForward, RolledBack, SetAside };

// What an owner does with an open record of its kind. roll_forward runs the
// edit's steps again from the record and its backup; roll_back undoes what a
// Prepared edit made. Each answers a short text for the log and the answer,
// or an error, in which case the record stays open.
struct EditRecovery {
    std::function<Result<std::string>(const JournalRecord&)> roll_forward;
    std::function<Result<std::string>(const JournalRecord&)> roll_back;
};

struct FinishedEdit {
    std::string id;
    std::string kind;
    EditOutcome outcome = EditOutcome::RolledForward;
    std::string note;  // the owner's text
};

// Finishes every open record of the journal with the owner's handler for its
// kind: Changing records are rolled forward, Prepared ones rolled back, and
// each record is closed once its handler succeeded. A handler error that a
// later try may not meet (a busy database, a file in use, a full disk) ends
// the run (that record and later ones stay open) and is returned, so the
// caller does not start a new edit on a home that is neither before nor
// after. Any other error would meet every later edit again and lock the home
// for good: that record is set aside (moved to journal_set_aside_dir, named in
// the log and in the note "上次中断的编辑无法完成，已另存：<path>") and the run
// goes on. A record of a kind without a handler is left alone.
Result<std::vector<FinishedEdit>> finish_open_edits(EditJournal& journal,
                                                    const std::map<std::string, EditRecovery>& handlers);

const char* edit_outcome_name(EditOutcome o);

// "<journal>-set-aside" beside the journal folder: the records that could not
// be finished, kept for a look by hand.
fs::path journal_set_aside_dir(const fs::path& journal_dir);
// Whether a later try of a failed step may succeed: the database was busy,
// a file was held by another program, the disk was full, the system short
// of resources.
bool retry_may_succeed(const Error& e);

}  // namespace vv::support
