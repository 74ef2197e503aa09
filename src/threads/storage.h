#pragma once
// The Codex app's local storage as the thread store sees it: opening its
// SQLite databases, recognising their table layout, reading rows into JSON
// objects and writing them back, and the Codex home's session folders, the
// only place where rollout files are read, removed or restored.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "sqlite/sqlite.h"

namespace vv::threads {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kStoreBusyTimeout{5000};

enum class ThreadStoreSchema { Sessions, Threads, AutomationRuns, Unsupported };

// Opens an existing database for editing; a missing file is an error, never created.
Result<sqlite::Database> open_editing(const fs::path& db);
// Opens an existing database read-only.
Result<sqlite::Database> open_reading(const fs::path& db);

// "Database not found: {}" with the path.
std::string database_not_found(const fs::path& db);
// Whether the file's metadata can be read.
bool path_exists(const fs::path& p);
bool same_path(const fs::path& a, const fs::path& b);

bool thread_store_table_exists(sqlite::Database& db, std::string_view table);
Result<std::vector<std::string>> thread_store_table_columns(sqlite::Database& db, std::string_view table);
Result<bool> thread_store_has_columns(sqlite::Database& db, std::string_view table,
                                      const std::vector<std::string>& required);
Result<ThreadStoreSchema> thread_store_detect_schema(sqlite::Database& db);

// A cell whose JSON form loses its SQLite type or bytes (a BLOB as Base64
// text, an infinite REAL as null, a TEXT that is not UTF-8 with its bytes
// replaced); kept beside the rows so a restore puts the original back.
struct TypedCell {
    std::size_t row = 0;
    std::string column;
    std::string type;   // "blob", "+inf", "-inf" or "text"
    std::string bytes;  // "text": the stored bytes, in Base64
};

// Rows of a statement with exactly one parameter (bound as text) as row objects.
Result<std::vector<Json>> thread_store_query_rows(sqlite::Database& db, std::string_view sql, std::string_view param,
                                                  std::vector<TypedCell>* typed = nullptr);
// Adds the matching rows of an existing table under its name to `map`; a
// missing table adds nothing. `typed`, when given, collects the table's typed
// cells under the same name.
Status thread_store_select_rows(sqlite::Database& db, Json& map, std::string_view table, std::string_view condition,
                                std::string_view param, Json* typed = nullptr);
Status thread_store_delete_rows(sqlite::Database& db, std::string_view table, std::string_view condition,
                                std::string_view param);

Json sql_value_to_json(const sqlite::Value& v);
sqlite::Value json_to_sql_value(const Json& v);

// Depth-first search for the first regular file whose name ends with the
// suffix; symbolic links are skipped; depth 1 looks only into the folder itself.
std::optional<fs::path> find_rollout_file_by_suffix(const fs::path& folder, std::string_view suffix, int depth);

// One leading "local:" removed.
std::string strip_local_prefix(std::string_view id);

// Whether the path names a file inside the Codex home's "sessions" or
// "archived_sessions" folder, after resolving links and "..": a path that
// does not exist yet is judged by its resolved parent.
bool rollout_path_within_sessions(const fs::path& codex_home, const fs::path& path);

// Whether the file name has the extension db, sqlite or sqlite3 (exactly; a
// name whose only dot is its first character has no extension).
bool codex_sqlite_file_extension_ok(const fs::path& path);
// The Codex home's state databases: the regular files (links followed) of its
// "sqlite" folder with an accepted extension that hold a table threads,
// automation_runs or inbox_items ("codex-dev.db" first, then by name), then
// state_5.sqlite unless already listed (whether it exists or not).
std::vector<fs::path> codex_state_db_candidates(const fs::path& codex_home);
// The first candidate that has a threads table, else the first candidate.
fs::path codex_state_db_resolve(const fs::path& codex_home);
// Every SQLite database the Codex home holds: the files with an accepted
// extension directly in the home and in its "sqlite" folder, by name.
std::vector<fs::path> codex_home_databases(const fs::path& codex_home);
// The tables of a database with a column "thread_id", in name order.
Result<std::vector<std::string>> thread_id_tables(sqlite::Database& db);
// The primary-key columns of a table in key order (empty for none).
Result<std::vector<std::string>> primary_key_columns(sqlite::Database& db, std::string_view table);
// The databases the thread store works on: `first` (the state database),
// then each of `candidates` (codex_state_db_candidates of the Codex home)
// not already listed, paths compared as paths.
std::vector<fs::path> thread_store_db_list(const fs::path& first, std::vector<fs::path> candidates);

}  // namespace vv::threads
