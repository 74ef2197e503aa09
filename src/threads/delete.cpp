#include "threads/delete.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "platform/process_files.h"
#include "support/atomic_write.h"
#include "support/event_log.h"
#include "threads/edits.h"
#include "threads/rollout_backup.h"
#include "threads/rollout_lines.h"
#include "threads/storage.h"
#include "threads/thread_tables.h"

namespace vv::threads {

const char* delete_status_name(DeleteStatus s) {
    switch (s) {
        case DeleteStatus::ServerDeleted: return "server_deleted";
        case DeleteStatus::LocalDeleted: return "local_deleted";
        case DeleteStatus::Partial: return "partial";
        case DeleteStatus::Failed: return "failed";
        case DeleteStatus::Undone: return "undone";
    }
    return "failed";
}

Json delete_result_json(const DeleteResult& r) {
    Json j = Json::object();
    j["status"] = delete_status_name(r.status);
    j["session_id"] = r.session_id;
    j["message"] = r.message;
    j["undo_token"] = r.undo_token ? Json(*r.undo_token) : Json(nullptr);
    j["backup_path"] = r.backup_path ? Json(*r.backup_path) : Json(nullptr);
    return j;
}

DeleteResult delete_result_failed(std::string session_id, std::string message) {
    return DeleteResult{DeleteStatus::Failed, std::move(session_id), std::move(message), std::nullopt, std::nullopt};
}

DeleteResult delete_result_failed_with_backup(std::string session_id, std::string message, std::string token,
                                              const fs::path& backup) {
    return DeleteResult{DeleteStatus::Failed, std::move(session_id), std::move(message), std::move(token),
                        platform::display(backup)};
}

DeleteResult delete_result_local_deleted(std::string session_id, std::string token, const fs::path& backup) {
    return DeleteResult{DeleteStatus::LocalDeleted, std::move(session_id), "已从本地存储删除", std::move(token),
                        platform::display(backup)};
}

fs::path thread_backup_path(const fs::path& backups_dir, std::string_view token) {
    std::string name;
    for (char c : token) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (keep) name += c;
    }
    return backups_dir / (name + ".json");
}

Result<std::string> new_undo_token() {
    auto uuid = crypto::uuid_v4_bytes();
    if (!uuid) return fail(uuid.error());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timefmt::now().time_since_epoch());
    long long s = secs.count() < 0 ? 0 : static_cast<long long>(secs.count());
    return fmt::format("{}-{}", s, crypto::to_hex(*uuid));
}

