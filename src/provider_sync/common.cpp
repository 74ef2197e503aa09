#include "provider_sync/common.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/dir.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/process_files.h"
#include "support/home_edit.h"
#include "support/path_within.h"
#include "threads/storage.h"

namespace vv::provider_sync {

std::string codex_config_model_provider(const fs::path& config_toml) {
    const std::string fallback = "openai";
    auto content = platform::read_file(config_toml);
    if (!content || !text::is_valid_utf8(*content)) return fallback;
    for (auto raw : text::split(*content, '\n')) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        auto line = text::trim(raw);
        if (line.empty()) continue;
        if (line.starts_with("[")) break;
        if (!line.starts_with("model_provider")) continue;
        auto rest = text::trim_start(line.substr(std::string_view("model_provider").size()));
        if (!rest.starts_with("=")) continue;
        auto value = text::trim_start(rest.substr(1));
        if (value.empty() || (value[0] != '"' && value[0] != '\'')) return fallback;
        const char quote = value[0];
        std::string out;
        bool closed = false;
        for (std::size_t i = 1; i < value.size(); ++i) {
            char c = value[i];
            if (quote == '"' && c == '\\') {
                if (i + 1 >= value.size()) return fallback;
                out += value[++i];
                continue;
            }
            if (c == quote) {
                closed = true;
                break;
            }
            out += c;
        }
        if (!closed || text::is_blank(out)) return fallback;
        return out;
    }
    return fallback;
}

Result<std::string> provider_sync_resolve_target(const fs::path& config_toml,
                                                 const std::optional<std::string>& explicit_target) {
    if (explicit_target && !text::is_blank(*explicit_target)) {
        std::string t = text::trimmed(*explicit_target);
        for (char c : t) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
            if (!ok) return fail(fmt::format("Invalid provider sync target: {}", t));
        }
        return t;
    }
    return codex_config_model_provider(config_toml);
}

Status provider_sync_target_unchanged(const fs::path& codex_home, const std::string& expected) {
    if (codex_config_model_provider(codex_home / "config.toml") != expected) return fail(kAccountSwitched);
    return {};
}

// ---- lock directories ---------------------------------------------------------------------

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

std::uint64_t unix_seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(timefmt::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

struct Owner {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> process_started_at;
};

std::optional<Owner> read_owner(const fs::path& lock_dir, std::string* raw = nullptr) {
    auto text = platform::read_file(lock_dir / "owner.json");
    if (!text) return std::nullopt;
    if (raw) *raw = *text;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) return std::nullopt;
    auto pid = v->find("pid");
    if (pid == v->end() || !pid->is_number_integer()) return std::nullopt;
    std::uint64_t value = 0;
    if (pid->is_number_unsigned()) value = pid->get<std::uint64_t>();
    else if (pid->get<std::int64_t>() >= 0) value = static_cast<std::uint64_t>(pid->get<std::int64_t>());
    else return std::nullopt;
    Owner o;
    o.pid = static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
    auto started = v->find("processStartedAt");
    if (started != v->end() && started->is_number_unsigned()) o.process_started_at = started->get<std::uint64_t>();
    return o;
}

// Whether the owner still runs: its pid exists and, when its start time was
// recorded, the process under that pid started then (within a second).
bool owner_alive(const Owner& o) {
    if (!platform::process_exists(o.pid)) return false;
    if (!o.process_started_at) return true;
    auto now_started = platform::process_start_time(o.pid);
    if (!now_started) return true;
    auto a = *now_started, b = *o.process_started_at;
    return (a > b ? a - b : b - a) <= 1;
}

std::string owner_text() {
    Json owner = Json::object();
    owner["pid"] = platform::process_id();
    owner["startedAt"] = unix_seconds_now();
    if (auto t = platform::process_start_time(platform::process_id())) owner["processStartedAt"] = *t;
    return owner.dump();
}

// Creates the lock directory with its owner file in one step: the folder is
// made under a private name with owner.json inside and renamed into place, so
// a lock never exists without its owner. Fails with EEXIST when it is taken.
Status create_lock(const fs::path& lock_dir) {
    fs::path temp = lock_dir;
    temp += ".new-" + platform::random_suffix();
    if (auto st = platform::create_directory_exclusive(temp); !st) return st;
    if (auto st = platform::write_new_file_durable(temp / "owner.json", owner_text(), platform::FileAccess::UserOnly); !st) {
        (void)platform::remove_tree(temp);
        return st;
    }
    // The folder appears with its owner inside or not at all: a process killed
    // at any point leaves either no lock or one whose owner can be tested.
    // (Claiming the place with mkdir first left an empty lock behind a kill
    // between the two steps, which then blocked every run for a minute.)
    // rename(2) onto a lock that holds its owner fails with ENOTEMPTY; no
    // process of this system makes an empty one.
    if (auto st = platform::rename_path(temp, lock_dir); !st) {
        (void)platform::remove_tree(temp);
        if (st.error().os_code() == ENOTEMPTY) return fail(Error::os(EEXIST));
        return st;
    }
    return {};
}

