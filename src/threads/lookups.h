#pragma once
// Lookups of the state database for the page (the sort fields of one or
// many threads, the archived thread that a title belongs to) and the one edit
// among them: the move of a thread to another project folder (row and rollout file).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "sqlite/sqlite.h"
#include "threads/delete.h"

namespace vv::threads {

namespace fs = std::filesystem;

struct ArchivedThread {
    std::string id;
    std::string title;
};
Result<ArchivedThread> archived_thread_new(std::string id, std::string title);

struct SessionTitle {
    std::string session_id;
    std::string title;
};

Result<std::vector<std::string>> thread_sort_columns(sqlite::Database& db);
Result<std::optional<Json>> read_thread_sort_fields(sqlite::Database& db, const std::string& thread_id);
void copy_thread_sort_fields(Json& target, const Json& row);

Json thread_sort_key(const fs::path& db, const std::string& session_id);
Json thread_sort_keys(const fs::path& db, const std::vector<SessionTitle>& sessions);
// The archived thread whose title equals, contains or is contained in the
// given title (LIKE wildcards in either title are taken literally).
std::optional<ArchivedThread> find_archived_thread(const fs::path& db, const std::string& title);

// Move: the row's cwd and every folder its rollout file records for the
// thread (session_meta, turn_context, applied thread settings), one edit
// under the thread store's journal; the scope's databases are tried in order
// until one moves the thread. The scope gives the Codex home (only a rollout
// file of its session folders is rewritten) and the journal's place.
Json move_thread_task(const StoreScope& scope, const std::string& session_id, const std::string& target_cwd);
// (rewritten, error text).
std::pair<bool, std::string> rewrite_rollout_cwd(const std::string& rollout_path, const std::string& thread_id,
                                                  const std::string& target);

}  // namespace vv::threads