namespace {

constexpr const char* kNotFound = "Thread not found in local storage";
constexpr const char* kInUse = "该对话的记录文件正在被其他程序写入（Codex 可能正在运行这个对话），请等它结束后再删除";
constexpr const char* kLeftOutside = "rollout 文件不在 Codex 数据目录内，已保留";
constexpr const char* kWithdrawn = "该对话刚刚被其他程序打开，删除已撤回，请稍后重试";

// Tables with a thread_id column that are not the thread's own data: Codex's
// diagnostic log, which it prunes itself and which a delete must not grow
// into a backup of every log line.
const std::set<std::string>& not_thread_data() {
    static const std::set<std::string> tables = {"logs"};
    return tables;
}

// The children a layout's own plan backs up and deletes by thread_id; the
// linked rows leave them to it.
const std::set<std::string>& planned_tables(ThreadStoreSchema schema) {
    static const std::set<std::string> threads = [] {
        std::set<std::string> names;
        for (const auto& t : thread_tables())
            if (t.child_condition) names.insert(t.name);
        return names;
    }();
    static const std::set<std::string> automation = {"automation_runs", "inbox_items"};
    static const std::set<std::string> none;
    if (schema == ThreadStoreSchema::Threads) return threads;
    if (schema == ThreadStoreSchema::AutomationRuns) return automation;
    return none;
}

const char* schema_name(ThreadStoreSchema s) {
    switch (s) {
        case ThreadStoreSchema::Sessions: return "sessions";
        case ThreadStoreSchema::Threads: return "threads";
        case ThreadStoreSchema::AutomationRuns: return "automation_runs";
        case ThreadStoreSchema::Unsupported: break;
    }
    return "unsupported";
}

ThreadStoreSchema schema_of(std::string_view name) {
    if (name == "sessions") return ThreadStoreSchema::Sessions;
    if (name == "threads") return ThreadStoreSchema::Threads;
    if (name == "automation_runs") return ThreadStoreSchema::AutomationRuns;
    return ThreadStoreSchema::Unsupported;
}

// What one thread-store database holds of the thread, read before anything changes.
struct DbPlan {
    fs::path db_path;
    ThreadStoreSchema schema = ThreadStoreSchema::Unsupported;
    std::string id;  // the id its queries use
    Json tables = Json::object();
    Json typed = Json::object();
    std::vector<RolloutInBackup> rollouts;  // backed up, then removed
    std::vector<std::string> left;          // rollout files outside the session folders, never touched
    std::string token;
    fs::path backup;
};

// Rows of the thread in another table that has a thread_id column.
struct LinkedPart {
    fs::path db_path;
    Json tables = Json::object();
    Json typed = Json::object();
};

struct PlanOrFailure {
    std::optional<DbPlan> plan;
    DeleteResult failure;
};

PlanOrFailure failure(std::string id, std::string message) {
    return PlanOrFailure{std::nullopt, delete_result_failed(std::move(id), std::move(message))};
}

PlanOrFailure plan_in_db(const StoreScope& scope, const fs::path& db_path, const std::string& id) {
    if (!path_exists(db_path)) return failure(id, database_not_found(db_path));
    auto db = open_reading(db_path);
    if (!db) return failure(id, db.error().message());
    auto schema = thread_store_detect_schema(*db);
    if (!schema) return failure(id, schema.error().message());
    DbPlan p;
    p.db_path = db_path;
    p.schema = *schema;
    auto select = [&](const char* table, const char* cond) {
        return thread_store_select_rows(*db, p.tables, table, cond, p.id, &p.typed);
    };
    switch (*schema) {
        case ThreadStoreSchema::Unsupported: return failure(id, "Unsupported local storage schema");

        case ThreadStoreSchema::Sessions: {
            p.id = id;
            if (auto st = select("sessions", "id = ?1"); !st) return failure(id, st.error().message());
            if (p.tables["sessions"].empty()) return failure(id, "Session not found in local storage");
            p.tables["messages"] = Json::array();
            if (auto st = select("messages", "session_id = ?1"); !st) return failure(id, st.error().message());
            break;
        }

        case ThreadStoreSchema::Threads: {
            p.id = strip_local_prefix(id);
            if (auto st = select("threads", "id = ?1"); !st) return failure(id, st.error().message());
            if (p.tables["threads"].empty()) return failure(id, kNotFound);
            for (const auto& t : thread_tables())
                if (t.child_condition)
                    if (auto st = select(t.name, t.child_condition); !st) return failure(id, st.error().message());
            // Only rollout files inside the Codex home's session folders are
            // backed up and removed: a row naming any other file leaves it alone.
            for (const auto& row : p.tables["threads"]) {
                const std::string* named = json::string_member(row, "rollout_path");
                if (!named) continue;
                auto file = rollout_file_of(scope.codex_home, *named);
                if (!file) {
                    if (rollout_outside_sessions(scope.codex_home, *named)) p.left.push_back(*named);
                    continue;
                }
                bool seen = false;
                for (const auto& r : p.rollouts) seen = seen || r.file == *file;
                if (!seen) p.rollouts.push_back(RolloutInBackup{*named, *file, {}, {}, {}});
            }
            break;
        }

        case ThreadStoreSchema::AutomationRuns: {
            p.id = strip_local_prefix(id);
            for (const char* table : {"automation_runs", "inbox_items"})
                if (auto st = select(table, "thread_id = ?1"); !st) return failure(id, st.error().message());
            bool any = false;
            for (const auto& [k, v] : p.tables.items()) any = any || (v.is_array() && !v.empty());
            if (!any) return failure(id, kNotFound);
            break;
        }
    }
    return PlanOrFailure{std::move(p), {}};
}

// The thread's rows in the tables of the home's databases that have a
// thread_id column and are not covered by a layout's plan. A file that does
// not open as a database is not Codex's and is passed over.
Result<std::vector<LinkedPart>> linked_rows(const StoreScope& scope, const std::vector<DbPlan>& plans,
                                            const std::string& thread_id) {
    std::vector<fs::path> dbs = codex_home_databases(scope.codex_home);
    for (const auto& p : plans)
        if (std::none_of(dbs.begin(), dbs.end(), [&](const fs::path& d) { return same_path(d, p.db_path); }))
            dbs.push_back(p.db_path);
    std::vector<LinkedPart> out;
    for (const auto& path : dbs) {
        auto db = open_reading(path);
        if (!db) continue;
        auto tables = thread_id_tables(*db);
        if (!tables) continue;
        const DbPlan* own = nullptr;
        for (const auto& p : plans)
            if (same_path(p.db_path, path)) own = &p;
        LinkedPart part;
        part.db_path = path;
        for (const auto& t : *tables) {
            if (not_thread_data().contains(t)) continue;
            if (own && planned_tables(own->schema).contains(t)) continue;
            Json found = Json::object();
            if (auto st = thread_store_select_rows(*db, found, t, "thread_id = ?1", thread_id, &part.typed); !st)
                return fail(st.error());
            if (found.contains(t) && !found[t].empty()) part.tables[t] = std::move(found[t]);
        }
        if (!part.tables.empty()) out.push_back(std::move(part));
    }
    return out;
}

Json linked_json(const std::vector<LinkedPart>& linked) {
    Json arr = Json::array();
    for (const auto& l : linked) {
        Json e = Json::object();
        e["source_db"] = platform::display(l.db_path);
        e["tables"] = l.tables;
        e["typed_cells"] = l.typed;
        arr.push_back(std::move(e));
    }
    return arr;
}

Result<std::string> backup_text(const DbPlan& p, const std::vector<LinkedPart>* linked) {
    Json obj = Json::object();
    obj["token"] = p.token;
    obj["session_id"] = p.id;
    obj["source_db"] = platform::display(p.db_path);
    obj["tables"] = p.tables;
    // Always present, so that a restore tells this backup from one written
    // before cells kept their types.
    obj["typed_cells"] = p.typed;
    if (linked && !linked->empty()) obj["linked"] = linked_json(*linked);
    return json::to_pretty(obj);
}

Status prepare_backups_dir(const fs::path& dir) {
    auto st = platform::create_directories(dir, platform::FileAccess::UserOnly);
    if (st) st = platform::restrict_to_user(dir);
    if (!st) return fail(st.error().context(fmt::format("failed to create backup directory {}", platform::display(dir))));
    // Half-written backups of deletes that were killed: they hold conversations.
    (void)platform::remove_stale_temp_files(dir, ".", ".tmp");
    return {};
}

Status write_backup(const fs::path& path, const std::string& text) {
    return support::write_file_atomically(path, text, platform::FileAccess::UserOnly);
}

// ---- the steps, shared by a delete and its roll-forward ------------------------------------

// One database's share of the delete: the layout's plan and the linked tables.
struct DbWork {
    fs::path path;
    std::optional<ThreadStoreSchema> schema;
    std::string id;  // the plan's id
    std::vector<std::string> linked;
    std::string linked_id;
};

Status delete_plan_rows(sqlite::Database& db, ThreadStoreSchema schema, const std::string& id) {
    switch (schema) {
        case ThreadStoreSchema::Sessions:
            if (auto st = thread_store_delete_rows(db, "messages", "session_id = ?1", id); !st) return st;
            return thread_store_delete_rows(db, "sessions", "id = ?1", id);
        case ThreadStoreSchema::Threads: {
            for (const auto& t : thread_tables()) {
                if (!t.child_condition || std::string_view(t.name) == "agent_job_items") continue;
                if (auto st = thread_store_delete_rows(db, t.name, t.child_condition, id); !st) return st;
            }
            if (thread_store_table_exists(db, "agent_job_items")) {
                auto has = thread_store_has_columns(db, "agent_job_items", {"assigned_thread_id"});
                if (!has) return fail(has.error());
                if (*has) {
                    auto st = db.execute(
                        "UPDATE agent_job_items SET assigned_thread_id = NULL WHERE assigned_thread_id = ?1",
                        {sqlite::Value(id)});
                    if (!st) return st;
                }
            }
            return db.execute("DELETE FROM threads WHERE id = ?1", {sqlite::Value(id)});
        }
        case ThreadStoreSchema::AutomationRuns:
            for (const char* table : {"automation_runs", "inbox_items"})
                if (auto st = thread_store_delete_rows(db, table, "thread_id = ?1", id); !st) return st;
            return {};
        case ThreadStoreSchema::Unsupported: break;
    }
    return {};
}

// How long the checkpoint after a delete waits for Codex's readers to move
// on: a moment, never the store's whole busy timeout, which Codex's own
// writes would wait out behind it.
constexpr std::chrono::milliseconds kCheckpointWait{200};

// Copies the overwritten pages of a committed delete from the write-ahead log
// into the database file and empties the log, so that no copy of the
// thread's text stays in either. Where Codex's readers keep the log, the
// pages are copied as far as they allow and the log says what remains.
void checkpoint_after_delete(sqlite::Database& db) {
    (void)db.execute(fmt::format("PRAGMA busy_timeout = {}", kCheckpointWait.count()));
    auto busy_after = [&](const char* mode) -> std::optional<std::int64_t> {
        auto stmt = db.prepare(fmt::format("PRAGMA wal_checkpoint({})", mode));
        if (!stmt) return std::nullopt;
        auto row = stmt->step();
        if (!row || !*row) return std::nullopt;
        return stmt->column_int(0);
    };
    auto truncated = busy_after("TRUNCATE");
    if (truncated && *truncated == 0) return;
    auto passive = busy_after("PASSIVE");
    (void)support::log_event("threads.checkpoint_partial",
                             Json{{"db", platform::display(db.path())},
                                  {"passive_busy", passive ? Json(*passive) : Json(nullptr)},
                                  {"note", "Codex 仍打开着数据库：已删除对话的旧页在 WAL 中保留到 Codex 关闭数据库"}});
}

Status delete_work_rows(sqlite::Database& db, const DbWork& w) {
    if (w.schema)
        if (auto st = delete_plan_rows(db, *w.schema, w.id); !st) return st;
    for (const auto& t : w.linked)
        if (auto st = thread_store_delete_rows(db, t, "thread_id = ?1", w.linked_id); !st) return st;
    return {};
}

struct WorkOutcome {
    std::size_t committed = 0;
    std::optional<Error> error;
    bool withdrawn = false;  // a rollout file changed: nothing was committed
};

// Takes the write lock of every database first, deletes in all of them, looks
// once more at the rollout files, then commits one after the other: a lock,
// an error or a changed file before the first commit leaves every database as
// it was. A database that is gone counts as done. The connections overwrite
// what they delete, so the thread's text does not stay in free pages.
WorkOutcome run_delete_work(const std::vector<DbWork>& work, const support::EditJournal& journal,
                            const support::JournalRecord& record, const std::function<bool()>& files_changed) {
    std::deque<sqlite::Database> dbs;
    std::vector<sqlite::Transaction> txs;
    WorkOutcome out;
    for (const auto& w : work) {
        if (!path_exists(w.path)) {
            dbs.emplace_back();
            continue;
        }
        auto db = open_editing(w.path);
        if (!db) return {0, db.error()};
        if (auto st = db->execute("PRAGMA secure_delete = ON"); !st) return {0, st.error()};
        dbs.push_back(std::move(*db));
    }
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (!dbs[i].handle()) continue;
        auto tx = sqlite::Transaction::begin_immediate(dbs[i]);
        if (!tx) return {0, tx.error()};
        txs.push_back(std::move(*tx));
        if (auto st = delete_work_rows(dbs[i], work[i]); !st) return {0, st.error()};
    }
    if (files_changed()) return {0, Error(kWithdrawn), true};
    for (auto& tx : txs) {
        if (auto st = tx.commit(); !st) {
            out.error = st.error();
            return out;
        }
        ++out.committed;
        journal.step(record, "rows");
    }
    for (auto& db : dbs)
        if (db.handle()) checkpoint_after_delete(db);
    return out;
}

