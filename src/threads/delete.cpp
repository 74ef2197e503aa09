#include "threads/delete.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "threads/storage.h"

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
                        path_text(backup)};
}

DeleteResult delete_result_local_deleted(std::string session_id, std::string token, const fs::path& backup) {
    return DeleteResult{DeleteStatus::LocalDeleted, std::move(session_id), "已从本地存储删除", std::move(token),
                        path_text(backup)};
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
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    long long s = secs.count() < 0 ? 0 : static_cast<long long>(secs.count());
    return fmt::format("{}-{}", s, crypto::to_hex(*uuid));
}

namespace {

constexpr const char* kNotFound = "Thread not found in local storage";

// Writes the backup object as a new file named after a fresh token.
Result<std::string> write_backup_object(const fs::path& backups_dir, Json body_after_token) {
    auto token = new_undo_token();
    if (!token) return fail(token.error());
    if (auto st = platform::create_directories(backups_dir); !st)
        return fail(st.error().context(fmt::format("failed to create backup directory {}", path_text(backups_dir))));
    Json obj = Json::object();
    obj["token"] = *token;
    for (auto& [k, v] : body_after_token.items()) obj[k] = v;
    auto text = json::to_pretty(obj);
    if (!text) return fail(text.error());
    if (auto st = platform::write_new_file_durable(thread_backup_path(backups_dir, *token), *text,
                                                   platform::FileAccess::UserOnly);
        !st)
        return fail(st.error());
    return *token;
}

Result<std::string> write_delete_backup(const fs::path& backups_dir, const std::string& id, const fs::path& db,
                                        Json tables, Json typed) {
    Json body = Json::object();
    body["session_id"] = id;
    body["source_db"] = path_text(db);
    body["tables"] = std::move(tables);
    // Cells whose JSON form hides their SQLite type (BLOBs, infinite REALs).
    if (!typed.empty()) body["typed_cells"] = std::move(typed);
    return write_backup_object(backups_dir, std::move(body));
}

// The rollout file as a backup entry; nothing when it cannot be read.
std::optional<Json> thread_backup_file_entry(const std::string& path) {
    if (path.empty()) return std::nullopt;
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    Json e = Json::object();
    e["path"] = path;
    e["content_b64"] = crypto::base64_encode(*bytes);
    return e;
}

Status delete_thread_rows(sqlite::Database& db, const std::string& thread_id) {
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return fail(tx.error());
    const std::pair<const char*, const char*> children[] = {
        {"thread_dynamic_tools", "thread_id = ?1"},
        {"thread_goals", "thread_id = ?1"},
        {"thread_spawn_edges", "parent_thread_id = ?1 OR child_thread_id = ?1"},
        {"stage1_outputs", "thread_id = ?1"},
    };
    for (const auto& [table, cond] : children)
        if (auto st = thread_store_delete_rows(db, table, cond, thread_id); !st) return st;
    if (thread_store_table_exists(db, "agent_job_items")) {
        auto has = thread_store_has_columns(db, "agent_job_items", {"assigned_thread_id"});
        if (!has) return fail(has.error());
        if (*has) {
            auto st = db.execute("UPDATE agent_job_items SET assigned_thread_id = NULL WHERE assigned_thread_id = ?1",
                                 {sqlite::Value(thread_id)});
            if (!st) return st;
        }
    }
    if (auto st = db.execute("DELETE FROM threads WHERE id = ?1", {sqlite::Value(thread_id)}); !st) return st;
    return tx->commit();
}

struct DbDelete {
    DeleteResult result;
    bool deleted = false;
    std::vector<std::string> files;  // rollout files to remove once every database is done
};

DbDelete make_delete(DeleteResult r, bool deleted = false, std::vector<std::string> files = {}) {
    DbDelete d;
    d.result = std::move(r);
    d.deleted = deleted;
    d.files = std::move(files);
    return d;
}

DbDelete failed(std::string id, std::string message) {
    return make_delete(delete_result_failed(std::move(id), std::move(message)));
}

DbDelete delete_in_db(const StoreScope& scope, const fs::path& db_path, const std::string& id) {
    if (!path_exists(db_path)) return failed(id, database_not_found(db_path));
    auto db = open_editing(db_path);
    if (!db) return failed(id, db.error().message());
    auto schema = thread_store_detect_schema(*db);
    if (!schema) return failed(id, schema.error().message());
    const fs::path& backups = scope.backups_dir;

    switch (*schema) {
        case ThreadStoreSchema::Unsupported: return failed(id, "Unsupported local storage schema");

        case ThreadStoreSchema::Sessions: {
            Json tables = Json::object(), typed = Json::object();
            if (auto st = thread_store_select_rows(*db, tables, "sessions", "id = ?1", id, &typed); !st)
                return failed(id, st.error().message());
            if (tables["sessions"].empty()) return failed(id, "Session not found in local storage");
            tables["messages"] = Json::array();
            if (auto st = thread_store_select_rows(*db, tables, "messages", "session_id = ?1", id, &typed); !st)
                return failed(id, st.error().message());
            auto token = write_delete_backup(backups, id, db_path, std::move(tables), std::move(typed));
            if (!token) return failed(id, token.error().message());
            auto file = thread_backup_path(backups, *token);
            auto tx = sqlite::Transaction::begin_immediate(*db);
            Status st = tx ? Status{} : Status(fail(tx.error()));
            if (st && thread_store_table_exists(*db, "messages"))
                st = db->execute("DELETE FROM messages WHERE session_id = ?1", {sqlite::Value(id)});
            if (st) st = db->execute("DELETE FROM sessions WHERE id = ?1", {sqlite::Value(id)});
            if (st) st = tx->commit();
            if (!st) return make_delete(delete_result_failed_with_backup(id, st.error().message(), *token, file));
            return make_delete(delete_result_local_deleted(id, *token, file), true);
        }

        case ThreadStoreSchema::Threads: {
            const std::string thread_id = strip_local_prefix(id);
            Json tables = Json::object(), typed = Json::object();
            if (auto st = thread_store_select_rows(*db, tables, "threads", "id = ?1", thread_id, &typed); !st)
                return failed(id, st.error().message());
            if (tables["threads"].empty()) return failed(id, kNotFound);
            const std::pair<const char*, const char*> plan[] = {
                {"thread_dynamic_tools", "thread_id = ?1"},
                {"thread_goals", "thread_id = ?1"},
                {"thread_spawn_edges", "parent_thread_id = ?1 OR child_thread_id = ?1"},
                {"stage1_outputs", "thread_id = ?1"},
                {"agent_job_items", "assigned_thread_id = ?1"},
            };
            for (const auto& [table, cond] : plan)
                if (auto st = thread_store_select_rows(*db, tables, table, cond, thread_id, &typed); !st)
                    return failed(id, st.error().message());
            // Only rollout files inside the Codex home's session folders are
            // backed up and removed: a row naming any other file leaves it alone.
            Json files = Json::array();
            std::vector<std::string> to_remove;
            for (const auto& row : tables["threads"]) {
                const auto it = row.find("rollout_path");
                if (it == row.end() || !it->is_string()) continue;
                const std::string path = it->get<std::string>();
                if (!rollout_path_within_sessions(scope.codex_home, path)) continue;
                if (auto entry = thread_backup_file_entry(path)) {
                    files.push_back(std::move(*entry));
                    to_remove.push_back(path);
                }
            }
            if (!files.empty()) tables["__files"] = std::move(files);
            auto token = write_delete_backup(backups, thread_id, db_path, std::move(tables), std::move(typed));
            if (!token) return failed(id, token.error().message());
            auto file = thread_backup_path(backups, *token);
            if (auto st = delete_thread_rows(*db, thread_id); !st)
                return make_delete(delete_result_failed_with_backup(thread_id, st.error().message(), *token, file));
            return make_delete(delete_result_local_deleted(thread_id, *token, file), true, std::move(to_remove));
        }

        case ThreadStoreSchema::AutomationRuns: {
            const std::string thread_id = strip_local_prefix(id);
            Json tables = Json::object(), typed = Json::object();
            for (const char* table : {"automation_runs", "inbox_items"})
                if (auto st = thread_store_select_rows(*db, tables, table, "thread_id = ?1", thread_id, &typed); !st)
                    return failed(id, st.error().message());
            bool any = false;
            for (const auto& [k, v] : tables.items()) any = any || (v.is_array() && !v.empty());
            if (!any) return failed(id, kNotFound);
            auto token = write_delete_backup(backups, thread_id, db_path, std::move(tables), std::move(typed));
            if (!token) return failed(id, token.error().message());
            auto file = thread_backup_path(backups, *token);
            auto tx = sqlite::Transaction::begin_immediate(*db);
            Status st = tx ? Status{} : Status(fail(tx.error()));
            for (const char* table : {"automation_runs", "inbox_items"})
                if (st) st = thread_store_delete_rows(*db, table, "thread_id = ?1", thread_id);
            if (st) st = tx->commit();
            if (!st) return make_delete(delete_result_failed_with_backup(thread_id, st.error().message(), *token, file));
            return make_delete(delete_result_local_deleted(thread_id, *token, file), true);
        }
    }
    return failed(id, "Unsupported local storage schema");
}

}  // namespace

