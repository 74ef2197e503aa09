// The undo of a thread delete: the saved rows and rollout files put back from
// the delete's backup, in every database the delete touched or in none.
#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "support/atomic_write.h"
#include "support/event_log.h"
#include "threads/delete.h"
#include "threads/edits.h"
#include "threads/rollout_backup.h"
#include "threads/rollout_lines.h"
#include "threads/storage.h"
#include "threads/thread_tables.h"

namespace vv::threads {

Result<Json> read_delete_backup(const fs::path& backups_dir, const std::string& token) {
    auto text = platform::read_file(thread_backup_path(backups_dir, token));
    if (!text || !text::is_valid_utf8(*text)) {
        Error cause = text ? Error("stream did not contain valid UTF-8") : text.error();
        return fail(std::move(cause).context(fmt::format("Backup token not found: {}", token)));
    }
    return json::parse(*text);
}

namespace {

const ThreadTable* rule_of(const std::string& name) { return thread_table(name); }

constexpr const char* kUndoInUse = "该对话的记录文件正在被其他程序写入（Codex 可能正在运行这个对话），请等它结束后再撤销";

// What an undo runs for: the user's undo (or its roll-forward), or the
// withdrawal of a delete whose rollout files were never removed, which takes
// every row Codex has written since as it is and puts back only what is missing.
struct UndoContext {
    const StoreScope& scope;
    bool withdrawal = false;
};

// A cell's kept type: "blob", "+inf", "-inf" or "text" with its bytes.
struct KeptType {
    std::string type;
    std::string bytes_b64;
};
using TypedMap = std::map<std::tuple<std::string, std::size_t, std::string>, KeptType>;

// One database's share of an undo: the rows of a thread-store database, or
// the linked rows of a thread kept in other tables.
struct RestorePart {
    fs::path db_path;
    std::size_t conn = 0;
    Json tables;  // object
    TypedMap typed;
    bool legacy = true;  // written before typed cells were kept
    bool linked = false;
};

struct Conn {
    fs::path path;
    sqlite::Database db;
};

// What the undo writes for one saved row.
struct RowWrite {
    std::size_t conn = 0;
    std::string sql;
    std::vector<sqlite::Value> values;
};

enum class UndoEnd {
    Done,        // everything is back (or was already)
    Refused,     // a conflict or a backup it cannot use: nothing written
    Failed,      // an error before the first commit: nothing written
    Unfinished,  // some databases committed: the journal finishes the rest
};

struct UndoOutcome {
    UndoEnd end = UndoEnd::Done;
    std::string message;
    std::string session_id;
};

UndoOutcome refused(std::string m) { return {UndoEnd::Refused, std::move(m), {}}; }
UndoOutcome failed(std::string m) { return {UndoEnd::Failed, std::move(m), {}}; }

TypedMap typed_of(const Json& cells_by_table) {
    TypedMap out;
    if (!cells_by_table.is_object()) return out;
    for (const auto& [table, cells] : cells_by_table.items()) {
        if (!cells.is_array()) continue;
        for (const auto& c : cells) {
            const Json* row = json::member(c, "row");
            const std::string* column = json::string_member(c, "column");
            const std::string* type = json::string_member(c, "type");
            if (!row || !row->is_number_unsigned() || !column || !type) continue;
            const std::string* bytes = json::string_member(c, "bytes");
            out[{table, row->get<std::size_t>(), *column}] = KeptType{*type, bytes ? *bytes : std::string()};
        }
    }
    return out;
}

// The saved value as SQLite held it.
sqlite::Value restore_value(const RestorePart& part, const std::string& table, std::size_t row,
                            const std::string& column, const Json& value,
                            const std::map<std::string, std::string>& declared) {
    auto it = part.typed.find({table, row, column});
    if (it != part.typed.end()) {
        const KeptType& k = it->second;
        if (k.type == "blob" && value.is_string()) {
            if (auto bytes = crypto::base64_decode(value.get<std::string>())) return sqlite::Blob{std::move(*bytes)};
        }
        if (k.type == "text") {
            if (auto bytes = crypto::base64_decode(k.bytes_b64)) return std::move(*bytes);
        }
        if (k.type == "+inf") return std::numeric_limits<double>::infinity();
        if (k.type == "-inf") return -std::numeric_limits<double>::infinity();
    } else if (part.legacy && value.is_string()) {
        // A backup without type marks: a column declared BLOB gets its bytes back.
        auto d = declared.find(column);
        if (d != declared.end() && text::to_lower_ascii(d->second).find("blob") != std::string::npos) {
            if (auto bytes = crypto::base64_decode(value.get<std::string>())) return sqlite::Blob{std::move(*bytes)};
        }
    }
    return json_to_sql_value(value);
}

// Whether a stored row matches the given columns (NULL matching NULL).
Result<bool> row_matches(sqlite::Database& db, const std::string& table, const std::vector<std::string>& cols,
                         const std::vector<sqlite::Value>& values) {
    std::string cond;
    for (std::size_t i = 0; i < cols.size(); ++i)
        cond += fmt::format("{}{} IS ?{}", i ? " AND " : "", sqlite::quote_identifier(cols[i]), i + 1);
    auto stmt = db.prepare(fmt::format("SELECT 1 FROM {} WHERE {} LIMIT 1", sqlite::quote_identifier(table),
                                       cond.empty() ? "1" : cond));
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind_all(values); !st) return fail(st.error());
    auto hit = stmt->step();
    if (!hit) return fail(hit.error());
    return *hit;
}

// Linked rows go back only into a table of the thread: one that has a
// thread_id column, with that column naming the backup's thread.
bool linked_table_ok(sqlite::Database& db, const std::string& table, const Json& rows, const std::string& id) {
    if (!thread_store_table_exists(db, table)) return false;
    auto has = thread_store_has_columns(db, table, {"thread_id"});
    if (!has || !*has) return false;
    for (const auto& r : rows) {
        const std::string* t = r.is_object() ? json::string_member(r, "thread_id") : nullptr;
        if (!t || *t != id) return false;
    }
    return true;
}

// An agent job item the delete released is given back, not inserted again.
enum class JobGiveBack {
    Absent,  // no such job: the row is inserted
    Given,   // the job is free: the write gives it back
    Kept,    // given back already (an earlier undo): nothing to do
};

Result<JobGiveBack> give_back_job(sqlite::Database& db, const Json& row, std::size_t conn,
                                  std::vector<RowWrite>& writes) {
    auto sel = db.prepare("SELECT assigned_thread_id FROM agent_job_items WHERE id = ?1 LIMIT 1");
    if (!sel) return fail(sel.error());
    if (auto st = sel->bind(1, json_to_sql_value(row["id"])); !st) return fail(st.error());
    auto found = sel->step();
    if (!found) return fail(found.error());
    if (!*found) return JobGiveBack::Absent;
    auto type = sel->column_type(0);
    if (type == sqlite::ValueType::Null) {
        writes.push_back({conn,
                          "UPDATE agent_job_items SET assigned_thread_id = ?1 WHERE id = ?2 AND assigned_thread_id IS NULL",
                          {json_to_sql_value(row["assigned_thread_id"]), json_to_sql_value(row["id"])}});
        return JobGiveBack::Given;
    }
    if (type != sqlite::ValueType::Text) return fail("invalid column type for agent_job_items.assigned_thread_id");
    if (sqlite::Value(sel->column_text(0).value_or("")) == json_to_sql_value(row["assigned_thread_id"]))
        return JobGiveBack::Kept;
    return fail("restore conflict: agent_job_items row already assigned");
}

// One saved row with its columns and the values they go back with.
struct SavedRow {
    const Json& row;
    std::vector<std::string> cols;
    std::vector<sqlite::Value> values;
    sqlite::Value value_of(const std::string& col) const {
        for (std::size_t c = 0; c < cols.size(); ++c)
            if (cols[c] == col) return values[c];
        return sqlite::Value(sqlite::Null{});
    }
};

// Whether the row is there: as saved (an earlier undo, or never gone), or
// under the same key with the values Codex has written since, which are newer
// than the backup's and stay as they are.
Result<bool> row_already_there(sqlite::Database& db, const RestorePart& part, const std::string& table,
                               const std::vector<std::string>& rule_keys, const SavedRow& saved) {
    std::vector<std::string> keys;
    for (const auto& k : rule_keys)
        if (saved.row.contains(k)) keys.push_back(k);
    if (!part.linked && table == "messages" && keys.empty() && saved.row.contains("session_id"))
        keys.push_back("session_id");
    auto same = row_matches(db, table, saved.cols, saved.values);
    if (same && *same) return true;
    if (!keys.empty()) {
        std::vector<sqlite::Value> key_values;
        for (const auto& k : keys) key_values.push_back(saved.value_of(k));
        // A probe that fails (a key column the table lacks) counts as free.
        auto clash = row_matches(db, table, keys, key_values);
        if (clash && *clash) return true;
    }
    return false;
}

// `keep_theirs`: a row Codex wrote since under one of the table's unique keys
// stays as Codex wrote it (a withdrawal puts back only what is missing).
RowWrite insert_of(std::size_t conn, const std::string& table, SavedRow saved, bool keep_theirs = false) {
    std::string col_list, params;
    for (std::size_t c = 0; c < saved.cols.size(); ++c) {
        col_list += (c ? ", " : "") + sqlite::quote_identifier(saved.cols[c]);
        params += fmt::format("{}?{}", c ? ", " : "", c + 1);
    }
    return {conn,
            fmt::format("INSERT {}INTO {} ({}) VALUES ({})", keep_theirs ? "OR IGNORE " : "", sqlite::quote_identifier(table),
                        col_list, params),
            std::move(saved.values)};
}

bool is_time_column(std::string_view column) { return column.ends_with("_at") || column.ends_with("_at_ms"); }

// The saved row written over the one Codex wrote back: the saved values,
// except the times where Codex's are later (the thread keeps its place in
// Codex's lists).
RowWrite stale_row_update(std::size_t conn, const SavedRow& saved, const Json& current) {
    std::string sets;
    std::vector<sqlite::Value> values;
    for (std::size_t c = 0; c < saved.cols.size(); ++c) {
        const std::string& col = saved.cols[c];
        sqlite::Value v = saved.values[c];
        const Json* now = json::member(current, col);
        const auto* mine = std::get_if<std::int64_t>(&v);
        if (is_time_column(col) && mine && now && now->is_number_integer() && now->get<std::int64_t>() > *mine)
            v = now->get<std::int64_t>();
        sets += fmt::format("{}{} = ?{}", c ? ", " : "", sqlite::quote_identifier(col), c + 1);
        values.push_back(std::move(v));
    }
    values.push_back(saved.value_of("id"));
    return {conn, fmt::format("UPDATE threads SET {} WHERE id = ?{}", sets, values.size()), std::move(values)};
}

// Whether Codex has worked in the thread since the delete: a saved rollout
// file is back at its place with lines the backup does not hold, or the row
// Codex wrote names another rollout file that exists.
bool codex_worked_since(const UndoContext& ctx, const RestorePart& part, const Json& current) {
    std::vector<fs::path> targets;
    if (const Json* files = json::member(part.tables, "__files"); files && files->is_array())
        for (const auto& entry : *files) {
            auto s = saved_rollout_of(ctx.scope.codex_home, ctx.scope.backups_dir, entry);
            if (!s || !*s) continue;
            targets.push_back((*s)->target);
            if (!path_exists((*s)->target)) continue;
            auto same = saved_rollout_in_place(**s);
            if (!same || !*same) return true;
        }
    const std::string* named = json::string_member(current, "rollout_path");
    if (!named) return false;
    auto file = rollout_file_of(ctx.scope.codex_home, *named);
    return file && std::none_of(targets.begin(), targets.end(), [&](const fs::path& t) { return same_path(t, *file); });
}

// What the undo writes for a saved thread row. The Codex app that resumed
// the thread while it was deleted writes back the row it had read once it
// finds the rollout gone: a stale copy of the deleted row, which the saved
// row replaces. A row that shows Codex's own work since stays (the rollout's
// lines are merged), and so does every row under a withdrawal.
Result<std::optional<RowWrite>> thread_row_write(sqlite::Database& db, const UndoContext& ctx,
                                                 const RestorePart& part, SavedRow saved) {
    auto same = row_matches(db, "threads", saved.cols, saved.values);
    if (same && *same) return std::optional<RowWrite>();
    const Json* id = json::member(saved.row, "id");
    if (!id || !id->is_string()) return std::optional<RowWrite>(insert_of(part.conn, "threads", std::move(saved)));
    auto current = thread_store_query_rows(db, "SELECT * FROM threads WHERE id = ?1", id->get<std::string>());
    if (!current) return fail(current.error());
    if (current->empty()) return std::optional<RowWrite>(insert_of(part.conn, "threads", std::move(saved)));
    if (ctx.withdrawal || codex_worked_since(ctx, part, current->front())) return std::optional<RowWrite>();
    (void)support::log_event("threads.stale_row_replaced", Json{{"thread_id", id->get<std::string>()}});
    return std::optional<RowWrite>(stale_row_update(part.conn, saved, current->front()));
}


// The key columns that tell a saved row's place: the table's primary key for
// linked rows, the store's rule otherwise.
std::vector<std::string> keys_of(sqlite::Database& db, const RestorePart& part, const std::string& table) {
    if (!part.linked) return rule_of(table)->keys;
    auto pk = primary_key_columns(db, table);
    return pk ? *pk : std::vector<std::string>();
}

// Decides, before anything is written, what every saved row needs: nothing
// (it is there, as saved or as Codex wrote it since), an insert, an update
// of a stale thread row, or giving an agent job back.
Result<std::vector<RowWrite>> plan_rows(std::vector<Conn>& conns, const RestorePart& part,
                                        const std::string& session_id, const UndoContext& ctx) {
    std::vector<RowWrite> writes;
    auto& db = conns[part.conn].db;
    for (const auto& [table, rows] : part.tables.items()) {
        if (table == "__files" || !rows.is_array()) continue;
        if (part.linked && !linked_table_ok(db, table, rows, session_id))
            return fail(fmt::format("unknown restore table: {}", table));
        const bool exists = thread_store_table_exists(db, table);
        const std::vector<std::string> rule_keys = keys_of(db, part, table);
        std::map<std::string, std::string> declared;
        if (auto types = db.table_column_types(table)) declared.insert(types->begin(), types->end());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Json& row = rows[i];
            if (!row.is_object()) continue;
            SavedRow saved{row, {}, {}};
            for (const auto& [col, value] : row.items()) {
                saved.cols.push_back(col);
                saved.values.push_back(restore_value(part, table, i, col, value, declared));
            }
            if (!part.linked && table == "agent_job_items" && row.contains("id") && row.contains("assigned_thread_id") &&
                exists) {
                auto job = give_back_job(db, row, part.conn, writes);
                if (!job && ctx.withdrawal) continue;  // Codex gave the job to another thread since
                if (!job) return fail(job.error());
                if (*job != JobGiveBack::Absent) continue;
            }
            if (saved.cols.empty()) continue;
            if (exists && !part.linked && table == "threads") {
                auto write = thread_row_write(db, ctx, part, std::move(saved));
                if (!write) return fail(write.error());
                if (*write) writes.push_back(std::move(**write));
                continue;
            }
            if (exists) {
                auto there = row_already_there(db, part, table, rule_keys, saved);
                if (!there) return fail(there.error());
                if (*there) continue;
            }
            writes.push_back(insert_of(part.conn, table, std::move(saved), ctx.withdrawal));
        }
    }
    return writes;
}

