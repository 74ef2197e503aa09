#include "provider_sync/sync.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "platform/dir.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "provider_sync/backup_file.h"
#include "provider_sync/edits.h"
#include "provider_sync/global_state.h"
#include "provider_sync/rollout_meta.h"
#include "support/atomic_write.h"
#include "support/codex_home.h"
#include "threads/rollout_file.h"
#include "threads/storage.h"

namespace vv::provider_sync {

namespace {

constexpr std::chrono::milliseconds kSyncBusy{5000};
constexpr const char* kSessionMetaBackup = "session-meta-backup.json";

struct Plan {
    std::set<std::string> user_event_ids;
    std::map<std::string, std::string> cwds;
    std::vector<RolloutMetaRecord> to_rewrite;
    // The threads whose rollout file the sync left alone (in use, changed
    // since the scan, or outside the session folders): their rows keep their
    // provider too. By session id, and by rollout path for a file whose id
    // was not read.
    std::set<std::string> kept_ids;
    std::set<std::string> kept_paths;
};

Json json_list(const std::set<std::string>& items) { return Json(items); }

// The threads rows whose provider the sync sets: those naming another
// provider (?1), except the rows of the threads it left alone.
struct ProviderRows {
    std::string where;
    std::vector<std::string> params;
};
ProviderRows provider_rows(const std::string& target, const Plan& plan, const std::set<std::string>& cols) {
    ProviderRows r{"COALESCE(model_provider, '') <> ?1 AND id NOT IN (SELECT value FROM json_each(?2))",
                   {target, json_list(plan.kept_ids).dump()}};
    if (cols.contains("rollout_path")) {
        r.where += " AND COALESCE(rollout_path, '') NOT IN (SELECT value FROM json_each(?3))";
        r.params.push_back(json_list(plan.kept_paths).dump());
    }
    return r;
}

Result<std::int64_t> pending_changes(const fs::path& home, const std::string& target, const Plan& plan) {
    std::int64_t total = 0;
    auto count = [&](sqlite::Database& db, const fs::path&, const std::set<std::string>& cols) -> Status {
        const ProviderRows rows = provider_rows(target, plan, cols);
        auto n = provider_sync_count(db, "SELECT COUNT(*) FROM threads WHERE " + rows.where, rows.params);
        if (!n) return fail(n.error());
        total += *n;
        if (cols.contains("has_user_event"))
            for (const auto& id : plan.user_event_ids) {
                auto c = provider_sync_count(
                    db, "SELECT COUNT(*) FROM threads WHERE id = ?1 AND COALESCE(has_user_event, 0) <> 1", {id});
                if (!c) return fail(c.error());
                total += *c;
            }
        if (cols.contains("cwd"))
            for (const auto& [id, cwd] : plan.cwds) {
                auto c = provider_sync_count(db, "SELECT COUNT(*) FROM threads WHERE id = ?1 AND COALESCE(cwd, '') <> ?2",
                                             {id, cwd});
                if (!c) return fail(c.error());
                total += *c;
            }
        return {};
    };
    if (auto st = for_each_threads_db(home, sqlite::OpenMode::ReadWrite, kSyncBusy, "model_provider", count); !st)
        return fail(st.error());
    return total;
}

Result<fs::path> make_backup_dir(const fs::path& home) {
    fs::path base = home / "backups_state" / "provider-sync";
    std::string stamp = backup_stamp();
    for (int n = 0;; ++n) {
        fs::path dir = base / (n == 0 ? stamp : fmt::format("{}-{}", stamp, n));
        auto made = create_backup_dir(dir);
        if (made) return dir;
        if (made.error().first_os_code() != EEXIST) return fail(made.error());
    }
}

Status copy_if_exists(const fs::path& from, const fs::path& to) {
    if (!platform::is_regular_file(from)) return {};
    auto bytes = platform::read_file(from);
    if (!bytes) return fail(bytes.error());
    return write_backup_file(to, *bytes);
}

std::string slash_text(const fs::path& p) {
    std::string s = platform::display(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// The former session_meta lines of every file to rewrite, one file at a time.
Status write_session_meta_backup(const fs::path& target, const Plan& plan) {
    auto out = PrettyJsonStream::begin(target);
    if (!out) return fail(out.error());
    if (auto st = out->open_array(); !st) return st;
    for (const auto& rec : plan.to_rewrite) {
        auto lines = session_meta_lines_of(rec.path);
        if (!lines) return fail(lines.error());
        Json e = Json::object();
        e["path"] = platform::display(rec.path);
        Json texts = Json::array();
        for (auto& l : *lines) texts.push_back(text::lossy_utf8(l));
        e["originalSessionMetaLines"] = std::move(texts);
        if (auto st = out->value(e); !st) return st;
    }
    if (auto st = out->close(); !st) return st;
    return out->commit();
}

Status write_backup(const fs::path& home, const fs::path& dir, const std::string& target, const Plan& plan) {
    for (const char* name : {"config.toml", ".codex-global-state.json", ".codex-global-state.json.bak"})
        if (auto st = copy_if_exists(home / name, dir / name); !st) return st;
    Json db_files = Json::array();
    for (const auto& path : threads::codex_state_db_candidates(home)) {
        if (!platform::is_regular_file(path)) continue;
        fs::path rel = codex_home_relative_path(home, path);
        fs::path dest = dir / "db" / rel;
        if (auto st = platform::create_directories(dest.parent_path(), platform::FileAccess::UserOnly); !st) return st;
        auto db = sqlite::Database::open(path, sqlite::OpenMode::ReadOnly, kSyncBusy);
        if (!db) return fail(db.error());
        if (auto st = backup_database_file(*db, dest); !st) return st;
        db_files.push_back(slash_text(rel));
    }
    if (auto st = write_session_meta_backup(dir / kSessionMetaBackup, plan); !st) return st;
    // Written last: a backup folder without it is incomplete and never pruned.
    Json meta = Json::object();
    meta["version"] = 1;
    meta["namespace"] = "provider-sync";
    meta["codexHome"] = platform::display(home);
    meta["targetProvider"] = target;
    meta["createdAt"] = created_at_now();
    meta["dbFiles"] = std::move(db_files);
    meta["changedSessionFiles"] = plan.to_rewrite.size();
    meta["managedBy"] = kProviderSyncManagedBy;
    auto meta_text = json::to_pretty(meta);
    if (!meta_text) return fail(meta_text.error());
    return write_backup_file(dir / "metadata.json", *meta_text);
}

using SyncScanRecords = std::vector<RolloutMetaRecord>;

struct Applied {
    std::uint64_t providers = 0, user_events = 0, cwds = 0;
    std::size_t committed = 0;  // databases committed; 0 on an error means nothing changed
};

// The rows of one database. Every statement's guard makes a row that already
// holds the value count for nothing, so a second run changes nothing more.
Status update_sync_rows(sqlite::Database& db, const std::set<std::string>& cols, const std::string& target,
                        const Plan& plan, Applied& a) {
    auto run = [&](const std::string& sql, std::vector<sqlite::Value> values, std::uint64_t& counter) -> Status {
        if (auto st = db.execute(sql, values); !st) return st;
        counter += static_cast<std::uint64_t>(db.changes());
        return {};
    };
    const ProviderRows rows = provider_rows(target, plan, cols);
    std::vector<sqlite::Value> values(rows.params.begin(), rows.params.end());
    if (auto st = run("UPDATE threads SET model_provider = ?1 WHERE " + rows.where, std::move(values), a.providers); !st)
        return st;
    if (cols.contains("has_user_event"))
        for (const auto& id : plan.user_event_ids)
            if (auto st = run("UPDATE threads SET has_user_event = 1 WHERE id = ?1 AND COALESCE(has_user_event, 0) <> 1",
                              {sqlite::Value(id)}, a.user_events);
                !st)
                return st;
    if (cols.contains("cwd"))
        for (const auto& [id, cwd] : plan.cwds)
            if (auto st = run("UPDATE threads SET cwd = ?1 WHERE id = ?2 AND COALESCE(cwd, '') <> ?1",
                              {sqlite::Value(cwd), sqlite::Value(id)}, a.cwds);
                !st)
                return st;
    return {};
}

// The threads rows (every database's write lock first, then the changes, then
// the commits) and the global state, then the pruning of old backups.
Result<Applied> apply_provider_sync(const fs::path& home, const std::string& target, const Plan& plan,
                                    const StepDone& done, Applied& a) {
    auto rows = change_threads_dbs(
        home, "model_provider",
        [&](sqlite::Database& db, const fs::path&, const std::set<std::string>& cols) {
            return update_sync_rows(db, cols, target, plan, a);
        },
        done);
    a.committed = rows.committed;
    if (rows.error) return fail(*rows.error);
    const fs::path gs = home / ".codex-global-state.json";
    auto state = read_json_object_file(gs);
    if (!state) return fail(state.error());
    Json patch = patch_global_state(*state);
    if (global_state_patch_differs(*state, patch)) {
        for (auto& [k, v] : patch.items()) (*state)[k] = v;
        auto text = json::to_pretty(*state);
        if (!text) return fail(text.error());
        if (auto st = support::write_file_atomically(gs, *text); !st) return fail(st.error());
        fs::path bak = gs;
        bak += ".bak";
        if (auto st = support::write_file_atomically(bak, *text); !st) return fail(st.error());
        if (done) done("global-state");
    }
    if (auto st = prune_provider_sync_backups(home); !st) return fail(st.error());
    return a;
}

Result<Applied> apply_provider_sync(const fs::path& home, const std::string& target, const Plan& plan,
                                    const StepDone& done) {
    Applied a;
    return apply_provider_sync(home, target, plan, done, a);
}

// The rows of the threads whose files the sync skipped stay as they are.
void keep_skipped_rows(Plan& plan, const SyncScanRecords& records, const std::vector<fs::path>& skipped) {
    for (const auto& path : skipped) {
        plan.kept_paths.insert(path.string());
        for (const auto& rec : records)
            if (rec.path == path && rec.session_id) plan.kept_ids.insert(*rec.session_id);
    }
    for (const auto& id : plan.kept_ids) {
        plan.user_event_ids.erase(id);
        plan.cwds.erase(id);
    }
}

struct SyncScan {
    RolloutMetaScan scan;
    Plan plan;
    // Links whose file lies outside the session folders and does not name the
    // target (or cannot be read): left on their provider, with their rows.
    std::vector<fs::path> outside;
};

// The links among the rollouts that name a file outside the session folders
// are read, never written: those whose file names another provider, or
// cannot be read, stay as they are, and their threads' rows with them.
void keep_outside_links(SyncScan& out, const std::vector<fs::path>& links, const std::string& target) {
    SyncScanRecords records;
    for (const auto& link : links) {
        auto scan = rewrite_session_meta({link}, target);
        const bool read = scan && scan->locked_at_scan.empty();
        RolloutMetaRecord* rec = scan && !scan->records.empty() ? &scan->records.front() : nullptr;
        if (read && (!rec || !rec->changed)) continue;  // no session_meta line, or it names the target
        out.outside.push_back(link);
        if (rec) records.push_back(std::move(*rec));
    }
    keep_skipped_rows(out.plan, records, out.outside);
}

// Every rollout file scanned for the target, and what the rows need from them.
Result<SyncScan> scan_for_sync(const fs::path& home, const std::string& target) {
    auto files = threads::list_rollout_files_and_outside_links(home);
    if (!files) return fail(files.error());
    auto scan = rewrite_session_meta(files->files, target);
    if (!scan) return fail(scan.error());
    auto projectless = read_projectless_thread_ids(home / ".codex-global-state.json");
    if (!projectless) return fail(projectless.error());
    SyncScan out;
    for (const auto& rec : scan->records) {
        if (rec.session_id && rec.has_user_event) out.plan.user_event_ids.insert(*rec.session_id);
        if (rec.session_id && rec.cwd && !projectless->contains(*rec.session_id))
            out.plan.cwds[*rec.session_id] = *rec.cwd;
        if (rec.changed) out.plan.to_rewrite.push_back(rec);
    }
    out.scan = std::move(*scan);
    keep_outside_links(out, files->outside, target);
    return out;
}

// What a sync that went through answers: complete, or what it left on its provider.
std::string finished_message(std::size_t in_use, std::size_t outside) {
    std::string left;
    if (in_use > 0) left = fmt::format("{} session files in use", in_use);
    if (outside > 0)
        left += fmt::format("{}{} session files outside the session folders", left.empty() ? "" : " and ", outside);
    if (left.empty()) return "Provider sync complete";
    return fmt::format("Provider sync incomplete: {} were left on their provider", left);
}

Json sync_edit_plan(const std::string& target, const fs::path& backup_dir) {
    return Json{{"target", target}, {"backupDir", platform::display(backup_dir)}};
}

}  // namespace

Status prune_provider_sync_backups(const fs::path& home) {
    fs::path base = home / "backups_state" / "provider-sync";
    if (!platform::is_directory(base)) return {};
    auto entries = platform::list_directory(base);
    if (!entries) return fail(entries.error());
    std::vector<std::string> marked;
    for (const auto& e : *entries) {
        if (e.kind != platform::EntryKind::Directory) continue;
        auto text = platform::read_file(e.path / "metadata.json");
        if (!text) continue;
        auto v = json::parse(*text);
        if (v && v->is_object() && v->contains("managedBy") && (*v)["managedBy"] == kProviderSyncManagedBy)
            marked.push_back(e.name);
    }
    std::sort(marked.begin(), marked.end(), std::greater<>());
    for (std::size_t i = 5; i < marked.size(); ++i) (void)platform::remove_tree(base / marked[i]);
    return {};
}

Result<ProviderSyncReport> sync_providers(const fs::path& home, const std::string& target, support::StepSeam seam) {
    const std::string configured = codex_config_model_provider(home / "config.toml");
    remove_stray_rollout_temps(home);
    auto edits = open_home_edits(home, std::move(seam));
    if (!edits) return fail(edits.error());
    auto scanned = scan_for_sync(home, target);
    if (!scanned) return fail(scanned.error());
    const Plan& plan = scanned->plan;
    auto pending = pending_changes(home, target, plan);
    if (!pending) return fail(pending.error());
    auto state = read_json_object_file(home / ".codex-global-state.json");
    if (!state) return fail(state.error());
    bool state_differs = global_state_patch_differs(*state, patch_global_state(*state));
    if (plan.to_rewrite.empty() && *pending == 0 && !state_differs) {
        const std::string message = scanned->outside.empty() ? std::string("Provider sync already up to date")
                                                             : finished_message(0, scanned->outside.size());
        auto r = provider_sync_report(SyncOutcome::Ok, support::with_edit_note(message, edits->note));
        r.locked_files = scanned->scan.locked_at_scan;
        r.outside_files = scanned->outside;
        return r;
    }
    if (auto st = provider_sync_target_unchanged(home, configured); !st) return fail(st.error());
    // A database another program keeps locked is waited for, or refused,
    // before the first rollout file names the target.
    if (auto st = probe_threads_dbs(home, "model_provider"); !st) return fail(st.error());

    // The edit: its record before the backup, the backup before the first change.
    auto& journal = edits->journal;
    auto dir = make_backup_dir(home);
    if (!dir) return fail(dir.error());
    auto rec = journal.begin(kSyncEdit, sync_edit_plan(target, *dir));
    if (!rec) {
        (void)platform::remove_tree(*dir);
        return fail(rec.error());
    }
    auto backed_up = [&] { return write_backup(home, *dir, target, plan); };
    if (auto st = back_up_before_changing(home, journal, *rec, backed_up); !st) return fail(st.error());
    const RolloutRewriteStep step{plan.to_rewrite, target, configured, *dir / kSessionMetaBackup, std::nullopt};
    auto rewrite = rewrite_rollouts_or_undo(home, journal, *rec, step);
    if (!rewrite) return fail(rewrite.error());
    std::set<fs::path> locked(scanned->scan.locked_at_scan.begin(), scanned->scan.locked_at_scan.end());
    locked.insert(rewrite->locked.begin(), rewrite->locked.end());
    std::vector<fs::path> skipped(locked.begin(), locked.end());
    skipped.insert(skipped.end(), rewrite->changed_since_scan.begin(), rewrite->changed_since_scan.end());
    Plan rows_plan = plan;
    keep_skipped_rows(rows_plan, scanned->scan.records, skipped);
    Applied applied;
    auto st = apply_provider_sync(home, target, rows_plan, [&](std::string_view s) { journal.step(*rec, s); }, applied);
    if (!st) {
        // No row changed: the rollout files go back, and the home is as before.
        if (applied.committed == 0) undo_rollout_rewrite(journal, *rec, step);
        // Otherwise the record stays open: the next edit of the home, or the
        // next start, finishes the sync (every step may run again).
        return fail(st.error());
    }
    (void)journal.close(*rec);

    const std::string message = finished_message(skipped.size(), scanned->outside.size());
    auto r = provider_sync_report(SyncOutcome::Ok, support::with_edit_note(message, edits->note), rewrite->rewritten.size(),
                                  applied.providers + applied.user_events + applied.cwds);
    r.locked_files.assign(locked.begin(), locked.end());
    r.changed_since_scan_files = rewrite->changed_since_scan;
    r.outside_files = scanned->outside;
    return r;
}

Result<std::string> roll_forward_sync(const fs::path& home, const support::JournalRecord& record) {
    const std::string* target = json::string_member(record.plan, "target");
    const std::string* dir = json::string_member(record.plan, "backupDir");
    if (!target || !dir) return fail("provider sync journal record without its target or backup");
    const fs::path backup = fs::path(*dir) / kSessionMetaBackup;
    if (json::member(record.plan, "rollBack")) {
        if (auto st = restore_rewritten_rollouts(std::nullopt, *target, backup, std::nullopt); !st) return fail(st.error());
        return std::string("已撤销上次中断的供应商同步");
    }
    auto scanned = scan_for_sync(home, *target);
    if (!scanned) return fail(scanned.error());
    // Only files whose former lines the backup holds are rewritten.
    auto backed = backed_up_rollouts(backup, std::nullopt);
    if (!backed) return fail(backed.error());
    std::vector<RolloutMetaRecord> to_rewrite;
    for (auto& r : scanned->plan.to_rewrite)
        if (backed->contains(r.path)) to_rewrite.push_back(std::move(r));
    auto rewrite = rollout_rewrite_files(to_rewrite, *target, home, codex_config_model_provider(home / "config.toml"));
    if (!rewrite) return fail(rewrite.error());
    if (auto applied = apply_provider_sync(home, *target, scanned->plan, {}); !applied) return fail(applied.error());
    return std::string("已完成上次中断的供应商同步");
}

ProviderSyncReport run_provider_sync(const std::optional<fs::path>& codex_home,
                                     const std::optional<std::string>& explicit_target, support::StepSeam seam) {
    fs::path home;
    if (codex_home) {
        home = *codex_home;
    } else {
        auto base = platform::env_text("USERPROFILE");
        if (!base || base->empty()) base = platform::env_text("HOME");
        home = fs::path(base && !base->empty() ? *base : ".") / ".codex";
    }
    if (!threads::path_exists(home)) return provider_sync_report(SyncOutcome::Failed, fmt::format("Codex home not found: {}", platform::display(home)));
    auto target = provider_sync_resolve_target(home / "config.toml", explicit_target);
    if (!target) return provider_sync_report(SyncOutcome::Failed, target.error().message());
    auto tmp = support::codex_home_tmp_create(home);
    const fs::path lock = (tmp ? *tmp : home / "tmp") / "provider-sync.lock";
    if (!tmp || !provider_sync_lock_acquire(lock))
        return provider_sync_report(SyncOutcome::Failed, fmt::format("Provider sync lock exists: {}", platform::display(lock)));
    auto r = sync_providers(home, *target, std::move(seam));
    provider_sync_lock_release(lock);
    if (!r) return provider_sync_report(SyncOutcome::Failed, fmt::format("Provider sync skipped: {}", r.error().message()));
    return std::move(*r);
}

}  // namespace vv::provider_sync
