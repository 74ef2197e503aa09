#include "provider_sync/scoped.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "provider_sync/backup_file.h"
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

namespace {

constexpr const char* kInvalidUtf8 = "path contains invalid UTF-8 characters";

// A row of the backup: every column by name, in the statement's order.
Result<Json> backup_row_of(sqlite::Statement& stmt) {
    Json obj = Json::object();
    for (int i = 0; i < stmt.column_count(); ++i) {
        auto v = stmt.column(i);
        if (auto* s = std::get_if<std::string>(&v); s && !text::is_valid_utf8(*s)) return fail(kInvalidUtf8);
        obj[stmt.column_name(i)] = row_value(v);
    }
    return obj;
}

// The "rows" of backup.json: the planned sessions' threads rows of every
// state database, written one row at a time.
Status write_backup_rows(PrettyJsonStream& out, const fs::path& home, const std::set<std::string>& planned) {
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
                auto more = stmt->step();
                if (!more) return fail(more.error());
                if (!*more) break;
                auto row = backup_row_of(*stmt);
                if (!row) return fail(row.error());
                Json entry{{"database", path_text(path)}, {"table", "threads"}, {"row", std::move(*row)}};
                if (auto st = out.value(entry); !st) return st;
            }
        }
    }
    return {};
}

// The "sessions" of backup.json: the former session_meta lines of every file
// to rewrite, read from the file one file at a time.
Status write_backup_sessions(PrettyJsonStream& out, const std::vector<RolloutMetaRecord>& changed) {
    for (const auto& r : changed) {
        auto lines = session_meta_lines_of(r.path);
        if (!lines) return fail(lines.error());
        Json e = Json::object();
        e["path"] = r.path.string();
        e["sessionId"] = r.session_id ? Json(*r.session_id) : Json(nullptr);
        Json texts = Json::array();
        for (auto& l : *lines) texts.push_back(text::lossy_utf8(l));
        e["originalSessionMetaLines"] = std::move(texts);
        if (auto st = out.value(e); !st) return st;
    }
    return {};
}

Status write_repair_backup(const fs::path& file, const fs::path& home, const std::string& target,
                           const std::set<std::string>& planned, const std::vector<RolloutMetaRecord>& changed) {
    for (const auto& r : changed)
        if (!text::is_valid_utf8(r.path.native())) return fail(kInvalidUtf8);
    auto out = PrettyJsonStream::begin(file);
    if (!out) return fail(out.error());
    Status st = out->open_object();
    if (st) st = out->key("version");
    if (st) st = out->value(1);
    if (st) st = out->key("targetProvider");
    if (st) st = out->value(target);
    if (st) st = out->key("createdAt");
    if (st) st = out->value(created_at_now());
    if (st) st = out->key("rows");
    if (st) st = out->open_array();
    if (st) st = write_backup_rows(*out, home, planned);
    if (st) st = out->close();
    if (st) st = out->key("sessions");
    if (st) st = out->open_array();
    if (st) st = write_backup_sessions(*out, changed);
    if (st) st = out->close();
    if (st) st = out->close();
    if (st) st = out->commit();
    return st;
}

// Whether anything of the planned sessions differs from the target.
bool repair_needed(const RolloutMetaScan& scan, const std::set<std::string>& planned,
                   const std::map<std::string, ThreadRowInfo>& rows, const std::string& target) {
    if (std::any_of(scan.records.begin(), scan.records.end(), [](const auto& r) { return r.changed; })) return true;
    for (const auto& id : planned) {
        auto it = rows.find(id);
        if (it == rows.end()) continue;
        for (const auto& p : it->second.model_providers)
            if (p != target) return true;
    }
    return false;
}

// The records whose rows may be updated: every record with a session id,
// except the sessions one of whose files was left alone.
std::vector<RolloutMetaRecord> update_entries(const RolloutMetaScan& scan, const std::set<fs::path>& skipped) {
    std::set<std::string> blocked;
    for (const auto& r : scan.records)
        if (r.session_id && skipped.contains(r.path)) blocked.insert(*r.session_id);
    std::vector<RolloutMetaRecord> entries;
    for (const auto& r : scan.records)
        if (r.session_id && !blocked.contains(*r.session_id)) entries.push_back(r);
    return entries;
}

}  // namespace