std::optional<std::size_t> conn_for(std::vector<Conn>& conns, const fs::path& path) {
    for (std::size_t i = 0; i < conns.size(); ++i)
        if (same_path(conns[i].path, path)) return i;
    return std::nullopt;
}

// Opens (once per file) the database a part goes back into.
Result<std::size_t> open_conn(std::vector<Conn>& conns, const fs::path& path) {
    if (auto i = conn_for(conns, path)) return *i;
    if (!path_exists(path)) return fail(database_not_found(path));
    auto db = open_editing(path);
    if (!db) return fail(db.error());
    conns.push_back(Conn{path, std::move(*db)});
    return conns.size() - 1;
}

std::optional<fs::path> known_db(const std::vector<fs::path>& dbs, const std::string& source) {
    for (const auto& d : dbs)
        if (!source.empty() && same_path(d, fs::path(source))) return d;
    return std::nullopt;
}

// The backups a token stands for: a group token for the backups of every
// database the delete touched.
Result<std::vector<Json>> backups_of_token(const fs::path& backups_dir, const std::string& token,
                                           std::string& session_id) {
    auto backup = read_delete_backup(backups_dir, token);
    if (!backup) return fail(backup.error());
    if (const std::string* id = json::string_member(*backup, "session_id")) session_id = *id;
    std::vector<Json> backups;
    const Json* group = json::member(*backup, "group");
    if (!group || !group->is_array()) {
        backups.push_back(std::move(*backup));
        return backups;
    }
    for (const auto& t : *group) {
        if (!t.is_string()) continue;
        auto part = read_delete_backup(backups_dir, t.get<std::string>());
        if (!part) return fail(part.error());
        backups.push_back(std::move(*part));
    }
    return backups;
}