DeleteResult delete_thread_everywhere(const StoreScope& scope, const std::string& session_id) {
    DeleteResult result = delete_result_failed(session_id, kNotFound);
    std::vector<DbDelete> done;
    for (const auto& db : scope.databases) {
        DbDelete d = delete_in_db(scope, db, session_id);
        if (d.deleted) {
            result = d.result;
            done.push_back(std::move(d));
        } else if (done.empty()) {
            result = std::move(d.result);
        }
    }
    if (done.empty()) return result;

    // One token for the whole delete when several databases held the thread,
    // so the undo puts every one of them back.
    if (done.size() >= 2) {
        Json group = Json::array();
        for (const auto& d : done) group.push_back(*d.result.undo_token);
        Json body = Json::object();
        body["session_id"] = result.session_id;
        body["group"] = std::move(group);
        if (auto token = write_backup_object(scope.backups_dir, std::move(body))) {
            result.undo_token = *token;
            result.backup_path = path_text(thread_backup_path(scope.backups_dir, *token));
        }
        result.message = fmt::format("已从 {} 个本地存储删除", done.size());
    }

    // The rows are committed everywhere; now the rollout files, each once.
    std::set<std::string> removed;
    std::vector<std::string> problems;
    for (const auto& d : done) {
        for (const auto& path : d.files) {
            if (!removed.insert(path).second) continue;
            std::error_code ec;
            fs::remove(path, ec);
            if (ec && ec != std::errc::no_such_file_or_directory)
                problems.push_back(fmt::format("{}: {}", path, Error::os(ec).message()));
        }
    }
    if (!problems.empty()) {
        std::string joined;
        for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
        result.status = DeleteStatus::Failed;
        result.message = "本地数据库已删除，但文件删除失败：" + joined;
    }
    return result;
}

