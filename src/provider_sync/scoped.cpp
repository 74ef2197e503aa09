#include "provider_sync/scoped.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "provider_sync/lookup.h"
#include "provider_sync/rollout_meta.h"
#include "threads/storage.h"

namespace vv::provider_sync {

std::set<std::string> session_ids_trimmed_set(const std::vector<std::string>& ids) {
    std::set<std::string> out;
    for (const auto& id : ids) {
        std::string t = text::trimmed(id);
        if (!t.empty()) out.insert(std::move(t));
    }
    return out;
}

ProviderSyncReport run_session_repair_for_ids(const fs::path& codex_home, const std::string& target,
                                              const std::vector<std::string>& ids) {
    return run_session_repair(codex_home, target, session_ids_trimmed_set(ids));
}

ProviderSyncReport run_session_repair(const fs::path& codex_home, const std::optional<std::string>& explicit_target,
                                      const std::set<std::string>& ids) {
    auto target = provider_sync_resolve_target(codex_home / "config.toml", explicit_target);
    if (!target) return provider_sync_report(1, target.error().message());
    if (ids.empty()) return provider_sync_report(2, "没有需要自动修复的会话");
    const fs::path lock = codex_home / "tmp" / "provider-sync.lock";
    if (!provider_sync_lock_acquire(lock)) return provider_sync_report(1, "已有会话修复任务正在运行，请稍后重试");
    auto r = repair_sessions(codex_home, *target, ids);
    provider_sync_lock_release(lock);
    if (!r) return provider_sync_report(1, fmt::format("会话修复未完成：{}", r.error().message()));
    return std::move(*r);
}

namespace {

Json row_value(const sqlite::Value& v) {
    switch (v.index()) {
        case 0: return nullptr;
        case 1: return std::get<std::int64_t>(v);
        case 2: {
            double d = std::get<double>(v);
            if (std::isnan(d) || std::isinf(d)) return nullptr;
            return d;
        }
        case 3: return std::get<std::string>(v);
        default: return Json{{"blobBase64", crypto::base64_encode(std::get<sqlite::Blob>(v).bytes)}};
    }
}

Result<std::uint64_t> apply_thread_provider_updates(const fs::path& home, const std::vector<RolloutMetaRecord>& entries,
                                                    const std::string& target) {
    auto projectless = read_projectless_thread_ids(home / ".codex-global-state.json");
    if (!projectless) return fail(projectless.error());
    std::uint64_t total = 0;
    for (const auto& path : threads::codex_state_db_candidates(home)) {
        if (!threads::path_exists(path)) continue;
        auto db = sqlite::Database::open(path, sqlite::OpenMode::ReadWrite, kLookupBusy);
        if (!db) return fail(db.error());
        auto cols = provider_sync_table_columns(*db, "threads");
        if (!cols) return fail(cols.error());
        if (!cols->contains("id")) continue;
        auto tx = sqlite::Transaction::begin_immediate(*db);
        if (!tx) return fail(tx.error());
        for (const auto& e : entries) {
            const std::string& id = *e.session_id;
            auto run = [&](const char* sql, std::vector<sqlite::Value> values) -> Status {
                if (auto st = db->execute(sql, values); !st) return st;
                total += static_cast<std::uint64_t>(db->changes());
                return {};
            };
            if (cols->contains("model_provider"))
                if (auto st = run("UPDATE threads SET model_provider = ?1 WHERE id = ?2 AND COALESCE(model_provider, '') <> ?1",
                                  {sqlite::Value(target), sqlite::Value(id)});
                    !st)
                    return fail(st.error());
            if (cols->contains("has_user_event") && e.has_user_event)
                if (auto st = run("UPDATE threads SET has_user_event = 1 WHERE id = ?1 AND COALESCE(has_user_event, 0) <> 1",
                                  {sqlite::Value(id)});
                    !st)
                    return fail(st.error());
            if (cols->contains("cwd") && e.cwd && !projectless->contains(id))
                if (auto st = run("UPDATE threads SET cwd = ?1 WHERE id = ?2 AND COALESCE(cwd, '') <> ?1",
                                  {sqlite::Value(*e.cwd), sqlite::Value(id)});
                    !st)
                    return fail(st.error());
        }
        if (auto st = tx->commit(); !st) return fail(st.error());
    }
    return total;
}

}  // namespace

Result<ProviderSyncReport> repair_sessions(const fs::path& home, const std::string& target,
                                           const std::set<std::string>& ids) {
    const std::string configured = codex_config_model_provider(home / "config.toml");
    auto rows = read_thread_rows(home, ids);
    if (!rows) return fail(rows.error());
    auto located = locate_session_rollouts(home, ids, *rows);
    if (!located) return fail(located.error());
    auto files = filter_rollouts_by_session(*located, ids);
    auto scan = rewrite_session_meta(files, target);
    if (!scan) return fail(scan.error());
    std::set<std::string> planned;
    for (const auto& r : scan->records)
        if (r.session_id) planned.insert(*r.session_id);
    std::size_t missing = 0;
    for (const auto& id : ids) missing += planned.contains(id) ? 0 : 1;
    bool any = std::any_of(scan->records.begin(), scan->records.end(), [](const auto& r) { return r.changed; });
    for (const auto& id : planned) {
        auto it = rows->find(id);
        if (it == rows->end()) continue;
        for (const auto& p : it->second.model_providers) any = any || p != target;
    }
    if (!any) {
        if (missing == 0) return provider_sync_report(2, "会话已就绪");
        return provider_sync_report(1, "未找到部分会话的本地文件");
    }
    if (auto st = provider_sync_target_unchanged(home, configured); !st) return fail(st.error());
    auto uuid = crypto::uuid_v4();
    if (!uuid) return fail(uuid.error());
    fs::path dir = home / "backups_state" / "session-repair" / *uuid;
    if (auto st = platform::create_directories(dir); !st) return fail(st.error());

    Json backup_rows = Json::array();
    for (const auto& path : threads::codex_state_db_candidates(home)) {
        if (!threads::path_exists(path)) continue;
        auto db = session_repair_open_db(path);
        if (!db) return fail(db.error());
        auto cols = provider_sync_table_columns(*db, "threads");
        if (!cols) return fail(cols.error());
        if (!cols->contains("id")) continue;
        auto stmt = db->prepare("SELECT * FROM threads WHERE id = ?1");
        if (!stmt) return fail(stmt.error());
        for (const auto& id : planned) {
            (void)stmt->reset();
            if (auto st = stmt->bind_text(1, id); !st) return fail(st.error());
            for (;;) {
                auto row = stmt->step();
                if (!row) return fail(row.error());
                if (!*row) break;
                Json obj = Json::object();
                for (int i = 0; i < stmt->column_count(); ++i) {
                    auto v = stmt->column(i);
                    if (auto* s = std::get_if<std::string>(&v); s && !text::is_valid_utf8(*s))
                        return fail("path contains invalid UTF-8 characters");
                    obj[stmt->column_name(i)] = row_value(v);
                }
                backup_rows.push_back(Json{{"database", path_text(path)}, {"table", "threads"}, {"row", std::move(obj)}});
            }
        }
    }
    Json sessions = Json::array();
    std::vector<RolloutMetaRecord> changed;
    for (const auto& r : scan->records) {
        if (!r.changed) continue;
        if (!text::is_valid_utf8(r.path.native())) return fail("path contains invalid UTF-8 characters");
        Json e = Json::object();
        e["path"] = r.path.string();
        e["sessionId"] = r.session_id ? Json(*r.session_id) : Json(nullptr);
        Json lines = Json::array();
        for (const auto& l : r.original_session_meta_lines) lines.push_back(text::lossy_utf8(l));
        e["originalSessionMetaLines"] = std::move(lines);
        sessions.push_back(std::move(e));
        changed.push_back(r);
    }
    Json backup = Json::object();
    backup["version"] = 1;
    backup["targetProvider"] = target;
    backup["createdAt"] = created_at_now();
    backup["rows"] = std::move(backup_rows);
    backup["sessions"] = std::move(sessions);
    auto text = json::to_pretty(backup);
    if (!text) return fail(text.error());
    if (auto st = platform::write_new_file_durable(dir / "backup.json", *text, platform::FileAccess::UserOnly); !st)
        return fail(st.error());

    auto rewrite = rollout_rewrite_files(changed, target, home, configured);
    if (!rewrite) return fail(rewrite.error());
    std::set<fs::path> skipped(rewrite->changed_since_scan.begin(), rewrite->changed_since_scan.end());
    skipped.insert(rewrite->locked.begin(), rewrite->locked.end());
    std::set<std::string> blocked;
    for (const auto& r : scan->records)
        if (r.session_id && skipped.contains(r.path)) blocked.insert(*r.session_id);
    std::vector<RolloutMetaRecord> entries;
    for (const auto& r : scan->records)
        if (r.session_id && !blocked.contains(*r.session_id)) entries.push_back(r);
    if (auto st = provider_sync_target_unchanged(home, configured); !st) return fail(st.error());
    auto updated = apply_thread_provider_updates(home, entries, target);
    if (!updated) return fail(updated.error());

    bool incomplete = missing > 0 || !skipped.empty() || !scan->locked_at_scan.empty();
    auto r = provider_sync_report(incomplete ? 1 : 2,
                                  incomplete ? "部分会话正在写入或文件不可用，请稍后重试" : "会话修复完成，重新打开后生效",
                                  rewrite->rewritten.size(), *updated);
    r.locked_files = rewrite->locked;
    r.locked_files.insert(r.locked_files.end(), scan->locked_at_scan.begin(), scan->locked_at_scan.end());
    r.changed_since_scan_files = rewrite->changed_since_scan;
    return r;
}

Result<std::vector<std::string>> repair_sessions_by_date(const fs::path& home) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&now, &tm)) return fail("无法确定本地日期");
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t midnight = std::mktime(&tm);
    if (midnight == static_cast<std::time_t>(-1)) return fail("无法确定本地日期");
    const std::int64_t start = static_cast<std::int64_t>(midnight) * 1000;
    const std::int64_t end = static_cast<std::int64_t>(timefmt::now_unix_ms());
    auto rows = read_thread_rows(home, std::nullopt);
    if (!rows) return fail(rows.error());
    std::set<std::string> ids;
    std::set<fs::path> known;
    std::set<std::string> dated;
    for (const auto& [id, info] : *rows) {
        if (!info.updated_at_ms) continue;
        dated.insert(id);
        known.insert(info.rollout_paths.begin(), info.rollout_paths.end());
        if (*info.updated_at_ms >= start && *info.updated_at_ms <= end) ids.insert(id);
    }
    auto files = list_rollout_files(home);
    if (!files) return fail(files.error());
    for (const auto& f : *files) {
        std::error_code ec;
        auto t = fs::last_write_time(f, ec);
        if (ec) continue;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::file_clock::to_sys(t).time_since_epoch())
                      .count();
        if (ms < 0 || ms < start || ms > end) continue;
        auto c = rollout_path_canonical_within_sessions(home, f);
        if (!c || known.contains(*c)) continue;
        auto meta = read_session_meta(f);
        if (!meta || dated.contains(meta->id)) continue;
        ids.insert(meta->id);
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace vv::provider_sync