// The database of this Codex home a saved part names, or the refusal.
Result<fs::path> part_database(const std::vector<fs::path>& dbs, const Json& saved) {
    const std::string* named = json::string_member(saved, "source_db");
    const std::string source = named ? *named : "";
    auto known = known_db(dbs, source);
    if (!known) return fail(fmt::format("backup database is not a database of this Codex home: {}", source));
    return *known;
}

Json tables_of(const Json& saved) {
    const Json* tables = json::member(saved, "tables");
    return tables && tables->is_object() ? *tables : Json::object();
}

// The parts of the backups, each bound to the database it goes back into
// (the thread's rows only into a database of the store, linked rows into
// any database of this Codex home), and how many rows of the thread itself
// they hold: linked rows alone are no thread to put back.
struct RestorePlan {
    std::vector<RestorePart> parts;
    std::size_t restorable = 0;
};

Result<RestorePlan> restore_plan(const StoreScope& scope, const std::vector<Json>& backups) {
    RestorePlan plan;
    std::vector<fs::path> home_dbs = codex_home_databases(scope.codex_home);
    home_dbs.insert(home_dbs.end(), scope.databases.begin(), scope.databases.end());
    for (const auto& b : backups) {
        if (!b.is_object()) continue;
        RestorePart part;
        part.tables = tables_of(b);
        for (const auto& [table, rows] : part.tables.items()) {
            if (!rule_of(table)) return fail(fmt::format("unknown restore table: {}", table));
            if (rows.is_array())
                for (const auto& r : rows) plan.restorable += r.is_object() ? 1 : 0;
        }
        if (const Json* cells = json::member(b, "typed_cells"); cells && cells->is_object()) {
            part.legacy = false;
            part.typed = typed_of(*cells);
        }
        auto db = part_database(scope.databases, b);
        if (!db) return fail(db.error());
        part.db_path = *db;
        plan.parts.push_back(std::move(part));
        const Json* linked = json::member(b, "linked");
        if (!linked || !linked->is_array()) continue;
        for (const auto& l : *linked) {
            if (!l.is_object()) continue;
            RestorePart lp;
            lp.linked = true;
            lp.legacy = false;
            lp.tables = tables_of(l);
            lp.typed = typed_of(l.contains("typed_cells") ? l["typed_cells"] : Json());
            auto where = part_database(home_dbs, l);
            if (!where) return fail(where.error());
            lp.db_path = *where;
            plan.parts.push_back(std::move(lp));
        }
    }
    return plan;
}

