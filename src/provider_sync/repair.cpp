#include "provider_sync/repair.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "provider_sync/scoped.h"
#include "provider_sync/sync.h"
#include "support/codex_home.h"
#include "support/event_log.h"
#include "support/home_edit.h"

namespace vv::provider_sync {

SessionRepairStatus new_session_repair_status(const std::string& target) {
    SessionRepairStatus s;
    s.startedAtMs = timefmt::now_unix_ms();
    s.targetProvider = target;
    return s;
}

Json session_repair_status_to_json(const SessionRepairStatus& s) {
    Json j = Json::object();
    j["state"] = s.state;
    j["startedAtMs"] = s.startedAtMs;
    j["finishedAtMs"] = s.finishedAtMs ? Json(*s.finishedAtMs) : Json(nullptr);
    j["durationMs"] = s.durationMs ? Json(*s.durationMs) : Json(nullptr);
    j["changedSessionFiles"] = s.changedSessionFiles;
    j["sqliteRowsUpdated"] = s.sqliteRowsUpdated;
    j["skippedConcurrentFiles"] = s.skippedConcurrentFiles;
    j["targetProvider"] = s.targetProvider;
    j["message"] = s.message;
    j["jobId"] = s.jobId;
    j["scope"] = s.scope;
    j["sessionIds"] = s.sessionIds;
    return j;
}

namespace {

// A running record older than this whose job no longer holds its request lock
// was left by a worker that is gone (the process ended while it ran).
constexpr std::uint64_t kAbandonedRunningMs = 300000;

constexpr std::string_view kRepairStates[] = {"running", "done", "failed"};

// The record's fields in declaration order; state and startedAtMs are required.
constexpr json::Field kStatusFields[] = {
    {"state", true},           {"startedAtMs", true},        {"finishedAtMs"},          {"durationMs"},
    {"changedSessionFiles"},   {"sqliteRowsUpdated"},        {"skippedConcurrentFiles"}, {"targetProvider"},
    {"message"},               {"jobId"},                    {"scope"},                 {"sessionIds"},
};

Status read_status_field(SessionRepairStatus& s, std::size_t i, const Json& v) {
    switch (i) {
        case 0: {
            auto state = json::read_variant_text(v, kRepairStates);
            if (!state) return fail(state.error());
            s.state = std::string(kRepairStates[*state]);
            return {};
        }
        case 1: return json::read_value(v, s.startedAtMs);
        case 2: return json::read_value(v, s.finishedAtMs);
        case 3: return json::read_value(v, s.durationMs);
        case 4: return json::read_value(v, s.changedSessionFiles);
        case 5: return json::read_value(v, s.sqliteRowsUpdated);
        case 6: return json::read_value(v, s.skippedConcurrentFiles);
        case 7: return json::read_value(v, s.targetProvider);
        case 8: return json::read_value(v, s.message);
        case 9: return json::read_value(v, s.jobId);
        case 10: return json::read_value(v, s.scope);
        default: return json::read_value(v, s.sessionIds);
    }
}

}  // namespace

std::optional<SessionRepairStatus> session_repair_status_from_json(const Json& v) {
    SessionRepairStatus s;
    auto st = json::read_record(v, "SessionRepairStatus", kStatusFields,
                                [&](std::size_t i, const Json& value) { return read_status_field(s, i, value); });
    if (!st) return std::nullopt;
    return s;
}

Status write_session_repair_status(const fs::path& path, const SessionRepairStatus& s) {
    if (path.has_parent_path())
        if (auto st = platform::create_directories(path.parent_path()); !st) return st;
    auto text = json::to_pretty(session_repair_status_to_json(s));
    if (!text) return fail(text.error());
    fs::path temp = path;
    temp.replace_extension("json.tmp");
    (void)platform::remove_file(temp);
    // It names the sessions of the job: only the user may read it.
    if (auto st = platform::write_new_file_durable(temp, *text, platform::FileAccess::UserOnly); !st) return st;
    return platform::replace_file(temp, path);
}

std::optional<SessionRepairStatus> read_session_repair_status_file(const fs::path& path,
                                                                   const std::optional<fs::path>& request_lock) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    // Every member kept as written, so that a key given twice makes the file invalid.
    auto doc = json::parse_keeping_duplicates(*text);
    if (!doc) return std::nullopt;
    auto s = session_repair_status_from_json(*doc);
    if (!s) return std::nullopt;
    if (s->state != "running") return s;
    std::uint64_t now = timefmt::now_unix_ms();
    std::uint64_t age = now > s->startedAtMs ? now - s->startedAtMs : 0;
    if (age > kAbandonedRunningMs && !(request_lock && provider_sync_lock_held(*request_lock))) return std::nullopt;
    return s;
}