// Whether the lock as it is now is stale, and the owner text it was judged by.
std::optional<std::string> judged_stale(const fs::path& lock_dir) {
    auto created = platform::file_mode_time(lock_dir);
    if (!created) return std::nullopt;
    std::string raw;
    auto owner = read_owner(lock_dir, &raw);
    if (owner) {
        if (owner_alive(*owner)) return std::nullopt;
    } else {
        const std::int64_t now = platform::file_clock_now_ns();
        if (created->mtime_ns > now) return std::nullopt;
        if ((now - created->mtime_ns) / kNanosPerSecond <= kLockOwnerlessSeconds) return std::nullopt;
    }
    return raw;
}

}  // namespace

Result<bool> provider_sync_lock_is_stale(const fs::path& lock_dir) {
    auto judged = judged_stale(lock_dir);
    if (!judged) return false;
    // One taker at a time: the takeover runs under a guard directory of its
    // own, and only while the lock is still the one judged stale.
    fs::path guard = lock_dir;
    guard += ".takeover";
    // The guard names its taker too, so one left by a taker that was killed is
    // passed over at once rather than after kTakeoverGuardOwnerlessSeconds.
    // (rename(2) would replace an empty guard, so an existing one is judged first.)
    auto guarded = platform::exists(guard) ? fail(Error::os(EEXIST)) : create_lock(guard);
    if (!guarded) {
        bool abandoned = false;
        if (auto taker = read_owner(guard)) {
            abandoned = !owner_alive(*taker);
        } else if (auto made = platform::file_mode_time(guard)) {
            abandoned = platform::file_clock_now_ns() - made->mtime_ns > kTakeoverGuardOwnerlessSeconds * kNanosPerSecond;
        }
        if (!abandoned) return false;
        (void)platform::remove_tree(guard);
        if (!create_lock(guard)) return false;
    }
    Result<bool> out = false;
    std::string now_raw;
    (void)read_owner(lock_dir, &now_raw);
    if (auto again = judged_stale(lock_dir); again && *again == *judged && now_raw == *judged) {
        fs::path aside = lock_dir;
        aside += ".stale-" + platform::random_suffix();
        if (platform::rename_path(lock_dir, aside)) {
            if (auto st = platform::remove_tree(aside); !st) out = fail(st.error());
            else out = true;
        }
    }
    (void)platform::remove_tree(guard);
    return out;
}

Status provider_sync_lock_acquire(const fs::path& lock_dir) {
    fs::path parent = lock_dir.has_parent_path() ? lock_dir.parent_path() : fs::path(".");
    if (auto st = platform::create_directories(parent); !st) return st;
    if (platform::exists(lock_dir)) {
        auto stale = provider_sync_lock_is_stale(lock_dir);
        if (!stale) return fail(stale.error());
        // A held lock, an empty one among them (the rename below would replace it).
        if (!*stale) return fail(Error::os(EEXIST));
    }
    auto made = create_lock(lock_dir);
    if (!made) {
        auto stale = provider_sync_lock_is_stale(lock_dir);
        if (!stale) return fail(stale.error());
        if (!*stale) return made;
        if (auto again = create_lock(lock_dir); !again) return again;
    }
    return {};
}

void provider_sync_lock_release(const fs::path& lock_dir) { (void)platform::remove_tree(lock_dir); }

bool provider_sync_lock_held(const fs::path& lock_dir) {
    auto owner = read_owner(lock_dir);
    return owner && owner_alive(*owner);
}

// ---- rollout files --------------------------------------------------------------------------

void remove_stray_rollout_temps(const fs::path& codex_home) { support::remove_stray_rollout_temps(codex_home); }

// ---- small probes ----------------------------------------------------------------------------

Result<std::set<std::string>> provider_sync_table_columns(sqlite::Database& db, std::string_view table) {
    auto cols = db.table_columns(table);
    if (!cols) return fail(cols.error());
    return std::set<std::string>(cols->begin(), cols->end());
}

Status for_each_threads_db(const fs::path& codex_home, sqlite::OpenMode mode, std::chrono::milliseconds busy,
                           std::string_view needed, const ThreadsDbVisit& each) {
    for (const auto& path : threads::codex_state_db_candidates(codex_home)) {
        if (!threads::path_exists(path)) continue;
        auto db = sqlite::Database::open(path, mode, busy);
        if (!db) return fail(db.error());
        auto cols = provider_sync_table_columns(*db, "threads");
        if (!cols) return fail(cols.error());
        if (!cols->contains(std::string(needed))) continue;
        if (auto st = each(*db, path, *cols); !st) return st;
    }
    return {};
}