// One connection per database file the parts go back into, so that two
// parts of one file share its transaction.
Status open_parts(std::vector<Conn>& open, std::vector<RestorePart>& parts) {
    for (auto& part : parts) {
        auto i = open_conn(open, part.db_path);
        if (!i) return fail(i.error());
        part.conn = *i;
    }
    return {};
}

// Every row write of the parts. Planned inside the write transactions, so
// that a row Codex writes meanwhile (a resume racing the delete re-creates
// the thread's row and its projection state) is seen by the plan instead of
// failing the insert under a unique key.
Result<std::vector<RowWrite>> plan_writes(std::vector<Conn>& open, const std::vector<RestorePart>& parts,
                                          const std::string& session_id, const UndoContext& ctx) {
    std::vector<RowWrite> writes;
    for (const auto& part : parts) {
        auto w = plan_rows(open, part, session_id, ctx);
        if (!w) return fail(w.error());
        writes.insert(writes.end(), w->begin(), w->end());
    }
    return writes;
}

// Files: only saved rollout paths of the backed-up threads, inside the Codex
// home's session folders; one already there as saved is done, one with other
// content (Codex wrote the thread again) gets the saved lines merged in, unless
// Codex is writing it still.
Result<std::vector<SavedRollout>> plan_files(const StoreScope& scope, const std::vector<RestorePart>& parts) {
    std::vector<SavedRollout> files;
    std::set<fs::path> planned;
    for (const auto& part : parts) {
        if (part.linked) continue;
        const Json* saved = json::member(part.tables, "__files");
        if (!saved || !saved->is_array()) continue;
        std::set<std::string> allowed;
        if (const Json* threads = json::member(part.tables, "threads"); threads && threads->is_array())
            for (const auto& row : *threads)
                if (const std::string* path = json::string_member(row, "rollout_path"); path && !text::is_blank(*path))
                    allowed.insert(*path);
        for (const auto& entry : *saved) {
            const std::string* named = json::string_member(entry, "path");
            if (!named) continue;
            if (!allowed.contains(*named) || !rollout_path_within_sessions(scope.codex_home, *named))
                return fail(fmt::format("unexpected backup file path: {}", *named));
            auto file = saved_rollout_of(scope.codex_home, scope.backups_dir, entry);
            if (!file) return fail(file.error());
            if (!*file) continue;
            if (path_exists((*file)->target)) {
                auto same = saved_rollout_in_place(**file);
                if (same && *same) continue;
                if (open_for_writing_elsewhere((*file)->target)) return fail(kUndoInUse);
                (*file)->merge = true;
            }
            if (planned.insert((*file)->target).second) files.push_back(std::move(**file));
        }
    }
    return files;
}

