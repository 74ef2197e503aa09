// The scoped session repair: the chosen sessions' rollout files and threads
// rows are made to name the target provider. One run takes the home's sync
// lock, finishes what an earlier edit of the home left, scans the sessions'
// files, and, when anything differs, writes the backup under a journal record
// before the first change, rewrites the files (undone on failure), then
// updates the rows; a failure there leaves the record for the next run.
#include "provider_sync/scoped.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/dir.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "provider_sync/backup_file.h"
#include "provider_sync/edits.h"
#include "provider_sync/lookup.h"
#include "provider_sync/rollout_meta.h"
#include "support/codex_home.h"
#include "threads/rollout_file.h"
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
                                              const std::vector<std::string>& ids, support::StepSeam seam) {
    return run_session_repair(codex_home, target, session_ids_trimmed_set(ids), std::move(seam));
}

ProviderSyncReport run_session_repair(const fs::path& codex_home, const std::optional<std::string>& explicit_target,
                                      const std::set<std::string>& ids, support::StepSeam seam) {
    auto target = provider_sync_resolve_target(codex_home / "config.toml", explicit_target);
    if (!target) return provider_sync_report(SyncOutcome::Failed, target.error().message());
    if (ids.empty()) return provider_sync_report(SyncOutcome::Ok, "没有需要自动修复的会话");
    auto tmp = support::codex_home_tmp_create(codex_home);
    const fs::path lock = (tmp ? *tmp : codex_home / "tmp") / "provider-sync.lock";
    if (!tmp || !provider_sync_lock_acquire(lock))
        return provider_sync_report(SyncOutcome::Failed, "已有会话修复任务正在运行，请稍后重试");
    auto r = repair_sessions(codex_home, *target, ids, std::move(seam));
    provider_sync_lock_release(lock);
    if (!r) return provider_sync_report(SyncOutcome::Failed, fmt::format("会话修复未完成：{}", r.error().message()));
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

// The rows of the entries in every database (every write lock first, then
// the changes, then the commits); `committed` counts the databases committed.
Result<std::uint64_t> apply_thread_provider_updates(const fs::path& home, const std::vector<RolloutMetaRecord>& entries,
                                                    const std::string& target, const StepDone& done,
                                                    std::size_t& committed) {
    auto projectless = read_projectless_thread_ids(home / ".codex-global-state.json");
    if (!projectless) return fail(projectless.error());
    std::uint64_t total = 0;
    auto update = [&](sqlite::Database& db, const fs::path&, const std::set<std::string>& cols) -> Status {
        auto run = [&](const char* sql, std::vector<sqlite::Value> values) -> Status {
            if (auto st = db.execute(sql, values); !st) return st;
            total += static_cast<std::uint64_t>(db.changes());
            return {};
        };
        for (const auto& e : entries) {
            const std::string& id = *e.session_id;
            if (cols.contains("model_provider"))
                if (auto st = run("UPDATE threads SET model_provider = ?1 WHERE id = ?2 AND COALESCE(model_provider, '') <> ?1",
                                  {sqlite::Value(target), sqlite::Value(id)});
                    !st)
                    return st;
            if (cols.contains("has_user_event") && e.has_user_event)
                if (auto st = run("UPDATE threads SET has_user_event = 1 WHERE id = ?1 AND COALESCE(has_user_event, 0) <> 1",
                                  {sqlite::Value(id)});
                    !st)
                    return st;
            if (cols.contains("cwd") && e.cwd && !projectless->contains(id))
                if (auto st = run("UPDATE threads SET cwd = ?1 WHERE id = ?2 AND COALESCE(cwd, '') <> ?1",
                                  {sqlite::Value(*e.cwd), sqlite::Value(id)});
                    !st)
                    return st;
        }
        return Status{};
    };
    auto rows = change_threads_dbs(home, "id", update, done);
    committed = rows.committed;
    if (rows.error) return fail(*rows.error);
    return total;
}

}  // namespace