// Removes the rollout files (a missing one counts as removed); the failures as "{path}: {error}".
std::vector<std::string> remove_rollout_files(const std::vector<std::string>& files) {
    std::vector<std::string> problems;
    std::set<std::string> done;
    for (const auto& path : files) {
        if (!done.insert(path).second) continue;
        std::error_code ec;
        fs::remove(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            problems.push_back(fmt::format("{}: {}", path, Error::os(ec).message()));
    }
    return problems;
}

// The journal's plan of a delete: every database with what it deletes there,
// the rollout files and the backups.
Json record_plan(const std::vector<DbWork>& work, const std::vector<std::string>& files,
                 const std::vector<fs::path>& backups, const std::string& token) {
    Json dbs = Json::array();
    for (const auto& w : work) {
        Json e = Json::object();
        e["path"] = platform::display(w.path);
        e["schema"] = w.schema ? Json(schema_name(*w.schema)) : Json(nullptr);
        e["id"] = w.id;
        e["linked"] = w.linked;
        e["linked_id"] = w.linked_id;
        dbs.push_back(std::move(e));
    }
    Json b = Json::array();
    for (const auto& p : backups) b.push_back(platform::display(p));
    return Json{{"databases", std::move(dbs)}, {"files", files}, {"backups", std::move(b)}, {"token", token}};
}

std::vector<DbWork> work_of(const Json& plan) {
    std::vector<DbWork> work;
    const Json* dbs = json::member(plan, "databases");
    if (!dbs || !dbs->is_array()) return work;
    for (const auto& e : *dbs) {
        const std::string* path = json::string_member(e, "path");
        if (!path) continue;
        DbWork w;
        w.path = *path;
        if (const std::string* s = json::string_member(e, "schema")) w.schema = schema_of(*s);
        if (const std::string* id = json::string_member(e, "id")) w.id = *id;
        if (const std::string* id = json::string_member(e, "linked_id")) w.linked_id = *id;
        if (const Json* l = json::member(e, "linked"); l && l->is_array())
            for (const auto& t : *l)
                if (t.is_string()) w.linked.push_back(t.get<std::string>());
        work.push_back(std::move(w));
    }
    return work;
}

std::vector<std::string> strings_of(const Json& plan, std::string_view key) {
    std::vector<std::string> out;
    const Json* list = json::member(plan, key);
    if (list && list->is_array())
        for (const auto& v : *list)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Drops the backups of a delete that changed nothing.
void remove_backups(const std::vector<std::string>& backups) {
    for (const auto& b : backups) (void)platform::remove_file(b);
}

std::vector<DbWork> work_for(const std::vector<DbPlan>& plans, const std::vector<LinkedPart>& linked,
                             const std::string& thread_id) {
    std::vector<DbWork> work;
    for (const auto& p : plans) work.push_back(DbWork{p.db_path, p.schema, p.id, {}, thread_id});
    for (const auto& l : linked) {
        auto it = std::find_if(work.begin(), work.end(), [&](const DbWork& w) { return same_path(w.path, l.db_path); });
        if (it == work.end()) it = work.insert(work.end(), DbWork{l.db_path, std::nullopt, "", {}, thread_id});
        for (const auto& [t, rows] : l.tables.items()) it->linked.push_back(t);
    }
    return work;
}

// What a delete reads before it changes anything: the thread's plan in every
// database that holds it, its linked rows, and its rollout files.
struct DeletePlan {
    std::vector<DbPlan> plans;
    std::vector<LinkedPart> linked;
    std::string thread_id;
    // Every plan's rollout files, as backed up (set by write_delete_backups).
    std::vector<RolloutInBackup> rollouts;
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& p : plans)
            for (const auto& r : p.rollouts) out.push_back(r.file.string());
        return out;
    }
};
using DeletePlanOrFailure = std::variant<DeletePlan, DeleteResult>;