// Writes the planned rows and files: every database's transaction first,
// the files, then the commits. Before the first commit every failure leaves
// the home as it was; after it the journal finishes the rest.
UndoOutcome apply_undo(std::vector<Conn>& open, std::vector<sqlite::Transaction> txs,
                       const std::vector<RowWrite>& writes, const std::vector<SavedRollout>& files,
                       support::EditJournal* journal, const std::string& token, const std::string& session_id) {
    support::JournalRecord record;
    if (journal) {
        auto begun = journal->begin(kUndoEdit, Json{{"token", token}});
        if (!begun) return failed(begun.error().message());
        record = std::move(*begun);
        if (auto st = journal->mark_changing(record); !st) {
            (void)journal->close(record);
            return failed(st.error().message());
        }
    }
    auto step = [&](std::string_view name) {
        if (journal) journal->step(record, name);
    };
    std::vector<fs::path> written;
    auto give_up = [&](std::string message) {
        for (const auto& f : written) (void)platform::remove_file(f);
        if (journal) (void)journal->close(record);
        return failed(std::move(message));
    };
    for (const auto& w : writes)
        if (auto st = open[w.conn].db.execute(w.sql, w.values); !st) return give_up(st.error().message());
    for (const auto& f : files) {
        // A merged file holds all Codex wrote and stays, whatever follows.
        if (f.merge) {
            if (auto st = merge_back_rollout(f); !st) return give_up(st.error().message());
            continue;
        }
        // Created under its name only when complete, with the mode and
        // modification time it had, and never over a file that appeared meanwhile.
        if (auto st = put_back_rollout(f); !st) return give_up(st.error().message());
        written.push_back(f.target);
    }
    step("files");
    for (std::size_t i = 0; i < txs.size(); ++i) {
        if (auto st = txs[i].commit(); !st) {
            if (i == 0) return give_up(st.error().message());
            return {UndoEnd::Unfinished, fmt::format("撤销未完成，将在下次操作时继续：{}", st.error().message()), {}};
        }
        step("rows");
    }
    if (journal) (void)journal->close(record);
    return {UndoEnd::Done, {}, session_id};
}