// ---- undo -----------------------------------------------------------------------------------

Result<Json> read_delete_backup(const fs::path& backups_dir, const std::string& token) {
    auto text = platform::read_file(thread_backup_path(backups_dir, token));
    if (!text || !text::is_valid_utf8(*text)) {
        Error cause = text ? Error("stream did not contain valid UTF-8") : text.error();
        return fail(std::move(cause).context(fmt::format("Backup token not found: {}", token)));
    }
    return json::parse(*text);
}

namespace {

struct TableRule {
    const char* name;
    std::vector<std::string> keys;
};

const std::vector<TableRule>& restorable_tables() {
    static const std::vector<TableRule> rules = {
        {"threads", {"id"}},
        {"sessions", {"id"}},
        {"messages", {"id"}},
        {"inbox_items", {"thread_id"}},
        {"stage1_outputs", {"thread_id"}},
        {"automation_runs", {"thread_id"}},
        {"thread_goals", {"thread_id", "goal"}},
        {"thread_spawn_edges", {"parent_thread_id", "child_thread_id"}},
        {"thread_dynamic_tools", {"thread_id", "tool_name"}},
        {"agent_job_items", {}},
        {"__files", {}},
    };
    return rules;
}

const TableRule* rule_of(const std::string& name) {
    for (const auto& r : restorable_tables())
        if (name == r.name) return &r;
    return nullptr;
}

// One database's share of an undo.
struct RestorePart {
    fs::path db_path;
    Json tables;  // object
    // (table, row index, column) -> "blob", "+inf", "-inf"
    std::map<std::tuple<std::string, std::size_t, std::string>, std::string> typed;
    bool legacy = true;  // written before typed cells were kept
    sqlite::Database db;
};

// The saved value as SQLite should hold it again.
sqlite::Value restore_value(RestorePart& part, const std::string& table, std::size_t row, const std::string& column,
                            const Json& value, const std::map<std::string, std::string>& declared) {
    auto it = part.typed.find({table, row, column});
    if (it != part.typed.end()) {
        if (it->second == "blob" && value.is_string()) {
            if (auto bytes = crypto::base64_decode(value.get<std::string>())) return sqlite::Blob{std::move(*bytes)};
        }
        if (it->second == "+inf") return std::numeric_limits<double>::infinity();
        if (it->second == "-inf") return -std::numeric_limits<double>::infinity();
    } else if (part.legacy && value.is_string()) {
        // A backup without type marks: a column declared BLOB gets its bytes back.
        auto d = declared.find(column);
        if (d != declared.end() && text::to_lower_ascii(d->second).find("blob") != std::string::npos) {
            if (auto bytes = crypto::base64_decode(value.get<std::string>())) return sqlite::Blob{std::move(*bytes)};
        }
    }
    return json_to_sql_value(value);
}

Status restore_rows(RestorePart& part) {
    auto& db = part.db;
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return fail(tx.error());
    for (const auto& [table, rows] : part.tables.items()) {
        if (table == "__files" || !rows.is_array()) continue;
        std::map<std::string, std::string> declared;
        if (auto types = db.table_column_types(table)) declared.insert(types->begin(), types->end());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Json& row = rows[i];
            if (!row.is_object()) continue;
            if (table == "agent_job_items" && row.contains("id") && row.contains("assigned_thread_id") &&
                thread_store_table_exists(db, "agent_job_items")) {
                auto sel = db.prepare("SELECT assigned_thread_id FROM agent_job_items WHERE id = ?1 LIMIT 1");
                if (!sel) return fail(sel.error());
                if (auto st = sel->bind(1, json_to_sql_value(row["id"])); !st) return st;
                auto found = sel->step();
                if (!found) return fail(found.error());
                if (*found) {
                    auto type = sel->column_type(0);
                    if (type == sqlite::ValueType::Null) {
                        auto st = db.execute(
                            "UPDATE agent_job_items SET assigned_thread_id = ?1 WHERE id = ?2 AND assigned_thread_id "
                            "IS NULL",
                            {json_to_sql_value(row["assigned_thread_id"]), json_to_sql_value(row["id"])});
                        if (!st) return st;
                        continue;
                    }
                    if (type == sqlite::ValueType::Text)
                        return fail("restore conflict: agent_job_items row already assigned");
                    return fail("invalid column type for agent_job_items.assigned_thread_id");
                }
            }
            if (row.empty()) continue;
            std::string cols, params;
            std::vector<sqlite::Value> values;
            int n = 0;
            for (const auto& [col, value] : row.items()) {
                ++n;
                cols += (n > 1 ? ", " : "") + sqlite::quote_identifier(col);
                params += fmt::format("{}?{}", n > 1 ? ", " : "", n);
                values.push_back(restore_value(part, table, i, col, value, declared));
            }
            auto st = db.execute(fmt::format("INSERT INTO {} ({}) VALUES ({})", sqlite::quote_identifier(table), cols,
                                             params),
                                 values);
            if (!st) return st;
        }
    }
    return tx->commit();
}