DeletePlanOrFailure read_delete_plan(const StoreScope& scope, const std::string& session_id) {
    DeleteResult result = delete_result_failed(session_id, kNotFound);
    DeletePlan d;
    for (const auto& db : scope.databases) {
        PlanOrFailure p = plan_in_db(scope, db, session_id);
        if (p.plan) d.plans.push_back(std::move(*p.plan));
        else if (d.plans.empty()) result = std::move(p.failure);
    }
    if (d.plans.empty()) return result;
    d.thread_id = d.plans.front().id;
    auto linked = linked_rows(scope, d.plans, d.thread_id);
    if (!linked) return delete_result_failed(session_id, linked.error().message());
    d.linked = std::move(*linked);
    return d;
}

// Whether Codex is writing one of the files: it would get the rest of the
// turn after its removal, and the thread a row again that no undo could mend.
bool any_open_for_writing(const std::vector<std::string>& files) {
    if (files.empty()) return false;
    const auto busy = platform::files_open_for_writing_by_others(std::vector<fs::path>(files.begin(), files.end()));
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return open_for_writing_elsewhere(f, &busy); });
}

// The undo tokens: one a database, and one for the whole delete when several
// databases held the thread, so that its undo puts every one of them back.
struct DeleteTokens {
    std::vector<fs::path> backups;     // each database's record and rollout copies, then the group's
    std::optional<std::string> group;
};