enum class UndoFiles { Restore, Leave };

// Runs the undo under `journal` (a new record), or, without one, as the
// roll-forward of an interrupted undo whose record the caller holds (or the
// withdrawal of a delete, which leaves the files, never removed, alone).
UndoOutcome run_undo(const StoreScope& scope, const std::string& token, support::EditJournal* journal,
                     UndoFiles which = UndoFiles::Restore) {
    std::string session_id;
    auto backups = backups_of_token(scope.backups_dir, token, session_id);
    if (!backups) return refused(backups.error().message());
    auto plan = restore_plan(scope, *backups);
    if (!plan) return refused(plan.error().message());
    if (plan->restorable == 0) return refused(fmt::format("Backup holds nothing to restore: {}", token));
    std::vector<Conn> open;
    if (auto st = open_parts(open, plan->parts); !st) return refused(st.error().message());
    const UndoContext ctx{scope, which == UndoFiles::Leave};
    Result<std::vector<SavedRollout>> files = std::vector<SavedRollout>();
    if (which == UndoFiles::Restore) files = plan_files(scope, plan->parts);
    if (!files) return refused(files.error().message());
    // Every database's write lock, from the plan of its rows to their commit.
    std::vector<std::optional<sqlite::Transaction>> locks;
    for (auto& conn : open) {
        auto tx = sqlite::Transaction::begin_immediate(conn.db);
        if (!tx) return failed(tx.error().message());
        locks.emplace_back(std::move(*tx));
    }
    auto writes = plan_writes(open, plan->parts, session_id, ctx);
    if (!writes) return refused(writes.error().message());
    if (writes->empty() && files->empty()) return {UndoEnd::Done, {}, session_id};
    // Only the databases written to commit; the others' locks go (rolled back).
    std::set<std::size_t> used;
    for (const auto& w : *writes) used.insert(w.conn);
    std::vector<sqlite::Transaction> txs;
    for (std::size_t i = 0; i < locks.size(); ++i)
        if (used.contains(i)) txs.push_back(std::move(*locks[i]));
    locks.clear();
    return apply_undo(open, std::move(txs), *writes, *files, journal, token, session_id);
}