namespace {

constexpr const char* kInvalidUtf8 = "path contains invalid UTF-8 characters";
constexpr const char* kRepairBackup = "backup.json";
constexpr const char* kBackupSessions = "sessions";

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
    auto write_rows = [&](sqlite::Database& db, const fs::path& path, const std::set<std::string>&) -> Status {
        auto stmt = db.prepare("SELECT * FROM threads WHERE id = ?1");
        if (!stmt) return fail(stmt.error());
        for (const auto& id : planned) {
            (void)stmt->reset();
            if (auto st = stmt->bind_text(1, id); !st) return st;
            for (;;) {
                auto more = stmt->step();
                if (!more) return fail(more.error());
                if (!*more) break;
                auto row = backup_row_of(*stmt);
                if (!row) return fail(row.error());
                Json entry{{"database", platform::display(path)}, {"table", "threads"}, {"row", std::move(*row)}};
                if (auto st = out.value(entry); !st) return st;
            }
        }
        return {};
    };
    return for_each_threads_db(home, sqlite::OpenMode::ReadOnly, kLookupBusy, "id", write_rows);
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


struct RepairScan {
    std::map<std::string, ThreadRowInfo> rows;
    RolloutMetaScan scan;
    std::set<std::string> planned;  // the chosen sessions that have a readable rollout file
    std::size_t missing = 0;        // the chosen sessions that have none
};

Result<RepairScan> scan_for_repair(const fs::path& home, const std::string& target, const std::set<std::string>& ids) {
    RepairScan out;
    auto rows = read_thread_rows(home, ids);
    if (!rows) return fail(rows.error());
    auto located = locate_session_rollouts(home, ids, *rows);
    if (!located) return fail(located.error());
    auto scan = rewrite_session_meta(filter_rollouts_by_session(*located, ids), target);
    if (!scan) return fail(scan.error());
    for (const auto& r : scan->records)
        if (r.session_id) out.planned.insert(*r.session_id);
    for (const auto& id : ids) out.missing += out.planned.contains(id) ? 0 : 1;
    out.rows = std::move(*rows);
    out.scan = std::move(*scan);
    return out;
}

std::vector<RolloutMetaRecord> changed_records(const RolloutMetaScan& scan) {
    std::vector<RolloutMetaRecord> changed;
    for (const auto& r : scan.records)
        if (r.changed) changed.push_back(r);
    return changed;
}

struct RepairChange {
    RolloutRewriteOutcome rewrite;
    std::set<fs::path> skipped;
    std::uint64_t rows_updated = 0;
    std::size_t committed = 0;  // databases committed, also when the rows failed
};

// The rows of the sessions whose files were all rewritten (or needed none).
Result<RepairChange> update_repaired_rows(const fs::path& home, const std::string& target, const RolloutMetaScan& scan,
                                          RolloutRewriteOutcome rewrite, const StepDone& done,
                                          std::size_t* committed = nullptr) {
    RepairChange out;
    out.skipped.insert(rewrite.changed_since_scan.begin(), rewrite.changed_since_scan.end());
    out.skipped.insert(rewrite.locked.begin(), rewrite.locked.end());
    auto updated = apply_thread_provider_updates(home, update_entries(scan, out.skipped), target, done, out.committed);
    if (committed) *committed = out.committed;
    if (!updated) return fail(updated.error());
    out.rows_updated = *updated;
    out.rewrite = std::move(rewrite);
    return out;
}

Json repair_edit_plan(const std::string& target, const fs::path& dir, const std::set<std::string>& ids) {
    return Json{{"target", target}, {"backupDir", platform::display(dir)}, {"sessionIds", Json(ids)}};
}

}  // namespace

namespace {

// The answer when nothing differs from the target: ready, or some sessions have no file.
ProviderSyncReport already_repaired(const RepairScan& found, const std::string& note) {
    if (found.missing == 0) return provider_sync_report(SyncOutcome::Ok, support::with_edit_note("会话已就绪", note));
    return provider_sync_report(SyncOutcome::Failed, support::with_edit_note("未找到部分会话的本地文件", note));
}

// The edit's record, and the backup of the rows and former lines it changes.
struct RepairEdit {
    support::JournalRecord record;
    fs::path backup;
};

Result<RepairEdit> begin_repair_edit(const fs::path& home, support::EditJournal& journal, const std::string& target,
                                     const std::set<std::string>& ids, const RepairScan& found,
                                     const std::vector<RolloutMetaRecord>& changed) {
    auto uuid = crypto::uuid_v4();
    if (!uuid) return fail(uuid.error());
    const fs::path dir = home / "backups_state" / "session-repair" / *uuid;
    if (auto st = create_backup_dir(dir); !st) return fail(st.error());
    auto rec = journal.begin(kRepairEdit, repair_edit_plan(target, dir, ids));
    if (!rec) {
        (void)platform::remove_tree(dir);
        return fail(rec.error());
    }
    RepairEdit edit{std::move(*rec), dir / kRepairBackup};
    auto backed_up = [&] { return write_repair_backup(edit.backup, home, target, found.planned, changed); };
    if (auto st = back_up_before_changing(home, journal, edit.record, backed_up); !st) return fail(st.error());
    return edit;
}

// The report of a finished repair: incomplete while a session had no file or
// one of its files was in use or changed.
ProviderSyncReport repair_report(const RepairScan& found, const RepairChange& done, const std::string& note) {
    const auto& scan = found.scan;
    const bool incomplete = found.missing > 0 || !done.skipped.empty() || !scan.locked_at_scan.empty();
    auto r = provider_sync_report(
        incomplete ? SyncOutcome::Failed : SyncOutcome::Ok,
        support::with_edit_note(incomplete ? "部分会话正在写入或文件不可用，请稍后重试" : "会话修复完成，重新打开后生效", note),
        done.rewrite.rewritten.size(), done.rows_updated);
    r.locked_files = done.rewrite.locked;
    r.locked_files.insert(r.locked_files.end(), scan.locked_at_scan.begin(), scan.locked_at_scan.end());
    r.changed_since_scan_files = done.rewrite.changed_since_scan;
    return r;
}

}  // namespace