Result<DeleteTokens> assign_tokens(const fs::path& backups_dir, std::vector<DbPlan>& plans) {
    DeleteTokens t;
    for (auto& p : plans) {
        auto token = new_undo_token();
        if (!token) return fail(token.error());
        p.token = *token;
        p.backup = thread_backup_path(backups_dir, p.token);
        t.backups.push_back(p.backup);
        for (std::size_t i = 0; i < p.rollouts.size(); ++i) {
            p.rollouts[i].saved_name = fmt::format("{}.rollout-{}.jsonl", p.backup.stem().string(), i + 1);
            t.backups.push_back(backups_dir / p.rollouts[i].saved_name);
        }
    }
    if (plans.size() >= 2) {
        auto token = new_undo_token();
        if (!token) return fail(token.error());
        t.group = *token;
        t.backups.push_back(thread_backup_path(backups_dir, *t.group));
    }
    return t;
}

// Copies a plan's rollout files into the backup folder and lists them under
// "__files"; a file that cannot be read is left out (and so is not removed).
// False when a file changed while it was copied.
Result<bool> save_plan_rollouts(const fs::path& backups_dir, DbPlan& p) {
    Json entries = Json::array();
    std::vector<RolloutInBackup> kept;
    for (auto& r : p.rollouts) {
        auto entry = save_rollout(backups_dir, r);
        if (entry) {
            entries.push_back(std::move(*entry));
            kept.push_back(r);
            continue;
        }
        if (r.identity.present && !(platform::file_identity(r.file) == r.identity)) return false;
    }
    p.rollouts = std::move(kept);
    if (!entries.empty()) p.tables["__files"] = std::move(entries);
    return true;
}