Status check_row_conflicts(RestorePart& part) {
    for (const auto& [table, rows] : part.tables.items()) {
        if (table == "__files" || !rows.is_array()) continue;
        const TableRule* rule = rule_of(table);
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            std::vector<std::string> keys;
            for (const auto& k : rule->keys)
                if (row.contains(k)) keys.push_back(k);
            if (table == "messages" && keys.empty() && row.contains("session_id")) keys.push_back("session_id");
            if (keys.empty() || !thread_store_table_exists(part.db, table)) continue;
            std::string cond;
            std::vector<sqlite::Value> values;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                cond += fmt::format("{}{} = ?{}", i ? " AND " : "", sqlite::quote_identifier(keys[i]), i + 1);
                values.push_back(json_to_sql_value(row[keys[i]]));
            }
            auto stmt = part.db.prepare(fmt::format("SELECT 1 FROM {} WHERE {} LIMIT 1",
                                                    sqlite::quote_identifier(table), cond));
            if (!stmt || !stmt->bind_all(values)) continue;
            auto hit = stmt->step();
            if (hit && *hit) return fail(fmt::format("restore conflict: {} row already exists", table));
        }
    }
    return {};
}

DeleteResult undo_failed(const std::string& token, std::string message) {
    return DeleteResult{DeleteStatus::Failed, "", std::move(message), token, std::nullopt};
}

}  // namespace