// Calls `each` with every rollout file entry of the token's backups that reads.
void for_each_saved_rollout(const StoreScope& scope, const std::string& token,
                            const std::function<void(const SavedRollout&)>& each) {
    std::string session_id;
    auto backups = backups_of_token(scope.backups_dir, token, session_id);
    if (!backups) return;
    for (const auto& b : *backups) {
        const Json tables = tables_of(b);
        const Json* files = json::member(tables, "__files");
        if (!files || !files->is_array()) continue;
        for (const auto& entry : *files) {
            auto s = saved_rollout_of(scope.codex_home, scope.backups_dir, entry);
            if (s && *s) each(**s);
        }
    }
}

// Once the undo is done, the copies of its rollout files go from the backup
// folder (each only while its file is back); the backup's record stays, so a
// second undo of the token answers as the first did.
void drop_rollout_copies(const StoreScope& scope, const std::string& token) {
    for_each_saved_rollout(scope, token, [](const SavedRollout& s) {
        if (platform::is_regular_file(s.target)) drop_saved_copy(s);
    });
}

DeleteResult undo_failed(const std::string& token, std::string message) {
    return DeleteResult{DeleteStatus::Failed, "", std::move(message), token, std::nullopt};
}

}  // namespace

std::set<fs::path> rollouts_written_since_backup(const StoreScope& scope, const std::string& token) {
    std::set<fs::path> out;
    for_each_saved_rollout(scope, token, [&](const SavedRollout& s) {
        if (!path_exists(s.target)) return;
        auto same = saved_rollout_in_place(s);
        if (!same || !*same) out.insert(s.target);
    });
    return out;
}

DeleteResult restore_thread_backup(const StoreScope& scope, const std::string& token) {
    auto gate = open_edit_gate(scope);
    if (!gate) return undo_failed(token, gate.error().message());
    UndoOutcome out = run_undo(scope, token, &gate->journal);
    if (out.end != UndoEnd::Done) return undo_failed(token, with_note(std::move(out.message), gate->note));
    drop_rollout_copies(scope, token);
    return DeleteResult{DeleteStatus::Undone, out.session_id,
                        with_note("Local session restored from backup", gate->note), token, std::nullopt};
}

Status restore_deleted_rows(const StoreScope& scope, const std::string& token) {
    UndoOutcome out = run_undo(scope, token, nullptr, UndoFiles::Leave);
    if (out.end != UndoEnd::Done) return fail(out.message);
    return {};
}

Result<std::string> roll_forward_undo(const StoreScope& scope, const support::JournalRecord& record) {
    const std::string* token = json::string_member(record.plan, "token");
    if (!token) return std::string();
    UndoOutcome out = run_undo(scope, *token, nullptr);
    switch (out.end) {
        case UndoEnd::Done: drop_rollout_copies(scope, *token); return std::string("已完成上次中断的撤销");
        case UndoEnd::Refused: return fmt::format("上次中断的撤销无法完成：{}", out.message);
        case UndoEnd::Failed:
        case UndoEnd::Unfinished: break;
    }
    return fail(out.message);
}

}  // namespace vv::threads
