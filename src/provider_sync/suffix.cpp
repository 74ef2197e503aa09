#include "provider_sync/suffix.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/fs.h"
#include "provider_sync/backup_file.h"
#include "provider_sync/common.h"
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

// The database copied aside before its first change.
Status backup_before_edit(sqlite::Database& db, const fs::path& codex_home, const fs::path& backup_dir,
                          const fs::path& db_path) {
    fs::path dest = backup_dir / codex_home_relative_path(codex_home, db_path);
    if (auto st = platform::create_directories(dest.parent_path(), platform::FileAccess::UserOnly); !st) return st;
    if (threads::path_exists(dest)) return {};
    return backup_database_file(db, dest);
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

Result<ModelSuffixSanitizeReport> codex_sqlite_sanitize_thread_models(const fs::path& codex_home,
                                                                      const fs::path& backup_dir) {
    ModelSuffixSanitizeReport report;
    for (const auto& path : threads::codex_state_db_candidates(codex_home)) {
        if (!threads::path_exists(path)) continue;
        // Never created: an existing database is opened for writing only.
        auto db = sqlite::Database::open(path, sqlite::OpenMode::ReadWrite, kBusy);
        if (!db) return fail(fmt::format("{}: {}", db.error().message(), path_text(path)));
        if (!has_column(*db, "threads", "model")) continue;
        struct Row {
            std::string id, model;
        };
        std::vector<Row> rows;
        {
            auto stmt = db->prepare("SELECT id, model FROM threads WHERE model LIKE '%[%'");
            if (!stmt) return fail(stmt.error());
            for (;;) {
                auto more = stmt->step();
                if (!more || !*more) break;
                if (stmt->column_type(0) != sqlite::ValueType::Text || stmt->column_type(1) != sqlite::ValueType::Text)
                    continue;
                auto id = *stmt->column_text(0), model = *stmt->column_text(1);
                if (!text::is_valid_utf8(id) || !text::is_valid_utf8(model)) continue;
                rows.push_back({std::move(id), std::move(model)});
            }
        }
        report.scanned += rows.size();
        std::vector<std::pair<std::string, std::string>> changes;
        for (const auto& r : rows) {
            auto parsed = relay::model_suffix_parse(r.model);
            if (parsed.window && parsed.base != r.model) changes.emplace_back(r.id, parsed.base);
        }
        if (changes.empty()) continue;
        if (auto st = backup_before_edit(*db, codex_home, backup_dir, path); !st) return fail(st.error());
        auto tx = sqlite::Transaction::begin_immediate(*db);
        if (!tx) return fail(tx.error());
        for (const auto& [id, base] : changes) {
            if (auto st = db->execute("UPDATE threads SET model = ?1 WHERE id = ?2", {sqlite::Value(base), sqlite::Value(id)});
                !st)
                return fail(st.error());
            report.updated += 1;
        }
        if (auto st = tx->commit(); !st) return fail(st.error());
    }
    return report;
}

Result<ModelSuffixSanitizeReport> codex_sqlite_sanitize_model_suffixes(const fs::path& codex_home) {
    const fs::path backup_dir = codex_home / "backups_state" / "model-suffix" / backup_stamp();
    auto report = codex_sqlite_sanitize_thread_models(codex_home, backup_dir);
    if (!report) return report;
    const fs::path logs = codex_home / "logs_2.sqlite";
    if (!threads::path_exists(logs)) return report;
    auto failed = [](const Error& e) {
        (void)support::log_event("codex_sqlite.sanitize_logs_model_suffixes_failed", Json{{"error", e.message()}});
    };
    auto db = sqlite::Database::open(logs, sqlite::OpenMode::ReadWrite, kBusy);
    if (!db) {
        failed(db.error());
        return report;
    }
    if (!has_column(*db, "logs", "feedback_log_body")) return report;
    std::vector<std::pair<std::int64_t, std::string>> changes;
    {
        auto stmt = db->prepare("SELECT rowid, feedback_log_body FROM logs WHERE feedback_log_body LIKE '%[%'");
        if (!stmt) {
            failed(stmt.error());
            return report;
        }
        for (;;) {
            auto more = stmt->step();
            if (!more || !*more) break;
            if (stmt->column_type(0) != sqlite::ValueType::Integer || stmt->column_type(1) != sqlite::ValueType::Text)
                continue;
            auto body = *stmt->column_text(1);
            auto next = codex_sqlite_strip_log_suffixes(body);
            if (next != body) changes.emplace_back(stmt->column_int(0), std::move(next));
        }
    }
    if (changes.empty()) return report;
    if (auto st = backup_before_edit(*db, codex_home, backup_dir, logs); !st) {
        failed(st.error());
        return report;
    }
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) {
        failed(tx.error());
        return report;
    }
    auto update = db->prepare("UPDATE logs SET feedback_log_body = ?1 WHERE rowid = ?2");
    if (!update) {
        failed(update.error());
        return report;
    }
    for (const auto& [rowid, body] : changes) {
        (void)update->reset();
        if (auto st = update->bind_all({sqlite::Value(body), sqlite::Value(rowid)}); !st) {
            failed(st.error());
            return report;
        }
        if (auto st = update->run(); !st) {
            failed(st.error());
            return report;
        }
    }
    update = sqlite::Statement();
    if (auto st = tx->commit(); !st) failed(st.error());
    return report;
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