// Every database's backup (the first with the linked rows), then the group's.
// False when a rollout file changed while it was copied.
Result<bool> write_delete_backups(const fs::path& backups_dir, DeletePlan& d, const DeleteTokens& t) {
    if (auto st = prepare_backups_dir(backups_dir); !st) return fail(st.error());
    for (std::size_t i = 0; i < d.plans.size(); ++i) {
        auto saved = save_plan_rollouts(backups_dir, d.plans[i]);
        if (!saved) return fail(saved.error());
        if (!*saved) return false;
        d.rollouts.insert(d.rollouts.end(), d.plans[i].rollouts.begin(), d.plans[i].rollouts.end());
        auto text = backup_text(d.plans[i], i == 0 ? &d.linked : nullptr);
        if (!text) return fail(text.error());
        if (auto st = write_backup(d.plans[i].backup, *text); !st) return fail(st.error());
    }
    if (!t.group) return true;
    Json group = Json::array();
    for (const auto& p : d.plans) group.push_back(p.token);
    auto text = json::to_pretty(Json{{"token", *t.group}, {"session_id", d.thread_id}, {"group", std::move(group)}});
    if (!text) return fail(text.error());
    if (auto st = write_backup(t.backups.back(), *text); !st) return fail(st.error());
    return true;
}

