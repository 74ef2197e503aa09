// The undo of a thread delete: the saved rows and rollout files put back from
// the delete's backup, in every database the delete touched or in none.
#include <deque>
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
#include "threads/delete.h"
#include "threads/edits.h"
#include "threads/rollout_backup.h"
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

// Whether the row is there as saved (an earlier undo, or never gone); a row
// under the same key with other values is a conflict.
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
        if (clash && *clash) return fail(fmt::format("restore conflict: {} row already exists", table));
    }
    return false;
}

RowWrite insert_of(std::size_t conn, const std::string& table, SavedRow saved) {
    std::string col_list, params;
    for (std::size_t c = 0; c < saved.cols.size(); ++c) {
        col_list += (c ? ", " : "") + sqlite::quote_identifier(saved.cols[c]);
        params += fmt::format("{}?{}", c ? ", " : "", c + 1);
    }
    return {conn, fmt::format("INSERT INTO {} ({}) VALUES ({})", sqlite::quote_identifier(table), col_list, params),
            std::move(saved.values)};
}

// The key columns that tell a saved row's place: the table's primary key for
// linked rows, the store's rule otherwise.
std::vector<std::string> keys_of(sqlite::Database& db, const RestorePart& part, const std::string& table) {
    if (!part.linked) return rule_of(table)->keys;
    auto pk = primary_key_columns(db, table);
    return pk ? *pk : std::vector<std::string>();
}

// Decides, before anything is written, what every saved row needs: nothing
// (it is there as saved), an insert, or giving an agent job back. A row
// there under the same key with other values is a conflict.
Result<std::vector<RowWrite>> plan_rows(std::vector<Conn>& conns, const RestorePart& part,
                                        const std::string& session_id) {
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
                if (!job) return fail(job.error());
                if (*job != JobGiveBack::Absent) continue;
            }
            if (saved.cols.empty()) continue;
            if (exists) {
                auto there = row_already_there(db, part, table, rule_keys, saved);
                if (!there) return fail(there.error());
                if (*there) continue;
            }
            writes.push_back(insert_of(part.conn, table, std::move(saved)));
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

// Every row write of the parts, with one connection per database file, so
// that two parts of one file share its transaction.
Result<std::vector<RowWrite>> plan_writes(std::vector<Conn>& open, std::vector<RestorePart>& parts,
                                          const std::string& session_id) {
    for (auto& part : parts) {
        auto i = open_conn(open, part.db_path);
        if (!i) return fail(i.error());
        part.conn = *i;
    }
    std::vector<RowWrite> writes;
    for (const auto& part : parts) {
        auto w = plan_rows(open, part, session_id);
        if (!w) return fail(w.error());
        writes.insert(writes.end(), w->begin(), w->end());
    }
    return writes;
}

// Files: only saved rollout paths of the backed-up threads, inside the Codex
// home's session folders; one already there as saved is done, one with other
// content is a conflict.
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
                return fail(fmt::format("restore conflict: file already exists: {}", *named));
            }
            if (planned.insert((*file)->target).second) files.push_back(std::move(**file));
        }
    }
    return files;
}

// Writes the planned rows and files: every database's transaction first,
// the files, then the commits. Before the first commit every failure leaves
// the home as it was; after it the journal finishes the rest.
UndoOutcome apply_undo(std::vector<Conn>& open, const std::vector<RowWrite>& writes,
                       const std::vector<SavedRollout>& files, support::EditJournal* journal, const std::string& token,
                       const std::string& session_id) {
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
    std::vector<sqlite::Transaction> txs;
    std::set<std::size_t> used;
    for (const auto& w : writes) used.insert(w.conn);
    for (std::size_t i : used) {
        auto tx = sqlite::Transaction::begin_immediate(open[i].db);
        if (!tx) return give_up(tx.error().message());
        txs.push_back(std::move(*tx));
    }
    for (const auto& w : writes)
        if (auto st = open[w.conn].db.execute(w.sql, w.values); !st) return give_up(st.error().message());
    for (const auto& f : files) {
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
    auto writes = plan_writes(open, plan->parts, session_id);
    if (!writes) return refused(writes.error().message());
    Result<std::vector<SavedRollout>> files = std::vector<SavedRollout>();
    if (which == UndoFiles::Restore) files = plan_files(scope, plan->parts);
    if (!files) return refused(files.error().message());
    if (writes->empty() && files->empty()) return {UndoEnd::Done, {}, session_id};
    return apply_undo(open, *writes, *files, journal, token, session_id);
}

DeleteResult undo_failed(const std::string& token, std::string message) {
    return DeleteResult{DeleteStatus::Failed, "", std::move(message), token, std::nullopt};
}

}  // namespace

DeleteResult restore_thread_backup(const StoreScope& scope, const std::string& token) {
    auto gate = open_edit_gate(scope);
    if (!gate) return undo_failed(token, gate.error().message());
    UndoOutcome out = run_undo(scope, token, &gate->journal);
    if (out.end != UndoEnd::Done) return undo_failed(token, with_note(std::move(out.message), gate->note));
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
        case UndoEnd::Done: return std::string("已完成上次中断的撤销");
        case UndoEnd::Refused: return fmt::format("上次中断的撤销无法完成：{}", out.message);
        case UndoEnd::Failed:
        case UndoEnd::Unfinished: break;
    }
    return fail(out.message);
}

}  // namespace vv::threads