fs::path session_repair_request_lock_in(const fs::path& codex_home) {
    return codex_home / "tmp" / "session-repair-request.lock";
}

Json session_repair_status_json(const fs::path& path, const std::optional<fs::path>& request_lock) {
    if (auto s = read_session_repair_status_file(path, request_lock)) return session_repair_status_to_json(*s);
    return Json{{"state", "idle"}};
}

fs::path session_repair_status_path_in(const fs::path& codex_home) {
    return codex_home / "tmp" / "session-repair-status.json";
}

Json session_repair_status_read_in(const fs::path& codex_home) {
    return session_repair_status_json(session_repair_status_path_in(codex_home), session_repair_request_lock_in(codex_home));
}

// ---- starting and the worker ----------------------------------------------------------------

namespace {

std::mutex starter_mutex;
RepairThreadStarter& starter() {
    static RepairThreadStarter s;
    return s;
}

Status start_thread(std::function<void()> body) {
    RepairThreadStarter custom;
    {
        std::lock_guard lock(starter_mutex);
        custom = starter();
    }
    if (custom) return custom(std::move(body));
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return fail(Error::os(e.code()).context("failed to start the repair thread"));
    }
    return {};
}

bool valid_session_id(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void set_repair_thread_starter_for_tests(RepairThreadStarter s) {
    std::lock_guard lock(starter_mutex);
    starter() = std::move(s);
}

std::uint64_t skipped_file_count(const ProviderSyncReport& report) {
    // Files Codex was writing are reported as in use (held open for writing)
    // or as changed since the scan; either way the job left them alone, as it
    // leaves a file outside the session folders.
    std::set<fs::path> skipped(report.locked_files.begin(), report.locked_files.end());
    skipped.insert(report.changed_since_scan_files.begin(), report.changed_since_scan_files.end());
    skipped.insert(report.outside_files.begin(), report.outside_files.end());
    return skipped.size();
}

void session_repair_worker(SessionRepairJob job) {
    ProviderSyncReport report;
    try {
        auto run = [&]() -> Result<ProviderSyncReport> {
            if (auto st = provider_sync_target_unchanged(job.codex_home, job.target); !st) return fail(st.error());
            if (job.status.scope == "recent") {
                auto ids = repair_sessions_by_date(job.codex_home);
                if (!ids) return fail(ids.error());
                job.status.sessionIds = *ids;
                if (auto st = write_session_repair_status(job.status_path, job.status); !st) return fail(st.error());
            } else if (job.status.scope == "all") {
                return run_provider_sync(job.codex_home, job.target);
            }
            if (auto st = provider_sync_target_unchanged(job.codex_home, job.target); !st) return fail(st.error());
            return run_session_repair_for_ids(job.codex_home, job.target, job.status.sessionIds);
        };
        auto r = run();
        report = r ? std::move(*r) : provider_sync_report(SyncOutcome::Failed, r.error().message());
    } catch (...) {
        report = provider_sync_report(SyncOutcome::Failed, "修复线程异常终止");
    }
    auto& s = job.status;
    s.state = report.outcome == SyncOutcome::Ok && skipped_file_count(report) == 0 ? "done" : "failed";
    s.finishedAtMs = timefmt::now_unix_ms();
    s.durationMs = *s.finishedAtMs > s.startedAtMs ? *s.finishedAtMs - s.startedAtMs : 0;
    s.changedSessionFiles = report.changed_session_files;
    s.sqliteRowsUpdated = report.rows_updated;
    s.skippedConcurrentFiles = skipped_file_count(report);
    s.message = report.message;
    if (auto st = write_session_repair_status(job.status_path, s); !st)
        (void)support::log_event("session_repair.final_status_write_failed",
                                 Json{{"path", platform::display(job.status_path)}, {"error", st.error().chain_text()}});
    provider_sync_lock_release(job.lock_path);
}

Result<Json> start_session_repair(const RepairPlace& place, const std::string& scope, const std::vector<std::string>& ids) {
    if (scope != "recent" && scope != "all" && scope != "session") return fail("未知修复范围");
    if (scope == "session" && ids.empty()) return fail("缺少会话 ID");
    if (ids.size() > 500) return fail("无效会话 ID");
    for (const auto& id : ids)
        if (!valid_session_id(id)) return fail("无效会话 ID");
    const fs::path lock = session_repair_request_lock_in(place.codex_home);
    // The lock and the home's status file go in the home's "tmp", made the
    // user's alone as the home is.
    auto tmp = support::codex_home_tmp_create(place.codex_home);
    if (auto locked = tmp ? provider_sync_lock_acquire(lock) : Status(fail(tmp.error())); !locked) {
        // Only a lock another repair holds is busy; any other failure (a home
        // this process may not write) is said as it is.
        if (locked.error().first_os_code() != EEXIST) {
            if (!platform::directory_writable(place.codex_home))
                return fail(fmt::format("{}：{}", support::kHomeReadOnly, platform::display(place.codex_home)));
            return fail(locked.error());
        }
        Json busy = Json::object();
        busy["status"] = "busy";
        busy["message"] = "已有修复正在进行，请稍后重试";
        return busy;
    }
    auto target = provider_sync_resolve_target(place.codex_home / "config.toml", std::nullopt);
    if (!target) {
        provider_sync_lock_release(lock);
        return fail(target.error());
    }
    auto uuid = crypto::uuid_v4();
    if (!uuid) {
        provider_sync_lock_release(lock);
        return fail(uuid.error());
    }
    SessionRepairStatus status = new_session_repair_status(*target);
    status.jobId = *uuid;
    status.scope = scope;
    status.sessionIds = ids;
    if (auto st = write_session_repair_status(place.status_path, status); !st) {
        provider_sync_lock_release(lock);
        return fail(st.error());
    }
    SessionRepairJob job{status, place.codex_home, *target, place.status_path, lock};
    auto started = start_thread([job]() mutable { session_repair_worker(std::move(job)); });
    if (!started) {
        // Nothing will finish this job: record it as failed and free the lock.
        status.state = "failed";
        status.finishedAtMs = timefmt::now_unix_ms();
        status.durationMs = *status.finishedAtMs > status.startedAtMs ? *status.finishedAtMs - status.startedAtMs : 0;
        status.message = started.error().message();
        (void)write_session_repair_status(place.status_path, status);
        provider_sync_lock_release(lock);
        return fail(started.error());
    }
    Json reply = Json::object();
    reply["status"] = "started";
    reply["jobId"] = *uuid;
    return reply;
}

Json inspect_session_states(const std::vector<std::string>& ids, const std::string& target,
                            const std::map<std::string, ThreadRowInfo>& rows,
                            const std::map<std::string, std::vector<std::string>>& rollout_providers,
                            const std::optional<SessionRepairStatus>& job) {
    Json out = Json::array();
    auto differs = [&](const std::vector<std::string>& list) {
        for (const auto& p : list)
            if (p != target) return true;
        return false;
    };
    for (const auto& id : ids) {
        std::string state;
        auto f = rollout_providers.find(id);
        auto r = rows.find(id);
        bool rows_differ = r != rows.end() && differs(r->second.model_providers);
        if (f != rollout_providers.end() && !f->second.empty()) {
            if (differs(f->second) || rows_differ) {
                bool covers = job && job->targetProvider == target &&
                              (job->scope == "all" ||
                               std::find(job->sessionIds.begin(), job->sessionIds.end(), id) != job->sessionIds.end());
                if (covers && job->state == "failed") state = "failed";
                else if (covers && job->state == "running") state = "running";
                else state = "pending";
            } else {
                state = "ready";
            }
        } else {
            state = rows_differ ? "pending" : "unavailable";
        }
        Json e = Json::object();
        e["sessionId"] = id;
        e["state"] = state;
        out.push_back(std::move(e));
    }
    return out;
}

Result<Json> inspect_session_repair(const RepairPlace& place, const std::vector<std::string>& ids) {
    auto target = provider_sync_resolve_target(place.codex_home / "config.toml", std::nullopt);
    if (!target) return fail(target.error());
    std::set<std::string> set(ids.begin(), ids.end());
    auto rows = read_thread_rows(place.codex_home, set);
    if (!rows) return fail(rows.error());
    auto files = locate_session_rollouts(place.codex_home, set, *rows);
    if (!files) return fail(files.error());
    std::map<std::string, std::vector<std::string>> providers;
    for (const auto& f : *files)
        if (auto meta = read_session_meta(f)) providers[meta->id].push_back(meta->model_provider);
    auto job = read_session_repair_status_file(place.status_path, session_repair_request_lock_in(place.codex_home));
    Json reply = Json::object();
    reply["status"] = "ok";
    reply["targetProvider"] = *target;
    reply["sessions"] = inspect_session_states(ids, *target, *rows, providers, job);
    reply["job"] = job ? session_repair_status_to_json(*job) : Json(nullptr);
    return reply;
}

}  // namespace vv::provider_sync
