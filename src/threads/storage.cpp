#include "threads/storage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "platform/dir.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "support/path_within.h"
#include "support/same_path.h"

namespace vv::threads {

Result<sqlite::Database> open_editing(const fs::path& db) {
    return sqlite::Database::open(db, sqlite::OpenMode::ReadWrite, kStoreBusyTimeout);
}

Result<sqlite::Database> open_reading(const fs::path& db) {
    auto opened = sqlite::Database::open(db, sqlite::OpenMode::ReadOnly, kStoreBusyTimeout);
    if (!opened) return opened;
    // In a Codex home this process may not write (a read-only copy, another
    // user's home), SQLite cannot make the database's shared-memory file and
    // every read fails; a database without a write-ahead log is then read as
    // the file it is.
    if (opened->prepare("SELECT 1 FROM sqlite_master LIMIT 1")) return opened;
    fs::path wal = db;
    wal += "-wal";
    const bool no_log = !platform::exists(wal) || platform::file_size(wal).value_or(1) == 0;
    if (no_log && !platform::directory_writable(db.parent_path()))
        return sqlite::Database::open(db, sqlite::OpenMode::ReadOnlyImmutable, kStoreBusyTimeout);
    return opened;
}

std::string database_not_found(const fs::path& db) { return fmt::format("Database not found: {}", platform::display(db)); }

bool path_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
}

bool same_path(const fs::path& a, const fs::path& b) { return support::paths_equal_by_components(a, b); }

bool thread_store_table_exists(sqlite::Database& db, std::string_view table) { return db.table_exists(table); }

Result<std::vector<std::string>> thread_store_table_columns(sqlite::Database& db, std::string_view table) {
    return db.table_columns(table);
}

Result<bool> thread_store_has_columns(sqlite::Database& db, std::string_view table,
                                      const std::vector<std::string>& required) {
    auto cols = thread_store_table_columns(db, table);
    if (!cols) return fail(cols.error());
    std::set<std::string> have(cols->begin(), cols->end());
    for (const auto& r : required)
        if (!have.contains(r)) return false;
    return true;
}

Result<ThreadStoreSchema> thread_store_detect_schema(sqlite::Database& db) {
    if (thread_store_table_exists(db, "sessions")) {
        auto ok = thread_store_has_columns(db, "sessions", {"id", "title"});
        if (!ok) return fail(ok.error());
        if (*ok) {
            if (!thread_store_table_exists(db, "messages")) return ThreadStoreSchema::Sessions;
            auto m = thread_store_has_columns(db, "messages", {"session_id"});
            if (!m) return fail(m.error());
            return *m ? ThreadStoreSchema::Sessions : ThreadStoreSchema::Unsupported;
        }
    }
    if (thread_store_table_exists(db, "threads")) {
        auto ok = thread_store_has_columns(db, "threads", {"id", "title", "rollout_path"});
        if (!ok) return fail(ok.error());
        if (*ok) return ThreadStoreSchema::Threads;
    }
    if (thread_store_table_exists(db, "automation_runs")) {
        auto ok = thread_store_has_columns(db, "automation_runs", {"thread_id"});
        if (!ok) return fail(ok.error());
        return *ok ? ThreadStoreSchema::AutomationRuns : ThreadStoreSchema::Unsupported;
    }
    return ThreadStoreSchema::Unsupported;
}

Json sql_value_to_json(const sqlite::Value& v) {
    switch (v.index()) {
        case 0: return nullptr;
        case 1: return std::get<std::int64_t>(v);
        case 2: {
            double d = std::get<double>(v);
            if (std::isinf(d) || std::isnan(d)) return nullptr;
            return d;
        }
        case 3: return text::lossy_utf8(std::get<std::string>(v));
        default: return crypto::base64_encode(std::get<sqlite::Blob>(v).bytes);
    }
}