// The answer of a delete whose rows are gone: the undo token of the whole
// delete, and the files that could not be removed.
DeleteResult deleted_answer(const fs::path& backups_dir, const DeletePlan& d, const DeleteTokens& t,
                            const std::vector<std::string>& problems) {
    const DbPlan& last = d.plans.back();
    DeleteResult result = delete_result_local_deleted(last.id, last.token, last.backup);
    if (t.group) {
        result.undo_token = *t.group;
        result.backup_path = platform::display(thread_backup_path(backups_dir, *t.group));
        result.message = fmt::format("已从 {} 个本地存储删除", d.plans.size());
    }
    if (!problems.empty()) {
        std::string joined;
        for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
        result.status = DeleteStatus::Failed;
        result.message = "本地数据库已删除，但文件删除失败：" + joined;
        return result;
    }
    std::string left;
    for (const auto& p : d.plans)
        for (const auto& l : p.left) left += (left.empty() ? "" : "; ") + l;
    if (!left.empty()) result.message += fmt::format("；{}：{}", kLeftOutside, left);
    return result;
}

std::vector<std::string> display_paths(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

// The rows of a delete whose rollout file another program opened after they
// were committed go back from the backup; the record says so first, so that
// a crash meanwhile finishes putting them back rather than the delete.
Status withdraw_committed_delete(const StoreScope& scope, support::EditJournal& journal,
                                 support::JournalRecord& record, const std::string& token,
                                 const std::vector<fs::path>& backups) {
    record.plan["withdrawn"] = true;
    if (auto st = journal.mark_changing(record); !st) return st;
    if (auto st = restore_deleted_rows(scope, token); !st) return st;
    journal.step(record, "withdrawn");
    remove_backups(display_paths(backups));
    return journal.close(record);
}

}  // namespace

