#pragma once
// Session repair requests: the status record and file, the start of a repair
// job on a thread of its own, the worker, and the inspection of sessions.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "provider_sync/common.h"
#include "provider_sync/lookup.h"

namespace vv::provider_sync {

struct SessionRepairStatus {
    std::string state = "running";  // running, done, failed
    std::uint64_t startedAtMs = 0;
    std::optional<std::uint64_t> finishedAtMs;
    std::optional<std::uint64_t> durationMs;
    std::uint64_t changedSessionFiles = 0;
    std::uint64_t sqliteRowsUpdated = 0;
    std::uint64_t skippedConcurrentFiles = 0;
    std::string targetProvider;
    std::string message;
    std::string jobId;
    std::string scope;
    std::vector<std::string> sessionIds;
};

SessionRepairStatus new_session_repair_status(const std::string& target);
Json session_repair_status_to_json(const SessionRepairStatus& s);
std::optional<SessionRepairStatus> session_repair_status_from_json(const Json& v);
Status write_session_repair_status(const fs::path& path, const SessionRepairStatus& s);
// None when missing, invalid, or a running record older than 300,000 ms
// whose job no longer holds the request lock (a job still working after five
// minutes is still reported as running).
std::optional<SessionRepairStatus> read_session_repair_status_file(
    const fs::path& path, const std::optional<fs::path>& request_lock = std::nullopt);
// The record's JSON, or {"state": "idle"}.
Json session_repair_status_json(const fs::path& path, const std::optional<fs::path>& request_lock = std::nullopt);
fs::path session_repair_request_lock_in(const fs::path& codex_home);
Json session_repair_status_read_in(const fs::path& codex_home);
fs::path session_repair_status_path_in(const fs::path& codex_home);

// The paths a request works with: the given Codex home (else the default
// one, with the status file in the launcher's data folder).
struct RepairPlace {
    fs::path codex_home;
    fs::path status_path;
};

struct SessionRepairJob {
    SessionRepairStatus status;
    fs::path codex_home;
    std::string target;
    fs::path status_path;
    fs::path lock_path;
};

// Starts the worker thread for a job; the default runs it detached. Tests
// replace it to run jobs in order or to refuse to start one.
using RepairThreadStarter = std::function<Status(std::function<void()>)>;
void set_repair_thread_starter_for_tests(RepairThreadStarter starter);

Result<Json> start_session_repair(const RepairPlace& place, const std::string& scope, const std::vector<std::string>& ids);
Result<Json> inspect_session_repair(const RepairPlace& place, const std::vector<std::string>& ids);
void session_repair_worker(SessionRepairJob job);
// The rollout files a run left alone because Codex was writing them or held
// them (each counted once): the status's skippedConcurrentFiles.
std::uint64_t skipped_file_count(const ProviderSyncReport& report);

Json inspect_session_states(const std::vector<std::string>& ids, const std::string& target,
                            const std::map<std::string, ThreadRowInfo>& rows,
                            const std::map<std::string, std::vector<std::string>>& rollout_providers,
                            const std::optional<SessionRepairStatus>& job);

}  // namespace vv::provider_sync
