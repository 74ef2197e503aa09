#include "threads/lookups.h"

#include <set>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "threads/rollout_file.h"
#include "threads/rollout_lines.h"
#include "threads/edits.h"
#include "threads/rollout_backup.h"
#include "threads/storage.h"

namespace vv::threads {

namespace {

constexpr const char* kNotFound = "Thread not found in local storage";
constexpr const char* kUnsupported = "Unsupported local storage schema";

Json failed_answer(const std::string& id, const std::string& message, const std::string& note = {}) {
    Json j = Json::object();
    j["status"] = "failed";
    j["session_id"] = id;
    j["message"] = with_note(message, note);
    return j;
}

constexpr const char* kRolloutBusy = "rollout 文件正在被写入，请稍后重试";
// A move must not answer "moved" while the file Codex resumes from still
// names the old folder: a rollout file the thread store may not touch.
constexpr const char* kRolloutOutside = "rollout 文件不在 Codex 数据目录内";

// A move that changed nothing: the rollout file could not be rewritten.
std::string not_moved(const std::string& why) { return fmt::format("对话未移动：{}", why); }

Json failed_keys(const std::string& message) {
    Json j = Json::object();
    j["status"] = "failed";
    j["message"] = message;
    j["sort_keys"] = Json::array();
    return j;
}

std::string join_columns(const std::vector<std::string>& cols) {
    std::string out;
    for (const auto& c : cols) out += (out.empty() ? "" : ", ") + c;
    return out;
}

// Opens the database read-only and checks it has the threads layout.
Result<std::optional<sqlite::Database>> open_threads_db(const fs::path& path, std::string& unsupported) {
    auto db = open_reading(path);
    if (!db) return fail(db.error());
    auto schema = thread_store_detect_schema(*db);
    if (!schema) return fail(schema.error());
    if (*schema != ThreadStoreSchema::Threads) {
        unsupported = kUnsupported;
        return std::optional<sqlite::Database>();
    }
    return std::optional<sqlite::Database>(std::move(*db));
}

}  // namespace

Result<ArchivedThread> archived_thread_new(std::string id, std::string title) {
    if (id.empty()) return fail("session_id cannot be empty");
    return ArchivedThread{std::move(id), std::move(title)};
}

Result<std::vector<std::string>> thread_sort_columns(sqlite::Database& db) {
    auto cols = thread_store_table_columns(db, "threads");
    if (!cols) return fail(cols.error());
    std::set<std::string> have(cols->begin(), cols->end());
    std::vector<std::string> out;
    for (const char* c : {"updated_at", "updated_at_ms", "created_at_ms"})
        if (have.contains(c)) out.emplace_back(c);
    return out;
}

void copy_thread_sort_fields(Json& target, const Json& row) {
    for (const char* key : {"updated_at", "updated_at_ms", "created_at_ms"}) {
        auto it = row.find(key);
        target[key] = it == row.end() ? Json(nullptr) : *it;
    }
}

Result<std::optional<Json>> read_thread_sort_fields(sqlite::Database& db, const std::string& thread_id) {
    auto cols = thread_sort_columns(db);
    if (!cols) return fail(cols.error());
    std::vector<std::string> select{"id"};
    select.insert(select.end(), cols->begin(), cols->end());
    auto stmt = db.prepare(fmt::format("SELECT {} FROM threads WHERE id = ?1", join_columns(select)));
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind_text(1, thread_id); !st) return fail(st.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Json>();
    Json obj = Json::object();
    for (int i = 0; i < static_cast<int>(select.size()); ++i) obj[select[i]] = sql_value_to_json(stmt->column(i));
    Json out = Json::object();
    copy_thread_sort_fields(out, obj);
    return std::optional<Json>(std::move(out));
}

Json thread_sort_key(const fs::path& path, const std::string& session_id) {
    if (!path_exists(path)) return failed_answer(session_id, database_not_found(path));
    std::string unsupported;
    auto db = open_threads_db(path, unsupported);
    if (!db) return failed_answer(session_id, db.error().message());
    if (!*db) return failed_answer(session_id, unsupported);
    const std::string id = strip_local_prefix(session_id);
    auto fields = read_thread_sort_fields(**db, id);
    if (!fields) return failed_answer(session_id, fields.error().message());
    if (!*fields) return failed_answer(id, kNotFound);
    Json out = std::move(**fields);
    out["status"] = "ok";
    out["session_id"] = id;
    return out;
}

Json thread_sort_keys(const fs::path& path, const std::vector<SessionTitle>& sessions) {
    if (!path_exists(path)) return failed_keys(database_not_found(path));
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& s : sessions) {
        if (s.session_id.empty()) continue;
        std::string id = strip_local_prefix(s.session_id);
        if (seen.contains(id) || ids.size() >= 200) continue;
        seen.insert(id);
        ids.push_back(std::move(id));
    }
    Json ok = Json::object();
    ok["status"] = "ok";
    ok["sort_keys"] = Json::array();
    if (ids.empty()) return ok;
    std::string unsupported;
    auto db = open_threads_db(path, unsupported);
    if (!db) return failed_keys(db.error().message());
    if (!*db) return failed_keys(unsupported);
    for (const auto& id : ids) {
        auto fields = read_thread_sort_fields(**db, id);
        if (!fields) return failed_keys(fields.error().message());
        if (!*fields) continue;
        Json entry = std::move(**fields);
        entry["session_id"] = id;
        ok["sort_keys"].push_back(std::move(entry));
    }
    return ok;
}

