#pragma once
// The fault queue: short reports of start-up failures kept in
// "fault-queue.json" in the data directory for the manager program, which
// reads the queue and delivers them. This system only appends to `pending` and
// prunes `sent`. Best effort: nothing is returned to the caller, and what goes
// wrong inside is reported by one event in the log.
//
// A report carries the desktop access token only as a hash and the event log
// only as a filtered excerpt (time stamps, event names of the launcher, the
// helper, Claude and the manager, and a few numeric or enumerated fields).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace vv::settings {
class Store;
}

namespace vv::service {

struct Fault {
    std::string id;
    std::string code;
    std::string occurredAt;
    std::string day;
    std::optional<std::string> tokenHash;
    std::optional<std::int32_t> osError;
    std::optional<std::string> diagnosticLog;
    bool operator==(const Fault&) const = default;
};

struct Queue {
    std::vector<Fault> pending;
    std::vector<std::string> sent;
    bool operator==(const Queue&) const = default;
};

inline constexpr std::size_t kFaultQueueMaxPending = 1024;
inline constexpr std::size_t kFaultExcerptMaxBytes = 7800;
inline constexpr std::uint64_t kFaultLogTailBytes = 131072;
inline constexpr const char* kFaultQueueFileName = "fault-queue.json";
inline constexpr const char* kFaultQueueLockName = "fault-queue.lock";
// The longest wait for the fault queue lock before a report is given up.
inline constexpr std::chrono::milliseconds kFaultQueueLockWait{5000};
// The vendor service starts every desktop access token with this text.
inline constexpr std::string_view kDesktopAccessTokenPrefix = "vdsk_at_";

// Side files: a report whose writer did not get the lock in time waits in
// "fault-queue.side-{pid}-{id}.json" beside the queue (one file per report,
// so two writers never share one) until the next writer holding the lock
// merges it into the queue.
inline constexpr std::string_view kFaultSideFilePrefix = "fault-queue.side-";
inline constexpr std::string_view kFaultSideFileSuffix = ".json";

// Appends a report for a known fault code (any other code: nothing happens).
// Waits for the queue's lock file at most `lock_wait`, across processes; a
// report that cannot wait longer goes to a side file, never lost. The writer
// that holds the lock first merges every side file it finds. `settings`: the
// store the service address is read through.
void write_fault_queue(const settings::Store& settings, std::string_view code, std::optional<std::int32_t> os_error,
                       std::chrono::milliseconds lock_wait = kFaultQueueLockWait);

bool fault_code_is_known(std::string_view code);
// SHA-256 of the text as 64 lower-case hex digits.
std::string fault_token_hash(std::string_view token);
// The desktop access token from the credential store's session entry, when the
// service address is valid and the stored value has the token prefix.
std::optional<std::string> fault_reporting_desktop_token(const settings::Store& settings);

// "{day}:{code}:{tokenHash}", "anonymous" for a report without token.
std::string fault_dedup_key(const Fault& fault);
// The calendar date at UTC+08:00, "%Y-%m-%d", whatever the machine's zone.
std::string fault_day(timefmt::SystemTime t);

// The excerpt of the event log at `log_path` for a report made at `now`: lines
// of the last 24 hours (and up to 5 minutes ahead), newest that fit in 7,800
// bytes; empty when the log cannot be read.
std::string fault_log_excerpt(const std::filesystem::path& log_path, timefmt::SystemTime now);
// The same over text already read (the tail of the log).
std::string fault_log_excerpt_text(std::string_view text, timefmt::SystemTime now);

// Compact JSON without white space; absent values written as null.
Result<std::string> fault_serialize(const Fault& fault);
Result<std::string> fault_queue_serialize(const Queue& queue);
Result<Fault> fault_parse(std::string_view text);
Result<Queue> fault_queue_parse(std::string_view text);
Status read_json(const Json& v, Fault& out);

}  // namespace vv::service