DeleteResult restore_thread_backup(const StoreScope& scope, const std::string& token) {
    auto backup = read_delete_backup(scope.backups_dir, token);
    if (!backup) return undo_failed(token, backup.error().message());
    std::string session_id;
    if (backup->contains("session_id") && (*backup)["session_id"].is_string())
        session_id = (*backup)["session_id"].get<std::string>();

    // A group token stands for the backups of every database the delete touched.
    std::vector<Json> backups;
    if (backup->is_object() && backup->contains("group") && (*backup)["group"].is_array()) {
        for (const auto& t : (*backup)["group"]) {
            if (!t.is_string()) continue;
            auto part = read_delete_backup(scope.backups_dir, t.get<std::string>());
            if (!part) return undo_failed(token, part.error().message());
            backups.push_back(std::move(*part));
        }
    } else {
        backups.push_back(std::move(*backup));
    }

    std::vector<RestorePart> parts;
    std::size_t restorable = 0;
    for (auto& b : backups) {
        RestorePart part;
        if (!b.is_object()) continue;
        if (b.contains("tables") && b["tables"].is_object()) part.tables = std::move(b["tables"]);
        else part.tables = Json::object();
        for (const auto& [table, rows] : part.tables.items()) {
            if (!rule_of(table)) return undo_failed(token, fmt::format("unknown restore table: {}", table));
            if (!rows.is_array()) continue;
            for (const auto& r : rows) restorable += r.is_object() ? 1 : 0;
        }
        if (b.contains("typed_cells") && b["typed_cells"].is_object()) {
            part.legacy = false;
            for (const auto& [table, cells] : b["typed_cells"].items()) {
                if (!cells.is_array()) continue;
                for (const auto& c : cells) {
                    if (!c.is_object() || !c.contains("row") || !c["row"].is_number_unsigned() ||
                        !c.contains("column") || !c["column"].is_string() || !c.contains("type") ||
                        !c["type"].is_string())
                        continue;
                    part.typed[{table, c["row"].get<std::size_t>(), c["column"].get<std::string>()}] =
                        c["type"].get<std::string>();
                }
            }
        }
        // The rows go back into the database they came from, and only into a
        // database of this Codex home.
        std::string source = b.contains("source_db") && b["source_db"].is_string() ? b["source_db"].get<std::string>()
                                                                                    : std::string();
        auto known = std::find_if(scope.databases.begin(), scope.databases.end(),
                                  [&](const fs::path& d) { return !source.empty() && same_path(d, fs::path(source)); });
        if (known == scope.databases.end())
            return undo_failed(token, fmt::format("backup database is not a database of this Codex home: {}", source));
        part.db_path = *known;
        parts.push_back(std::move(part));
    }
    if (restorable == 0) return undo_failed(token, fmt::format("Backup holds nothing to restore: {}", token));

    for (auto& part : parts) {
        if (!path_exists(part.db_path)) return undo_failed(token, database_not_found(part.db_path));
        auto db = open_editing(part.db_path);
        if (!db) return undo_failed(token, db.error().message());
        part.db = std::move(*db);
        if (auto st = check_row_conflicts(part); !st) return undo_failed(token, st.error().message());
    }

    // Files: only saved rollout paths of the backed-up threads, inside the
    // Codex home's session folders, and never over something that exists.
    struct FileRestore {
        std::string path;
        std::string content_b64;
    };
    std::vector<FileRestore> files;
    std::set<std::string> planned;
    for (auto& part : parts) {
        auto it = part.tables.find("__files");
        if (it == part.tables.end() || !it->is_array()) continue;
        std::set<std::string> allowed;
        if (part.tables.contains("threads") && part.tables["threads"].is_array())
            for (const auto& row : part.tables["threads"])
                if (row.is_object() && row.contains("rollout_path") && row["rollout_path"].is_string() &&
                    !text::is_blank(row["rollout_path"].get<std::string>()))
                    allowed.insert(row["rollout_path"].get<std::string>());
        for (const auto& entry : *it) {
            if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
            std::string path = entry["path"].get<std::string>();
            if (!allowed.contains(path) || !rollout_path_within_sessions(scope.codex_home, path))
                return undo_failed(token, fmt::format("unexpected backup file path: {}", path));
            if (path_exists(path)) return undo_failed(token, fmt::format("restore conflict: file already exists: {}", path));
            if (!planned.insert(path).second) continue;
            if (entry.contains("content_b64") && entry["content_b64"].is_string())
                files.push_back({path, entry["content_b64"].get<std::string>()});
        }
    }

    for (auto& part : parts)
        if (auto st = restore_rows(part); !st) return undo_failed(token, st.error().message());

    for (const auto& f : files) {
        auto bytes = crypto::base64_decode(f.content_b64);
        if (!bytes) return undo_failed(token, bytes.error().message());
        if (auto st = platform::create_directories(fs::path(f.path).parent_path()); !st)
            return undo_failed(token, st.error().message());
        // Created exclusively: a file that appeared meanwhile is not replaced.
        if (auto st = platform::write_new_file_durable(f.path, *bytes, platform::FileAccess::Normal); !st)
            return undo_failed(token, st.error().message());
    }
    return DeleteResult{DeleteStatus::Undone, session_id, "Local session restored from backup", token, std::nullopt};
}

}  // namespace vv::threads