std::optional<ArchivedThread> find_archived_thread(const fs::path& path, const std::string& title) {
    // A read-only lookup: a missing database is not created.
    if (!path_exists(path)) return std::nullopt;
    std::string unsupported;
    auto db = open_threads_db(path, unsupported);
    if (!db || !*db) return std::nullopt;
    auto has = thread_store_has_columns(**db, "threads", {"archived"});
    if (!has || !*has) return std::nullopt;
    // Both titles are matched literally: "%" and "_" in either are escaped,
    // and a stored empty title does not contain every request.
    auto stmt = (*db)->prepare(
        "SELECT id, title FROM threads\n"
        "                 WHERE archived = 1 AND (title = ?1 OR title LIKE ?2 ESCAPE '\\' OR (title <> '' AND ?1 LIKE "
        "'%' || replace(replace(replace(title, '\\', '\\\\'), '%', '\\%'), '_', '\\_') || '%' ESCAPE '\\'))\n"
        "                 ORDER BY archived_at DESC LIMIT 1");
    if (!stmt) return std::nullopt;
    if (!stmt->bind_text(1, title) || !stmt->bind_text(2, "%" + sqlite::like_escape(title) + "%")) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto id = stmt->column_text(0);
    if (!id) return std::nullopt;
    auto stored = stmt->column_text(1);
    auto rec = archived_thread_new(text::lossy_utf8(*id), stored ? text::lossy_utf8(*stored) : title);
    if (!rec) return std::nullopt;
    return *rec;
}

// ---- move ---------------------------------------------------------------------------------