sqlite::Value json_to_sql_value(const Json& v) {
    if (v.is_null()) return sqlite::Null{};
    if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<double>(u);
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<Json>> thread_store_query_rows(sqlite::Database& db, std::string_view sql, std::string_view param,
                                                  std::vector<TypedCell>* typed) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind_all({sqlite::Value(std::string(param))}); !st) return fail(st.error());
    std::vector<std::string> names;
    for (int i = 0; i < stmt->column_count(); ++i) names.push_back(stmt->column_name(i));
    std::vector<Json> rows;
    std::vector<TypedCell> cells;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        Json row = Json::object();
        for (int i = 0; i < static_cast<int>(names.size()); ++i) {
            auto value = stmt->column(i);
            if (std::holds_alternative<sqlite::Blob>(value)) {
                cells.push_back({rows.size(), names[i], "blob", {}});
            } else if (const auto* d = std::get_if<double>(&value); d && std::isinf(*d)) {
                cells.push_back({rows.size(), names[i], *d > 0 ? "+inf" : "-inf", {}});
            } else if (const auto* t = std::get_if<std::string>(&value); t && !text::is_valid_utf8(*t)) {
                cells.push_back({rows.size(), names[i], "text", crypto::base64_encode(*t)});
            }
            row[names[i]] = sql_value_to_json(value);
        }
        rows.push_back(std::move(row));
    }
    if (typed) *typed = std::move(cells);
    return rows;
}

Status thread_store_select_rows(sqlite::Database& db, Json& map, std::string_view table, std::string_view condition,
                                std::string_view param, Json* typed) {
    if (!thread_store_table_exists(db, table)) return {};
    std::vector<TypedCell> cells;
    auto rows = thread_store_query_rows(
        db, fmt::format("SELECT * FROM {} WHERE {}", sqlite::quote_identifier(table), condition), param, &cells);
    if (!rows) return fail(rows.error());
    Json arr = Json::array();
    for (auto& r : *rows) arr.push_back(std::move(r));
    map[std::string(table)] = std::move(arr);
    if (typed && !cells.empty()) {
        Json list = Json::array();
        for (const auto& c : cells) {
            Json cell{{"row", c.row}, {"column", c.column}, {"type", c.type}};
            if (!c.bytes.empty()) cell["bytes"] = c.bytes;
            list.push_back(std::move(cell));
        }
        (*typed)[std::string(table)] = std::move(list);
    }
    return {};
}

Status thread_store_delete_rows(sqlite::Database& db, std::string_view table, std::string_view condition,
                                std::string_view param) {
    if (!thread_store_table_exists(db, table)) return {};
    return db.execute(fmt::format("DELETE FROM {} WHERE {}", sqlite::quote_identifier(table), condition),
                      {sqlite::Value(std::string(param))});
}

std::optional<fs::path> find_rollout_file_by_suffix(const fs::path& folder, std::string_view suffix, int depth) {
    if (depth <= 0) return std::nullopt;
    auto entries = platform::list_directory(folder);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
        if (e.kind == platform::EntryKind::Symlink) continue;
        if (e.kind == platform::EntryKind::Directory) {
            if (auto found = find_rollout_file_by_suffix(e.path, suffix, depth - 1)) return found;
            continue;
        }
        if (e.kind != platform::EntryKind::File) continue;
        if (text::is_valid_utf8(e.name) && e.name.ends_with(suffix)) return e.path;
    }
    return std::nullopt;
}

std::string strip_local_prefix(std::string_view id) {
    if (id.starts_with("local:")) id.remove_prefix(6);
    return std::string(id);
}