Result<ProviderSyncReport> repair_sessions(const fs::path& home, const std::string& target,
                                           const std::set<std::string>& ids, support::StepSeam seam) {
    const std::string configured = codex_config_model_provider(home / "config.toml");
    remove_stray_rollout_temps(home);
    auto edits = open_home_edits(home, std::move(seam));
    if (!edits) return fail(edits.error());
    auto found = scan_for_repair(home, target, ids);
    if (!found) return fail(found.error());
    if (!repair_needed(found->scan, found->planned, found->rows, target)) return already_repaired(*found, edits->note);
    if (auto st = provider_sync_target_unchanged(home, configured); !st) return fail(st.error());

    // A database another program keeps locked is waited for, or refused,
    // before the first rollout file changes.
    if (auto st = probe_threads_dbs(home, "id"); !st) return fail(st.error());

    auto& journal = edits->journal;
    const std::vector<RolloutMetaRecord> changed = changed_records(found->scan);
    auto edit = begin_repair_edit(home, journal, target, ids, *found, changed);
    if (!edit) return fail(edit.error());
    // A failure of the rewrite puts the rewritten files back, so the sessions
    // are as they were rather than half repaired.
    const RolloutRewriteStep step{changed, target, configured, edit->backup, kBackupSessions};
    auto rewrite = rewrite_rollouts_or_undo(home, journal, edit->record, step);
    if (!rewrite) return fail(rewrite.error());
    std::size_t committed = 0;
    auto done = update_repaired_rows(home, target, found->scan, std::move(*rewrite),
                                     [&](std::string_view s) { journal.step(edit->record, s); }, &committed);
    if (!done) {
        // No row changed: the files go back too. Otherwise the record stays
        // open and the next edit of the home, or the next start, finishes it.
        if (committed == 0) undo_rollout_rewrite(journal, edit->record, step);
        return fail(done.error());
    }
    (void)journal.close(edit->record);
    return repair_report(*found, *done, edits->note);
}

Result<std::string> roll_forward_repair(const fs::path& home, const support::JournalRecord& record) {
    const std::string* target = json::string_member(record.plan, "target");
    const std::string* dir = json::string_member(record.plan, "backupDir");
    const Json* listed = json::member(record.plan, "sessionIds");
    if (!target || !dir || !listed || !listed->is_array()) return fail("session repair journal record without its plan");
    const fs::path backup = fs::path(*dir) / kRepairBackup;
    if (json::member(record.plan, "rollBack")) {
        if (auto st = restore_rewritten_rollouts(std::nullopt, *target, backup, kBackupSessions); !st)
            return fail(st.error());
        return std::string("已撤销上次中断的会话修复");
    }
    std::set<std::string> ids;
    for (const auto& id : *listed)
        if (id.is_string()) ids.insert(id.get<std::string>());
    auto found = scan_for_repair(home, *target, ids);
    if (!found) return fail(found.error());
    // Only files whose former lines the backup holds are rewritten.
    auto backed = backed_up_rollouts(backup, kBackupSessions);
    if (!backed) return fail(backed.error());
    std::vector<RolloutMetaRecord> changed;
    for (auto& r : changed_records(found->scan))
        if (backed->contains(r.path)) changed.push_back(std::move(r));
    auto rewrite = rollout_rewrite_files(changed, *target, home, codex_config_model_provider(home / "config.toml"));
    if (!rewrite) return fail(rewrite.error());
    if (auto done = update_repaired_rows(home, *target, found->scan, std::move(*rewrite), {}); !done)
        return fail(done.error());
    return std::string("已完成上次中断的会话修复");
}

std::optional<std::int64_t> local_midnight_ms(timefmt::SystemTime now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto today = platform::local_calendar(secs);
    if (!today) return std::nullopt;
    today->hour = today->minute = today->second = 0;
    // Midnight occurring twice gives the earlier; none (a clock change
    // skipped midnight) gives no date.
    const auto midnights = platform::local_instants(*today);
    if (midnights.empty()) return std::nullopt;
    return midnights.front() * 1000;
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
    auto files = threads::list_rollout_files(home);
    if (!files) return fail(files.error());
    for (const auto& f : *files) {
        auto t = platform::file_mode_time(f);
        if (!t) continue;
        const std::int64_t ms = t->mtime_ns / 1000000;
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