namespace {

// Sets `cwd` of the object to the target (kept in place, or appended) and
// points every entry of `runtime_workspace_roots` that named the old folder
// at the target; true when anything changed.
bool point_at(Json& obj, const std::string& target) {
    const std::string* old = json::string_member(obj, "cwd");
    const std::string previous = old ? *old : std::string();
    bool changed = !old || *old != target;
    obj["cwd"] = target;
    auto roots = obj.find("runtime_workspace_roots");
    if (roots != obj.end() && roots->is_array() && !previous.empty() && previous != target)
        for (auto& r : *roots)
            if (r.is_string() && r.get<std::string>() == previous) {
                r = target;
                changed = true;
            }
    return changed;
}

// The line with every folder it records for the thread pointed at the
// target: the session_meta of the thread (cwd and workspace roots), each
// turn_context (cwd) and each applied thread-settings event (cwd and
// workspace roots), which Codex resumes from. None when the line is another
// or already points there.
std::optional<std::string> cwd_line_for(std::string_view content, const std::string& thread_id,
                                        const std::string& target) {
    const bool meta = content.find("\"session_meta\"") != std::string_view::npos;
    const bool turn = content.find("\"turn_context\"") != std::string_view::npos;
    const bool settings = content.find("\"thread_settings_applied\"") != std::string_view::npos;
    if (!meta && !turn && !settings) return std::nullopt;
    // A carriage return before the line feed is white space to the parser and
    // does not survive the rewrite.
    auto v = json::parse(content);
    if (!v || !v->is_object()) return std::nullopt;
    const std::string* type = json::string_member(*v, "type");
    auto payload = v->find("payload");
    if (!type || payload == v->end() || !payload->is_object()) return std::nullopt;
    bool changed = false;
    if (*type == "session_meta") {
        const std::string* id = json::string_member(*payload, "id");
        if (!id || *id != thread_id) return std::nullopt;
        changed = point_at(*payload, target);
    } else if (*type == "turn_context") {
        if (!payload->contains("cwd")) return std::nullopt;
        changed = point_at(*payload, target);
    } else if (*type == "event_msg") {
        const std::string* kind = json::string_member(*payload, "type");
        auto applied = payload->find("thread_settings");
        if (!kind || *kind != "thread_settings_applied" || applied == payload->end() || !applied->is_object() ||
            !applied->contains("cwd"))
            return std::nullopt;
        changed = point_at(*applied, target);
    }
    if (!changed) return std::nullopt;
    return v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json moved_answer(const std::string& id, const std::string& previous, const std::string& target,
                  const std::pair<bool, std::string>& rewrite, const Json& row, const fs::path& path,
                  const std::string& note) {
    Json out = Json::object();
    out["status"] = "moved";
    out["session_id"] = id;
    out["message"] = with_note("已移动对话", note);
    out["previous_cwd"] = previous;
    out["target_cwd"] = target;
    out["rollout_updated"] = rewrite.first;
    out["rollout_error"] = rewrite.second;
    copy_thread_sort_fields(out, row);
    out["db_path"] = platform::display(path);
    return out;
}

// The two steps of a move, each idempotent: the row, then the rollout file
// (only one of the Codex home's session folders).
Status move_row(sqlite::Database& db, const std::string& id, const std::string& target) {
    return db.execute("UPDATE threads SET cwd = ?1 WHERE id = ?2", {sqlite::Value(target), sqlite::Value(id)});
}

// The file a move rewrites: the rollout file the row names (the file its link
// names) inside the Codex home's session folders; none when there is none, and
// then only the row records the folder.
std::optional<fs::path> move_rollout_file(const fs::path& codex_home, const std::string& rollout) {
    if (rollout.empty()) return std::nullopt;
    return rollout_file_of(codex_home, rollout);
}

std::pair<bool, std::string> move_rollout(const fs::path& codex_home, const std::string& rollout, const std::string& id,
                                          const std::string& target) {
    auto file = move_rollout_file(codex_home, rollout);
    if (!file) return {false, ""};
    return rewrite_rollout_cwd(file->string(), id, target);
}

}  // namespace

std::pair<bool, std::string> rewrite_rollout_cwd(const std::string& rollout_path, const std::string& thread_id,
                                                  const std::string& target) {
    if (rollout_path.empty() || !platform::is_regular_file(rollout_path)) return {false, ""};
    // A line that is not UTF-8 (a tool's raw output) is no line to rewrite
    // and keeps its bytes.
    RewriteOptions options;
    options.keep_mtime = false;
    auto r = rewrite_lines(
        rollout_path,
        [&](std::string_view content, std::string_view ending) -> std::optional<std::string> {
            auto line = cwd_line_for(content, thread_id, target);
            if (!line) return std::nullopt;
            return *line + (ending.empty() ? "" : "\n");
        },
        options);
    if (!r) return {false, r.error().message()};
    switch (*r) {
        case LineRewrite::Replaced: return {true, ""};
        case LineRewrite::Unchanged: return {false, ""};
        case LineRewrite::KeptChanging:
        case LineRewrite::InUse: return {false, kRolloutBusy};
    }
    return {false, ""};
}

namespace {

Json move_in_db(const StoreScope& scope, EditGate& gate, const fs::path& path, const std::string& session_id,
                const std::string& target) {
    if (!path_exists(path)) return failed_answer(session_id, database_not_found(path));
    auto db = open_editing(path);
    if (!db) return failed_answer(session_id, db.error().message());
    auto schema = thread_store_detect_schema(*db);
    if (!schema) return failed_answer(session_id, schema.error().message());
    if (*schema != ThreadStoreSchema::Threads) return failed_answer(session_id, kUnsupported);
    auto has = thread_store_has_columns(*db, "threads", {"cwd", "rollout_path"});
    if (!has) return failed_answer(session_id, has.error().message());
    if (!*has) return failed_answer(session_id, kUnsupported);
    const std::string id = strip_local_prefix(session_id);
    auto cols = thread_sort_columns(*db);
    if (!cols) return failed_answer(session_id, cols.error().message());
    std::vector<std::string> select{"id", "title", "cwd", "rollout_path"};
    select.insert(select.end(), cols->begin(), cols->end());
    auto rows = thread_store_query_rows(*db, fmt::format("SELECT {} FROM threads WHERE id = ?1", join_columns(select)), id);
    if (!rows) return failed_answer(session_id, rows.error().message());
    if (rows->empty()) return failed_answer(id, kNotFound);
    const Json& row = rows->front();
    std::string previous = row["cwd"].is_string() ? row["cwd"].get<std::string>() : "";
    std::string rollout = row["rollout_path"].is_string() ? row["rollout_path"].get<std::string>() : "";

    // The row and the rollout file change together or not at all: the file is
    // looked at before anything changes, the row's update waits uncommitted
    // while the file is rewritten, and should the move be cut short the
    // journal finishes it.
    const auto file = move_rollout_file(scope.codex_home, rollout);
    if (!file && rollout_outside_sessions(scope.codex_home, rollout))
        return failed_answer(id, not_moved(kRolloutOutside), gate.note);
    if (file && open_for_writing_elsewhere(*file)) return failed_answer(id, not_moved(kRolloutBusy), gate.note);
    auto& journal = gate.journal;
    auto record = journal.begin(
        kMoveEdit, Json{{"db", platform::display(path)}, {"id", id}, {"target", target}, {"rollout", rollout},
                        {"codex_home", platform::display(scope.codex_home)}});
    if (!record) return failed_answer(session_id, record.error().message());
    auto give_up = [&](std::string message) {
        (void)journal.close(*record);
        return failed_answer(id, std::move(message), gate.note);
    };
    if (auto st = journal.mark_changing(*record); !st) return give_up(st.error().message());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return give_up(tx.error().message());
    if (auto st = move_row(*db, id, target); !st) return give_up(st.error().message());
    journal.step(*record, "row");
    std::pair<bool, std::string> rewrite{false, ""};
    if (file) rewrite = rewrite_rollout_cwd(file->string(), id, target);
    if (!rewrite.second.empty()) return give_up(not_moved(rewrite.second));
    journal.step(*record, "rollout");
    if (auto st = tx->commit(); !st) {
        // The row stays where it was: the file goes back with it.
        if (rewrite.first) (void)rewrite_rollout_cwd(file->string(), id, previous);
        return give_up(st.error().message());
    }
    (void)journal.close(*record);
    return moved_answer(id, previous, target, rewrite, row, path, gate.note);
}

}  // namespace

Json move_thread_task(const StoreScope& scope, const std::string& session_id, const std::string& target_cwd) {
    Json answer = failed_answer(session_id, kNotFound);
    const std::string target = text::trimmed(target_cwd);
    if (target.empty()) {
        // Every database would answer so; with none, the not-found answer stands.
        if (!scope.databases.empty()) answer = failed_answer(session_id, "目标项目路径为空");
        return answer;
    }
    auto gate = open_edit_gate(scope);
    if (!gate) return failed_answer(session_id, gate.error().message());
    for (const auto& db : scope.databases) {
        Json a = move_in_db(scope, *gate, db, session_id, target);
        if (a["status"] == "moved") return a;
        answer = std::move(a);
    }
    return answer;
}

Result<std::string> roll_forward_move(const StoreScope&, const support::JournalRecord& record) {
    const std::string* db_path = json::string_member(record.plan, "db");
    const std::string* id = json::string_member(record.plan, "id");
    const std::string* target = json::string_member(record.plan, "target");
    const std::string* rollout = json::string_member(record.plan, "rollout");
    const std::string* home = json::string_member(record.plan, "codex_home");
    if (!db_path || !id || !target || !rollout || !home) return std::string();
    if (path_exists(*db_path)) {
        auto db = open_editing(*db_path);
        if (!db) return fail(db.error());
        if (auto st = move_row(*db, *id, *target); !st) return fail(st.error());
    }
    (void)move_rollout(*home, *rollout, *id, *target);
    return std::string("已完成上次中断的移动");
}

}  // namespace vv::threads