namespace {

std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

bool rollout_path_within_sessions(const fs::path& codex_home, const fs::path& path) {
    if (path.empty()) return false;
    fs::path abs = path.is_absolute() ? path : codex_home / path;
    std::optional<fs::path> target = resolved(abs);
    if (!target) {
        // Not there (yet): the folder it would be created in decides. Missing
        // folders on the way are judged by the nearest existing ancestor.
        fs::path tail = abs.filename();
        fs::path dir = abs.parent_path();
        while (!dir.empty() && !path_exists(dir) && dir != dir.parent_path()) {
            tail = dir.filename() / tail;
            dir = dir.parent_path();
        }
        auto base = resolved(dir);
        if (!base) return false;
        for (const auto& part : tail)
            if (part == ".." || part == ".") return false;
        target = *base / tail;
    }
    for (const char* folder : {"sessions", "archived_sessions"}) {
        auto root = resolved(codex_home / folder);
        if (root && support::path_below(*root, *target)) return true;
    }
    return false;
}

bool codex_sqlite_file_extension_ok(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext == "db" || ext == "sqlite" || ext == "sqlite3";
}

namespace {

// The marker tables that make a file of the "sqlite" folder a state database.
constexpr std::array<const char*, 3> kStateDbMarkers = {"threads", "automation_runs", "inbox_items"};

bool has_table(const fs::path& db_path, std::string_view table) {
    auto db = open_reading(db_path);
    return db && db->table_exists(table);
}

// Regular files (links followed) of the folder with an accepted extension.
std::vector<fs::path> sqlite_files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    auto entries = platform::list_directory(dir);
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (e.kind != platform::EntryKind::File && e.kind != platform::EntryKind::Symlink) continue;
        if (!platform::is_regular_file(e.path) || !codex_sqlite_file_extension_ok(e.path)) continue;
        out.push_back(e.path);
    }
    return out;
}

}  // namespace

std::vector<fs::path> codex_state_db_candidates(const fs::path& codex_home) {
    std::vector<fs::path> found;
    for (auto& path : sqlite_files_in(codex_home / "sqlite")) {
        bool marked = std::any_of(kStateDbMarkers.begin(), kStateDbMarkers.end(),
                                  [&](const char* t) { return has_table(path, t); });
        if (marked) found.push_back(std::move(path));
    }
    std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        bool da = a.filename() == "codex-dev.db", db = b.filename() == "codex-dev.db";
        if (da != db) return da;
        return a.filename().native() < b.filename().native();
    });
    fs::path state = codex_home / "state_5.sqlite";
    bool listed = std::any_of(found.begin(), found.end(), [&](const fs::path& p) { return same_path(p, state); });
    if (!listed) found.push_back(state);
    return found;
}

fs::path codex_state_db_resolve(const fs::path& codex_home) {
    const auto candidates = codex_state_db_candidates(codex_home);
    for (const auto& c : candidates)
        if (has_table(c, "threads")) return c;
    return candidates.empty() ? codex_home / "state_5.sqlite" : candidates.front();
}

std::vector<fs::path> codex_home_databases(const fs::path& codex_home) {
    std::vector<fs::path> out = sqlite_files_in(codex_home);
    for (auto& p : sqlite_files_in(codex_home / "sqlite")) out.push_back(std::move(p));
    return out;
}

Result<std::vector<std::string>> thread_id_tables(sqlite::Database& db) {
    auto list = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    if (!list) return fail(list.error());
    std::vector<std::string> names;
    for (;;) {
        auto more = list->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        if (auto name = list->column_text(0)) names.push_back(*name);
    }
    std::vector<std::string> out;
    for (auto& name : names) {
        auto has = thread_store_has_columns(db, name, {"thread_id"});
        if (!has) return fail(has.error());
        if (*has) out.push_back(std::move(name));
    }
    return out;
}

Result<std::vector<std::string>> primary_key_columns(sqlite::Database& db, std::string_view table) {
    auto stmt = db.prepare(fmt::format("PRAGMA table_info({})", sqlite::quote_identifier(table)));
    if (!stmt) return fail(stmt.error());
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        const std::int64_t pk = stmt->column_int(5);
        if (pk > 0) keyed.emplace_back(pk, stmt->column_text(1).value_or(""));
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> out;
    for (auto& [pos, name] : keyed) out.push_back(std::move(name));
    return out;
}

std::vector<fs::path> thread_store_db_list(const fs::path& first, std::vector<fs::path> candidates) {
    std::vector<fs::path> list{first};
    for (auto& c : candidates) {
        bool seen = std::any_of(list.begin(), list.end(), [&](const fs::path& l) { return same_path(l, c); });
        if (!seen) list.push_back(std::move(c));
    }
    return list;
}

}  // namespace vv::threads
