#include "provider_sync/suffix.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "provider_sync/backup_file.h"
#include "provider_sync/common.h"
#include "provider_sync/edits.h"
#include "relay/model_suffix.h"
#include "sqlite/sqlite.h"
#include "support/event_log.h"
#include "threads/storage.h"

namespace vv::provider_sync {

namespace {

constexpr std::chrono::milliseconds kBusy{5000};

bool has_column(sqlite::Database& db, std::string_view table, std::string_view column) {
    if (!db.table_exists(table)) return false;
    auto cols = db.table_columns(table);
    if (!cols) return false;
    for (const auto& c : *cols)
        if (c == column) return true;
    return false;
}

bool token_char(char32_t c) {
    if (c == '-' || c == '.' || c == '/' || c == ':' || c == '_') return true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    auto cat = u_charType(static_cast<UChar32>(c));
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

}  // namespace

std::string codex_sqlite_strip_log_suffixes(std::string_view s) {
    std::string out;
    std::size_t mark = 0, scan = 0;
    for (;;) {
        auto i = s.find('[', scan);
        if (i == std::string_view::npos) {
            out.append(s.substr(mark));
            return out;
        }
        std::size_t j = i + 1;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        bool suffix = j > i + 1 && j + 1 < s.size() && (s[j] == 'K' || s[j] == 'M' || s[j] == 'k' || s[j] == 'm') &&
                      s[j + 1] == ']';
        if (suffix) {
            // The character before "[": decode backwards to its start.
            std::size_t start = i;
            if (start == 0) suffix = false;
            else {
                do --start;
                while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
                std::size_t k = start;
                char32_t before = text::decode_utf8(s, k);
                suffix = k == i && token_char(before);
            }
        }
        if (suffix) {
            out.append(s.substr(mark, i - mark));
            mark = scan = j + 2;
        } else {
            scan = i + 1;
        }
    }
}

namespace {

struct ModelChange {
    std::string id, model, base;
};
// One database's threads rows whose model id ends in a suffix.
struct DbModelChanges {
    fs::path db;
    std::vector<ModelChange> rows;
};
struct LogChange {
    std::int64_t rowid = 0;
    std::string body, next;
};

void log_stage_failed(const Error& e) {
    (void)support::log_event("codex_sqlite.sanitize_logs_model_suffixes_failed", Json{{"error", e.message()}});
}

Result<sqlite::Database> open_existing(const fs::path& path) {
    // Never created: an existing database is opened for writing only.
    auto db = sqlite::Database::open(path, sqlite::OpenMode::ReadWrite, kBusy);
    if (!db) return fail(fmt::format("{}: {}", db.error().message(), platform::display(path)));
    return db;
}

// The first stage's reading: every candidate database's rows with a "[" in
// the model (counted as scanned) and those whose suffix goes. Reads only.
Result<std::vector<DbModelChanges>> collect_thread_model_changes(const fs::path& codex_home,
                                                                 ModelSuffixSanitizeReport& report) {
    std::vector<DbModelChanges> out;
    for (const auto& path : threads::codex_state_db_candidates(codex_home)) {
        if (!threads::path_exists(path)) continue;
        auto db = open_existing(path);
        if (!db) return fail(db.error());
        if (!has_column(*db, "threads", "model")) continue;
        auto stmt = db->prepare("SELECT id, model FROM threads WHERE model LIKE '%[%'");
        if (!stmt) return fail(stmt.error());
        DbModelChanges changes{path, {}};
        for (;;) {
            auto more = stmt->step();
            if (!more || !*more) break;
            if (stmt->column_type(0) != sqlite::ValueType::Text || stmt->column_type(1) != sqlite::ValueType::Text)
                continue;
            auto id = *stmt->column_text(0), model = *stmt->column_text(1);
            if (!text::is_valid_utf8(id) || !text::is_valid_utf8(model)) continue;
            report.scanned += 1;
            auto parsed = relay::model_suffix_parse(model);
            if (parsed.window && parsed.base != model) changes.rows.push_back({std::move(id), std::move(model), parsed.base});
        }
        if (!changes.rows.empty()) out.push_back(std::move(changes));
    }
    return out;
}

// The second stage's reading: log bodies that lose a suffix. A failure is
// logged and means there is nothing to change.
std::vector<LogChange> collect_log_changes(const fs::path& logs) {
    std::vector<LogChange> out;
    if (!threads::path_exists(logs)) return out;
    auto db = sqlite::Database::open(logs, sqlite::OpenMode::ReadWrite, kBusy);
    if (!db) {
        log_stage_failed(db.error());
        return out;
    }
    if (!has_column(*db, "logs", "feedback_log_body")) return out;
    auto stmt = db->prepare("SELECT rowid, feedback_log_body FROM logs WHERE feedback_log_body LIKE '%[%'");
    if (!stmt) {
        log_stage_failed(stmt.error());
        return out;
    }
    for (;;) {
        auto more = stmt->step();
        if (!more || !*more) break;
        if (stmt->column_type(0) != sqlite::ValueType::Integer || stmt->column_type(1) != sqlite::ValueType::Text)
            continue;
        auto body = *stmt->column_text(1);
        auto next = codex_sqlite_strip_log_suffixes(body);
        if (next != body) out.push_back({stmt->column_int(0), std::move(body), std::move(next)});
    }
    return out;
}

// One database's models in one transaction. A row whose model Codex changed
// since it was read is left as it is, so the step can run again after a crash.
Status apply_thread_models(const DbModelChanges& changes, ModelSuffixSanitizeReport& report) {
    auto db = open_existing(changes.db);
    if (!db) return fail(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return fail(tx.error());
    std::uint64_t updated = 0;
    for (const auto& r : changes.rows) {
        if (auto st = db->execute("UPDATE threads SET model = ?1 WHERE id = ?2 AND model = ?3",
                                  {sqlite::Value(r.base), sqlite::Value(r.id), sqlite::Value(r.model)});
            !st)
            return fail(st.error());
        updated += 1;
    }
    if (auto st = tx->commit(); !st) return fail(st.error());
    report.updated += updated;
    return {};
}

// The log bodies in one transaction; a failure is logged, never returned.
void apply_log_bodies(const fs::path& logs, const std::vector<LogChange>& changes) {
    auto db = sqlite::Database::open(logs, sqlite::OpenMode::ReadWrite, kBusy);
    if (!db) return log_stage_failed(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return log_stage_failed(tx.error());
    auto update = db->prepare("UPDATE logs SET feedback_log_body = ?1 WHERE rowid = ?2 AND feedback_log_body = ?3");
    if (!update) return log_stage_failed(update.error());
    for (const auto& c : changes) {
        (void)update->reset();
        if (auto st = update->bind_all({sqlite::Value(c.next), sqlite::Value(c.rowid), sqlite::Value(c.body)}); !st)
            return log_stage_failed(st.error());
        if (auto st = update->run(); !st) return log_stage_failed(st.error());
    }
    update = sqlite::Statement();
    if (auto st = tx->commit(); !st) log_stage_failed(st.error());
}

constexpr const char* kSuffixBackup = "changes.json";
constexpr std::size_t kSuffixBackupsKept = 5;

// What the clean-up rewrites, as it was, before the first change: each threads
// row's model and each log body it edits (never whole databases: a launch
// that finds one suffix would otherwise copy the home's databases aside).
Status back_up_suffix_changes(const fs::path& codex_home, const fs::path& backup_dir,
                              const std::vector<DbModelChanges>& threads_changes,
                              const std::vector<LogChange>& log_changes) {
    if (auto st = create_backup_dir(backup_dir); !st) return st;
    Json rows = Json::array();
    for (const auto& c : threads_changes)
        for (const auto& r : c.rows)
            rows.push_back(Json{{"db", platform::display(codex_home_relative_path(codex_home, c.db))},
                                {"id", r.id},
                                {"model", r.model},
                                {"restoredModel", r.base}});
    Json logs = Json::array();
    for (const auto& l : log_changes) logs.push_back(Json{{"rowid", l.rowid}, {"feedbackLogBody", l.body}});
    Json doc = Json{{"namespace", "model-suffix"}, {"createdAt", created_at_now()}, {"threads", std::move(rows)},
                    {"logs", std::move(logs)}};
    auto text = json::to_pretty(doc);
    if (!text) return fail(text.error());
    return write_backup_file(backup_dir / kSuffixBackup, *text);
}

// The clean-up's backups beyond the newest few go (folders of every form,
// the older whole-database copies among them).
void prune_suffix_backups(const fs::path& codex_home) {
    const fs::path base = codex_home / "backups_state" / "model-suffix";
    auto entries = platform::list_directory(base);
    if (!entries) return;
    std::vector<std::string> names;
    for (const auto& e : *entries)
        if (e.kind == platform::EntryKind::Directory) names.push_back(e.name);
    std::sort(names.begin(), names.end(), std::greater<>());
    for (std::size_t i = kSuffixBackupsKept; i < names.size(); ++i) (void)platform::remove_tree(base / names[i]);
}

// Every change, read afresh and written: the edit's steps, also when an
// earlier run's record is finished.
Result<ModelSuffixSanitizeReport> apply_suffix_changes(const fs::path& codex_home,
                                                       std::vector<DbModelChanges> threads_changes,
                                                       const std::vector<LogChange>& log_changes,
                                                       ModelSuffixSanitizeReport report, const StepDone& done) {
    for (const auto& c : threads_changes) {
        if (auto st = apply_thread_models(c, report); !st) return fail(st.error());
        if (done) done("database");
    }
    if (!log_changes.empty()) {
        apply_log_bodies(codex_home / "logs_2.sqlite", log_changes);
        if (done) done("logs");
    }
    return report;
}

}  // namespace

Result<ModelSuffixSanitizeReport> codex_sqlite_sanitize_model_suffixes(const fs::path& codex_home,
                                                                       support::StepSeam seam) {
    // An edit an earlier run left is finished first; a home that never had
    // one gets no journal folder until it has something to change.
    std::optional<HomeEdits> edits;
    auto open_edits = [&]() -> Status {
        if (edits) return {};
        auto opened = open_home_edits(codex_home, seam);
        if (!opened) return fail(opened.error());
        edits.emplace(std::move(*opened));
        return {};
    };
    if (platform::is_directory(support::home_journal_dir(codex_home)))
        if (auto st = open_edits(); !st) return fail(st.error());
    ModelSuffixSanitizeReport report;
    auto threads_changes = collect_thread_model_changes(codex_home, report);
    if (!threads_changes) return fail(threads_changes.error());
    auto log_changes = collect_log_changes(codex_home / "logs_2.sqlite");
    if (threads_changes->empty() && log_changes.empty()) return report;

    if (auto st = open_edits(); !st) return fail(st.error());
    auto& journal = edits->journal;
    fs::path backup_dir = codex_home / "backups_state" / "model-suffix" / backup_stamp();
    for (int n = 1; platform::exists(backup_dir); ++n)
        backup_dir.replace_filename(fmt::format("{}-{}", backup_stamp(), n));
    auto rec = journal.begin(kSuffixEdit, Json{{"backupDir", platform::display(backup_dir)}});
    if (!rec) return fail(rec.error());
    auto backed_up = [&] { return back_up_suffix_changes(codex_home, backup_dir, *threads_changes, log_changes); };
    if (auto st = back_up_before_changing(codex_home, journal, *rec, backed_up); !st) return fail(st.error());
    // A failure leaves the record open: the next start finishes the clean-up.
    auto done = apply_suffix_changes(codex_home, std::move(*threads_changes), log_changes, report,
                                     [&](std::string_view step) { journal.step(*rec, step); });
    if (!done) return fail(done.error());
    (void)journal.close(*rec);
    prune_suffix_backups(codex_home);
    return done;
}

Result<std::string> roll_forward_suffix(const fs::path& codex_home, const support::JournalRecord&) {
    ModelSuffixSanitizeReport report;
    auto threads_changes = collect_thread_model_changes(codex_home, report);
    if (!threads_changes) return fail(threads_changes.error());
    auto done = apply_suffix_changes(codex_home, std::move(*threads_changes),
                                     collect_log_changes(codex_home / "logs_2.sqlite"), report, {});
    if (!done) return fail(done.error());
    return std::string("已完成上次中断的模型后缀清理");
}

std::optional<std::string> codex_sqlite_thread_title(const fs::path& codex_home, std::string_view thread_id) {
    const std::string key = threads::strip_local_prefix(thread_id);
    for (const auto& path : threads::codex_state_db_candidates(codex_home)) {
        if (!threads::path_exists(path)) continue;
        auto db = sqlite::Database::open(path, sqlite::OpenMode::ReadOnly, kBusy);
        if (!db) continue;
        bool has_threads = db->table_exists("threads");
        bool has_runs = db->table_exists("automation_runs");
        const char* sql = has_threads ? "SELECT title FROM threads WHERE id = ?1"
                          : has_runs  ? "SELECT thread_title FROM automation_runs WHERE thread_id = ?1"
                                      : nullptr;
        if (!sql) continue;
        auto stmt = db->prepare(sql);
        if (!stmt || !stmt->bind_text(1, key)) continue;
        auto row = stmt->step();
        if (!row || !*row || stmt->column_type(0) != sqlite::ValueType::Text) continue;
        auto title = *stmt->column_text(0);
        if (!text::is_valid_utf8(title) || text::is_blank(title)) continue;
        return title;
    }
    return std::nullopt;
}

}  // namespace vv::provider_sync