// A delete ends in one of three ways: nothing changed (a failure before the
// first commit, or a rollout file that another program opened or wrote while
// the delete ran), rows and files gone, or rows gone and a file that could not
// be removed. The rollout files are looked at three times after the look
// before the backup: once the backup is complete, while every database's
// write lock is held just before the commits, and after the commits just
// before the removal; a change at the last look puts the rows back from the
// backup. What remains is the time between that last look and the removal
// (microseconds): a program that opens the file then writes into a file the
// delete removes.
DeleteResult delete_thread_everywhere(const StoreScope& scope, const std::string& session_id) {
    auto gate = open_edit_gate(scope);
    if (!gate) return delete_result_failed(session_id, gate.error().message());
    auto noted = [&](DeleteResult r) {
        r.message = with_note(std::move(r.message), gate->note);
        return r;
    };

    auto read = read_delete_plan(scope, session_id);
    if (auto* failed = std::get_if<DeleteResult>(&read)) return noted(std::move(*failed));
    DeletePlan& d = std::get<DeletePlan>(read);
    if (any_open_for_writing(d.files())) return noted(delete_result_failed(session_id, kInUse));
    auto tokens = assign_tokens(scope.backups_dir, d.plans);
    if (!tokens) return noted(delete_result_failed(session_id, tokens.error().message()));

    const std::vector<DbWork> work = work_for(d.plans, d.linked, d.thread_id);
    const DbPlan& last = d.plans.back();
    const std::string answer_token = tokens->group.value_or(last.token);
    const fs::path answer_backup = thread_backup_path(scope.backups_dir, answer_token);
    auto& journal = gate->journal;
    auto record = journal.begin(kDeleteEdit, record_plan(work, d.files(), tokens->backups, answer_token));
    if (!record) return noted(delete_result_failed(session_id, record.error().message()));
    auto drop = [&](const std::string& message) {
        remove_backups(display_paths(tokens->backups));
        (void)journal.close(*record);
        return noted(delete_result_failed(session_id, message));
    };
    auto wrote = write_delete_backups(scope.backups_dir, d, *tokens);
    if (!wrote) return drop(wrote.error().message());
    if (!*wrote) return drop(kWithdrawn);
    journal.step(*record, "backup");
    if (rollouts_changed_since_backup(d.rollouts)) return drop(kWithdrawn);
    record->plan["files"] = d.files();
    if (auto st = journal.mark_changing(*record); !st) return drop(st.error().message());

    // Under the write locks only the files' identity is looked at again: the
    // full look just before found no writer, and the one after the commits
    // looks for writers once more.
    WorkOutcome rows = run_delete_work(work, journal, *record,
                                       [&] { return rollouts_changed_since_backup(d.rollouts, Look::IdentityOnly); });
    if (rows.withdrawn) return drop(kWithdrawn);
    if (rows.error) {
        if (rows.committed == 0) {
            // Nothing changed: the edit is rolled back; the backup stays for the record.
            (void)journal.close(*record);
            return noted(delete_result_failed_with_backup(last.id, rows.error->message(), answer_token, answer_backup));
        }
        // Some databases are committed: the journal finishes the rest before the next edit.
        return noted(delete_result_failed_with_backup(
            last.id, fmt::format("删除未完成，将在下次操作时继续：{}", rows.error->message()), answer_token,
            answer_backup));
    }
    if (rollouts_changed_since_backup(d.rollouts)) {
        if (auto st = withdraw_committed_delete(scope, journal, *record, answer_token, tokens->backups); !st)
            return noted(delete_result_failed_with_backup(
                last.id, fmt::format("删除撤回未完成，将在下次操作时继续：{}", st.error().message()), answer_token,
                answer_backup));
        return noted(delete_result_failed(session_id, kWithdrawn));
    }
    const auto problems = remove_rollout_files(d.files());
    journal.step(*record, "files");
    (void)journal.close(*record);
    return noted(deleted_answer(scope.backups_dir, d, *tokens, problems));
}

Result<std::string> roll_forward_delete(const StoreScope& scope, const support::JournalRecord& record) {
    const Json* withdrawn = json::member(record.plan, "withdrawn");
    if (withdrawn && withdrawn->is_boolean() && withdrawn->get<bool>()) {
        // Another program opened the thread's file: its rows go back.
        const std::string* token = json::string_member(record.plan, "token");
        if (token)
            if (auto st = restore_deleted_rows(scope, *token); !st) return fail(st.error());
        remove_backups(strings_of(record.plan, "backups"));
        return std::string("已撤回上次中断的删除");
    }
    // The rows first (each step counts what is gone as done), then the files.
    for (const auto& w : work_of(record.plan)) {
        if (!path_exists(w.path)) continue;
        auto db = open_editing(w.path);
        if (!db) return fail(db.error());
        if (auto st = db->execute("PRAGMA secure_delete = ON"); !st) return fail(st.error());
        auto tx = sqlite::Transaction::begin_immediate(*db);
        if (!tx) return fail(tx.error());
        if (auto st = delete_work_rows(*db, w); !st) return fail(st.error());
        if (auto st = tx->commit(); !st) return fail(st.error());
        checkpoint_after_delete(*db);
    }
    // A file Codex has written again since the backup holds its new work: it
    // stays, and the undo merges the saved lines into it.
    const std::string* token = json::string_member(record.plan, "token");
    const auto rewritten = token ? rollouts_written_since_backup(scope, *token) : std::set<fs::path>();
    std::vector<std::string> files;
    for (auto& f : strings_of(record.plan, "files"))
        if (!rewritten.contains(fs::path(f))) files.push_back(std::move(f));
    (void)remove_rollout_files(files);
    return std::string("已完成上次中断的删除");
}

Result<std::string> roll_back_delete(const StoreScope& scope, const support::JournalRecord& record) {
    remove_backups(strings_of(record.plan, "backups"));
    // A copy cut short by the kill.
    (void)platform::remove_stale_temp_files(scope.backups_dir, ".", ".tmp");
    return std::string();
}

}  // namespace vv::threads