Result<ProviderSyncReport> repair_sessions(const fs::path& home, const std::string& target,
                                           const std::set<std::string>& ids) {
    const std::string configured = codex_config_model_provider(home / "config.toml");
    remove_stray_rollout_temps(home);
    auto rows = read_thread_rows(home, ids);
    if (!rows) return fail(rows.error());
    auto located = locate_session_rollouts(home, ids, *rows);
    if (!located) return fail(located.error());
    auto scan = rewrite_session_meta(filter_rollouts_by_session(*located, ids), target);
    if (!scan) return fail(scan.error());
    std::set<std::string> planned;
    for (const auto& r : scan->records)
        if (r.session_id) planned.insert(*r.session_id);
    std::size_t missing = 0;
    for (const auto& id : ids) missing += planned.contains(id) ? 0 : 1;
    if (!repair_needed(*scan, planned, *rows, target)) {
        if (missing == 0) return provider_sync_report(2, "会话已就绪");
        return provider_sync_report(1, "未找到部分会话的本地文件");
    }

    if (auto st = provider_sync_target_unchanged(home, configured); !st) return fail(st.error());
    auto uuid = crypto::uuid_v4();
    if (!uuid) return fail(uuid.error());
    const fs::path dir = home / "backups_state" / "session-repair" / *uuid;
    if (auto st = create_backup_dir(dir); !st) return fail(st.error());
    std::vector<RolloutMetaRecord> changed;
    for (const auto& r : scan->records)
        if (r.changed) changed.push_back(r);
    const fs::path backup = dir / "backup.json";
    if (auto st = write_repair_backup(backup, home, target, planned, changed); !st) return fail(st.error());

    auto rewrite = rollout_rewrite_files(changed, target, home, configured);
    if (!rewrite) return fail(rewrite.error());
    // A later failure puts the rewritten files back, so the sessions are as
    // they were rather than half repaired.
    auto restore = [&] {
        std::set<fs::path> rewritten;
        for (const auto& r : rewrite->rewritten) rewritten.insert(r.path);
        (void)restore_rewritten_rollouts(rewritten, target, backup, "sessions");
    };
    std::set<fs::path> skipped(rewrite->changed_since_scan.begin(), rewrite->changed_since_scan.end());
    skipped.insert(rewrite->locked.begin(), rewrite->locked.end());
    if (auto st = provider_sync_target_unchanged(home, configured); !st) {
        restore();
        return fail(st.error());
    }
    auto updated = apply_thread_provider_updates(home, update_entries(*scan, skipped), target);
    if (!updated) {
        restore();
        return fail(updated.error());
    }

    bool incomplete = missing > 0 || !skipped.empty() || !scan->locked_at_scan.empty();
    auto r = provider_sync_report(incomplete ? 1 : 2,
                                  incomplete ? "部分会话正在写入或文件不可用，请稍后重试" : "会话修复完成，重新打开后生效",
                                  rewrite->rewritten.size(), *updated);
    r.locked_files = rewrite->locked;
    r.locked_files.insert(r.locked_files.end(), scan->locked_at_scan.begin(), scan->locked_at_scan.end());
    r.changed_since_scan_files = rewrite->changed_since_scan;
    return r;
}

std::optional<std::int64_t> local_midnight_ms(timefmt::SystemTime now) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm today{};
    if (!localtime_r(&secs, &today)) return std::nullopt;
    // Midnight is tried as daylight-saving and as standard time; a reading
    // counts only when it maps back to 00:00:00 of the same date. Two that do
    // (midnight occurs twice) give the earlier; none (a clock change skipped
    // midnight) gives no date.
    std::optional<std::time_t> earliest;
    for (int dst : {1, 0}) {
        std::tm t = today;
        t.tm_hour = t.tm_min = t.tm_sec = 0;
        t.tm_isdst = dst;
        const std::time_t candidate = std::mktime(&t);
        if (candidate == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (!localtime_r(&candidate, &back)) continue;
        const bool is_midnight = back.tm_year == today.tm_year && back.tm_mon == today.tm_mon &&
                                 back.tm_mday == today.tm_mday && back.tm_hour == 0 && back.tm_min == 0 &&
                                 back.tm_sec == 0;
        if (is_midnight && (!earliest || candidate < *earliest)) earliest = candidate;
    }
    if (!earliest) return std::nullopt;
    return static_cast<std::int64_t>(*earliest) * 1000;
}

Result<std::vector<std::string>> repair_sessions_by_date(const fs::path& home) {
    const auto now = timefmt::now();
    auto midnight = local_midnight_ms(now);
    if (!midnight) return fail("无法确定本地日期");
    const std::int64_t start = *midnight;
    const std::int64_t end =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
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