namespace {

struct OpenThreadsDb {
    fs::path path;
    sqlite::Database db;
    std::set<std::string> cols;
};

Result<std::deque<OpenThreadsDb>> open_threads_dbs(const fs::path& codex_home, std::string_view needed) {
    std::deque<OpenThreadsDb> out;
    for (const auto& path : threads::codex_state_db_candidates(codex_home)) {
        if (!threads::path_exists(path)) continue;
        auto db = sqlite::Database::open(path, sqlite::OpenMode::ReadWrite, kEditBusy);
        if (!db) return fail(db.error());
        auto cols = provider_sync_table_columns(*db, "threads");
        if (!cols) return fail(cols.error());
        if (!cols->contains(std::string(needed))) continue;
        out.push_back(OpenThreadsDb{path, std::move(*db), std::move(*cols)});
    }
    return out;
}

Error busy_database(const fs::path& path, Error e) {
    return std::move(e).context(fmt::format("Codex 数据库正被其他程序写入：{}", platform::display(path)));
}

}  // namespace

ThreadsDbChange change_threads_dbs(const fs::path& codex_home, std::string_view needed, const ThreadsDbVisit& each,
                                   const std::function<void(std::string_view)>& done) {
    auto dbs = open_threads_dbs(codex_home, needed);
    if (!dbs) return {0, dbs.error()};
    std::vector<sqlite::Transaction> txs;
    for (auto& d : *dbs) {
        auto tx = sqlite::Transaction::begin_immediate(d.db);
        if (!tx) return {0, busy_database(d.path, tx.error())};
        txs.push_back(std::move(*tx));
    }
    for (auto& d : *dbs)
        if (auto st = each(d.db, d.path, d.cols); !st) return {0, st.error()};
    ThreadsDbChange out;
    for (auto& tx : txs) {
        if (auto st = tx.commit(); !st) {
            out.error = st.error();
            return out;
        }
        ++out.committed;
        if (done) done("database");
    }
    return out;
}

Status probe_threads_dbs(const fs::path& codex_home, std::string_view needed) {
    auto r = change_threads_dbs(codex_home, needed, [](sqlite::Database&, const fs::path&, const std::set<std::string>&) {
        return Status{};
    });
    if (r.error) return fail(*r.error);
    return {};
}

Result<std::int64_t> provider_sync_count(sqlite::Database& db, std::string_view sql,
                                         const std::vector<std::string>& params) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (stmt->parameter_count() != static_cast<int>(params.size()))
        return fail(fmt::format("invalid parameter count: the statement takes {}, {} given", stmt->parameter_count(),
                                params.size()));
    for (std::size_t i = 0; i < params.size(); ++i)
        if (auto st = stmt->bind_text(static_cast<int>(i + 1), params[i]); !st) return fail(st.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("the query returned no rows");
    if (stmt->column_type(0) != sqlite::ValueType::Integer) return fail("the count is not an integer");
    return stmt->column_int(0);
}

Result<Json> read_json_object_file(const fs::path& path) {
    if (!platform::exists(path)) return Json::object();
    auto content = platform::read_file(path);
    if (!content) return fail(content.error());
    auto v = json::parse(*content);
    if (!v) return fail(v.error());
    if (!v->is_object()) return Json::object();
    return std::move(*v);
}

Result<std::set<std::string>> read_projectless_thread_ids(const fs::path& global_state) {
    auto obj = read_json_object_file(global_state);
    if (!obj) return fail(obj.error());
    std::set<std::string> ids;
    auto it = obj->find("projectless-thread-ids");
    if (it != obj->end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string() && !text::is_blank(v.get<std::string>())) ids.insert(v.get<std::string>());
    return ids;
}

ProviderSyncReport provider_sync_report(SyncOutcome outcome, std::string message, std::uint64_t changed, std::uint64_t rows) {
    ProviderSyncReport r;
    r.outcome = outcome;
    r.message = std::move(message);
    r.changed_session_files = changed;
    r.rows_updated = rows;
    return r;
}

// ---- time and paths --------------------------------------------------------------------------

std::string backup_stamp() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timefmt::now().time_since_epoch()).count();
    const auto t = platform::local_calendar(secs).value_or(platform::CalendarTime{});
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string created_at_now() {
    auto now = timefmt::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (ns < 0) ns = 0;
    const long frac = static_cast<long>(ns % 1000000000);
    const auto t = platform::utc_calendar(ns / 1000000000).value_or(platform::CalendarTime{});
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
    if (frac != 0) {
        if (frac % 1000000 == 0) out += fmt::format(".{:03}", frac / 1000000);
        else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
        else out += fmt::format(".{:09}", frac);
    }
    return out + "+00:00";
}

fs::path codex_home_relative_path(const fs::path& codex_home, const fs::path& p) {
    if (!support::path_within(codex_home, p)) return p;
    return p.lexically_relative(codex_home);
}

}  // namespace vv::provider_sync
