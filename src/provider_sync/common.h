#pragma once
// What the whole-home provider sync and the scoped session repair share: the
// provider named in the Codex configuration, the lock directories that keep
// two runs apart (also across processes), the clean-up of stray rollout
// temporaries, small JSON and database probes, and the report a run hands to the repair worker.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "sqlite/sqlite.h"

namespace vv::provider_sync {

namespace fs = std::filesystem;

inline constexpr const char* kAccountSwitched = "账号配置已切换，已停止旧修复任务，请按当前账号重试";

// The top-level model_provider of a Codex config.toml; "openai" when there is none.
std::string codex_config_model_provider(const fs::path& config_toml);
Result<std::string> provider_sync_resolve_target(const fs::path& config_toml,
                                                 const std::optional<std::string>& explicit_target);
// Fails with the account-switched text when config.toml names another provider now.
Status provider_sync_target_unchanged(const fs::path& codex_home, const std::string& expected);

// Lock directories: "owner.json" holds {"pid", "startedAt", "processStartedAt"};
// the last is the owner process's own start time, so that a process id the
// system has reused does not keep a dead owner's lock alive.
//
// They are not the home's edit lock (support/home_edit.h), which every run
// also takes, inside this one, for its edit: they are a format of the Codex
// home that every process of this system on it reads and takes, this version
// or an earlier one, so a run here and one there keep apart only while both
// use these folders. "tmp/provider-sync.lock" keeps a whole-home sync and a
// session repair apart and answers a second run at once ("Provider sync lock
// exists", the busy answer) rather than after the edit lock's wait;
// "tmp/session-repair-request.lock" is held from a repair request to the end
// of its job, and the status read asks whether its owner still runs. So they
// stay as they are.
Status provider_sync_lock_acquire(const fs::path& lock_dir);
Result<bool> provider_sync_lock_is_stale(const fs::path& lock_dir);
void provider_sync_lock_release(const fs::path& lock_dir);
// Whether the lock directory exists and names an owner that still runs (changes nothing).
bool provider_sync_lock_held(const fs::path& lock_dir);
// Seconds a lock directory without a usable owner lives before it is stale.
inline constexpr std::int64_t kLockOwnerlessSeconds = 60;
// A stale lock is taken over under a guard directory beside it
// ("<lock>.takeover", with an owner of its own, so that one a killed taker
// left is passed over at once): seconds a guard whose owner cannot be read
// lives before the next taker passes over it.
inline constexpr std::int64_t kTakeoverGuardOwnerlessSeconds = 10;

// Removes the temporary files ("rollout-….jsonl.<hex>.tmp") that a rewrite of
// an earlier process left in the session folders when it was killed (older
// than this process and not locked; platform::remove_stale_temp_files).
void remove_stray_rollout_temps(const fs::path& codex_home);

Result<std::set<std::string>> provider_sync_table_columns(sqlite::Database& db, std::string_view table);
// Calls `each` for every state database of the home that exists and whose
// threads table has the column `needed`, opened in `mode` with the busy
// timeout; the first error (of an open, a column probe or `each`) ends the walk.
using ThreadsDbVisit =
    std::function<Status(sqlite::Database& db, const fs::path& path, const std::set<std::string>& columns)>;
Status for_each_threads_db(const fs::path& codex_home, sqlite::OpenMode mode, std::chrono::milliseconds busy,
                           std::string_view needed, const ThreadsDbVisit& each);

// How long a sync or repair waits for another program's write of a state
// database: as long as the thread store does.
inline constexpr std::chrono::milliseconds kEditBusy{5000};

// How a change of every threads database of the home ended.
struct ThreadsDbChange {
    std::size_t committed = 0;  // databases committed before an error
    std::optional<Error> error;
};
// Changes every state database whose threads table has `needed`: the write
// lock of each is taken first (BEGIN IMMEDIATE, waiting up to kEditBusy), then
// `each` runs in every one, then they commit one after the other, `done`
// told after each commit ("database"). A database that another program keeps
// locked, or an error before the first commit, leaves every one as it was.
ThreadsDbChange change_threads_dbs(const fs::path& codex_home, std::string_view needed, const ThreadsDbVisit& each,
                                   const std::function<void(std::string_view)>& done = {});
// Takes and gives back the write lock of every such database: an edit that
// must change them after its rollout files learns before it rewrites the
// first file whether it could (the error names a database held too long).
Status probe_threads_dbs(const fs::path& codex_home, std::string_view needed);

Result<std::int64_t> provider_sync_count(sqlite::Database& db, std::string_view sql,
                                         const std::vector<std::string>& params);

// Missing file: {}; invalid JSON: an error; not an object: {}.
Result<Json> read_json_object_file(const fs::path& path);
Result<std::set<std::string>> read_projectless_thread_ids(const fs::path& global_state);

// How a sync or repair ended.
enum class SyncOutcome { Failed, Ok };

struct ProviderSyncReport {
    SyncOutcome outcome = SyncOutcome::Failed;
    std::string message;
    std::vector<fs::path> locked_files;
    std::vector<fs::path> changed_since_scan_files;
    // Links of the session folders whose file lies outside them, on another
    // provider: left as they are, since no edit touches such a file.
    std::vector<fs::path> outside_files;
    std::uint64_t changed_session_files = 0;
    std::uint64_t rows_updated = 0;
};
ProviderSyncReport provider_sync_report(SyncOutcome outcome, std::string message, std::uint64_t changed = 0,
                                        std::uint64_t rows = 0);

// Local time as "%Y%m%d%H%M%S".
std::string backup_stamp();
// UTC RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string created_at_now();

fs::path codex_home_relative_path(const fs::path& codex_home, const fs::path& p);

}  // namespace vv::provider_sync
