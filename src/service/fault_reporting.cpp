#include "service/fault_reporting.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/dir.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "service/client_bootstrap.h"
#include "support/atomic_write.h"
#include "support/conversions.h"
#include "support/credentials.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::service {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 16> kKnownCodes{
    "codex_helper",        "codex_launch",        "claude_launch",       "codex_settings",
    "claude_timeout",      "codex_post_launch",   "claude_permission",   "codex_restart_stop",
    "codex_restart_both",  "codex_app_not_found", "codex_configuration", "codex_restart_guard",
    "codex_restart_debug", "codex_restart_ports", "codex_launcher_spawn", "claude_runtime_prepare",
};

constexpr std::array<json::Field, 7> kFaultFields{{
    {"id", true},
    {"code", true},
    {"occurredAt", true},
    {"day", true},
    {"tokenHash", false},
    {"osError", false},
    {"diagnosticLog", false},
}};

constexpr std::array<json::Field, 2> kQueueFields{{{"pending", true}, {"sent", true}}};

constexpr std::size_t kStampBytes = 30;
constexpr std::size_t kExcerptJoinLimit = kFaultExcerptMaxBytes - 1;
constexpr auto kWindowBefore = std::chrono::seconds(86400);
constexpr auto kWindowAfter = std::chrono::seconds(300);

constexpr std::array<std::string_view, 4> kEventPrefixes{"launcher.", "claude.", "helper.", "manager."};
constexpr std::array<std::string_view, 10> kIntegerKeys{"pid",     "port",          "os_error",   "exitCode",
                                                        "elapsedMs", "debug_port",  "helper_port", "http_status",
                                                        "stdoutBytes", "stderrBytes"};
constexpr std::array<std::string_view, 7> kStages{"opening",    "loading",      "preparing",    "verifying",
                                                  "validating", "waiting_page", "opening_tools"};
constexpr std::array<std::string_view, 5> kErrorKinds{"NotFound", "TimedOut", "AddrInUse", "PermissionDenied",
                                                      "ConnectionRefused"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view v) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The instant of a log time stamp "YYYY-MM-DD HH:MM:SS.mmm +hh:mm" (exactly 30 bytes).
std::optional<std::int64_t> parse_log_stamp_ms(std::string_view s) {
    if (s.size() != kStampBytes) return std::nullopt;
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd sdd:dd";
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        char want = kShape[i], c = s[i];
        if (want == 'd') {
            if (!is_ascii_digit(c)) return std::nullopt;
        } else if (want == 's') {
            if (c != '+' && c != '-') return std::nullopt;
        } else if (c != want) {
            return std::nullopt;
        }
    }
    // The same instant written as RFC 3339, which the time helpers parse and range-check.
    std::string rfc = fmt::format("{}T{}{}", s.substr(0, 10), s.substr(11, 12), s.substr(24));
    return timefmt::parse_rfc3339_ms(rfc);
}

// A signed 32-bit decimal of 1 to 10 bytes: optional sign, digits only.
bool is_small_i32(std::string_view v) {
    if (v.empty() || v.size() > 10) return false;
    std::string_view digits = v;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    std::int64_t n = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return false;
        n = n * 10 + (c - '0');
    }
    return negative ? -n >= INT32_MIN : n <= INT32_MAX;
}

bool keep_field(std::string_view key, std::string_view value) {
    if (one_of(kIntegerKeys, key)) return is_small_i32(value);
    if (key == "stage") return one_of(kStages, value);
    if (key == "error_kind") return one_of(kErrorKinds, value);
    return false;
}

bool is_event_name(std::string_view name) {
    if (name.size() < 7) return false;
    if (std::none_of(kEventPrefixes.begin(), kEventPrefixes.end(),
                     [&](std::string_view p) { return text::starts_with(name, p); }))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '.' || c == '_' ||
               c == '-';
    });
}

// Pieces of the text separated by runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t cp = text::decode_utf8(s, i);
        bool ws = text::is_unicode_whitespace(cp);
        if (ws && start != std::string_view::npos) {
            out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!ws && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// The excerpt form of one log line, or none when the line does not qualify.
std::optional<std::string> excerpt_line(std::string_view line, std::int64_t start_ms, std::int64_t end_ms) {
    if (line.size() <= kStampBytes) return std::nullopt;
    if ((static_cast<unsigned char>(line[kStampBytes]) & 0xC0) == 0x80) return std::nullopt;
    std::string_view stamp = line.substr(0, kStampBytes);
    auto t = parse_log_stamp_ms(stamp);
    if (!t || *t < start_ms || *t > end_ms) return std::nullopt;

    std::string_view rest = text::trim_start(line.substr(kStampBytes));
    std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view pid = rest.substr(0, blank);
    if (!text::starts_with(pid, "pid=") || pid.size() == 4 ||
        !std::all_of(pid.begin() + 4, pid.end(), is_ascii_digit))
        return std::nullopt;
    rest = rest.substr(blank + 1);
    blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view event = rest.substr(0, blank);
    if (!is_event_name(event)) return std::nullopt;

    std::string out = fmt::format("{} {}", stamp, event);
    for (auto piece : split_whitespace(rest.substr(blank + 1))) {
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
        if (keep_field(key, value)) fmt::format_to(std::back_inserter(out), " {}={}", key, value);
    }
    return out;
}

// The last `limit` bytes of the file; none when it cannot be opened, sized or read.
std::optional<std::string> read_tail(const fs::path& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    std::streamoff from = size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
    in.seekg(from);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size - from), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::int64_t floor_unix_ms(timefmt::SystemTime t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t ceil_unix_ms(timefmt::SystemTime t) {
    return std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Moves a queue file that cannot be read as a queue aside, so that the next
// reports are not lost with it; the manager program or a person can still look
// at the kept copy.
Status keep_damaged_queue(const fs::path& queue_path, timefmt::SystemTime now) {
    fs::path kept = queue_path;
    kept += fmt::format(".damaged-{}", timefmt::format_file_stamp_local(now));
    if (platform::exists(kept)) kept += fmt::format("-{}", platform::random_suffix());
    if (auto st = platform::rename_path(queue_path, kept); !st)
        return fail(st.error().context(fmt::format("failed to move {} aside", platform::display(queue_path))));
    (void)support::log_event("fault.queue_damaged", Json{{"kept", platform::display(kept.filename())}});
    return {};
}

enum class Outcome { Added, Duplicate, Dropped };

Outcome add_to_queue(Queue& queue, const Fault& fault) {
    std::string key = fault_dedup_key(fault);
    if (std::find(queue.sent.begin(), queue.sent.end(), key) != queue.sent.end() ||
        std::any_of(queue.pending.begin(), queue.pending.end(), [&](const Fault& f) { return fault_dedup_key(f) == key; }))
        return Outcome::Duplicate;
    if (queue.pending.size() >= kFaultQueueMaxPending) return Outcome::Dropped;
    queue.pending.push_back(fault);
    return Outcome::Added;
}

bool is_side_file(std::string_view name) {
    return text::starts_with(name, kFaultSideFilePrefix) && text::ends_with(name, kFaultSideFileSuffix);
}

// The reports that waited beside the queue, with their files (a side file that
// cannot be read as a report is left where it is, for a person to look at).
std::vector<std::pair<fs::path, Fault>> side_reports(const fs::path& data_dir) {
    std::vector<std::pair<fs::path, Fault>> out;
    auto entries = platform::list_directory(data_dir);
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (e.kind != platform::EntryKind::File || !is_side_file(e.name)) continue;
        auto bytes = platform::read_file(e.path);
        if (!bytes) continue;
        auto fault = fault_parse(*bytes);
        if (fault) out.emplace_back(e.path, std::move(*fault));
    }
    return out;
}

// A report that could not wait for the lock: kept whole in a file of its own.
Status write_side_file(const fs::path& data_dir, const Fault& fault) {
    auto text = fault_serialize(fault);
    if (!text) return fail(text.error());
    auto path = data_dir / fmt::format("{}{}-{}{}", kFaultSideFilePrefix, platform::process_id(), fault.id,
                                       kFaultSideFileSuffix);
    return support::write_file_atomically(path, *text, platform::FileAccess::UserOnly);
}

// Under the lock: the queue with the side files and this report added, written
// back; the merged side files are removed only once the queue holding them is
// on disk (a crash in between merges them again, and the dedup key keeps the
// queue free of copies).
Result<Outcome> append_locked(const fs::path& data_dir, const Fault& fault, timefmt::SystemTime now) {
    fs::path queue_path = data_dir / kFaultQueueFileName;
    Queue queue;
    auto bytes = platform::read_file(queue_path);
    if (bytes) {
        auto parsed = fault_queue_parse(*bytes);
        if (parsed) {
            queue = std::move(*parsed);
        } else if (auto st = keep_damaged_queue(queue_path, now); !st) {
            return fail(st.error());
        }
    } else if (bytes.error().os_code() != ENOENT) {
        return fail(bytes.error().context(fmt::format("failed to read {}", platform::display(queue_path))));
    }

    std::erase_if(queue.sent, [&](const std::string& key) { return !text::starts_with(key, fault.day); });
    auto waiting = side_reports(data_dir);
    for (const auto& [path, side] : waiting)
        if (add_to_queue(queue, side) == Outcome::Dropped)
            (void)support::log_event("fault.queue_write_failed", Json{{"code", side.code}});
    Outcome outcome = add_to_queue(queue, fault);

    // Written even when nothing was added: `sent` may have been pruned.
    auto text = fault_queue_serialize(queue);
    if (!text) return fail(text.error());
    if (auto st = support::write_file_atomically(queue_path, *text, platform::FileAccess::UserOnly); !st)
        return fail(st.error());
    for (const auto& [path, side] : waiting) (void)platform::remove_file(path);
    return outcome;
}

Result<Outcome> append_under_lock(const fs::path& data_dir, const Fault& fault, timefmt::SystemTime now,
                                  std::chrono::milliseconds lock_wait) {
    if (auto st = support::data_folder_create(data_dir); !st) return fail(st.error());
    // The lock file stays; only its lock matters. The manager program and the
    // other launchers hold it only for one small write, so a holder that keeps
    // it longer is stuck: the report waits in a side file rather than hang here.
    auto lock = platform::file_lock_wait_for(data_dir / kFaultQueueLockName, lock_wait, platform::FileAccess::UserOnly);
    if (!lock) return fail(lock.error().context("failed to lock the fault queue"));
    if (!*lock) {
        (void)support::log_event("fault.queue_lock_timed_out", Json{{"waitedMs", lock_wait.count()}});
        if (auto st = write_side_file(data_dir, fault); !st) return fail(st.error());
        return Outcome::Added;
    }
    return append_locked(data_dir, fault, now);
}

}  // namespace

bool fault_code_is_known(std::string_view code) { return one_of(kKnownCodes, code); }

std::string fault_token_hash(std::string_view token) { return crypto::sha256_hex(token); }

std::optional<std::string> fault_reporting_desktop_token(const settings::Store& settings) {
    if (!client_bootstrap_parse_service_url(client_bootstrap_service_base_url(settings))) return std::nullopt;
    auto store = support::credentials_file_path();
    if (!store) return std::nullopt;
    auto token = support::credentials_session_token(*store, support::credentials_desktop_session_key());
    if (!token || !*token || !text::starts_with(**token, kDesktopAccessTokenPrefix)) return std::nullopt;
    return **token;
}

std::string fault_dedup_key(const Fault& f) {
    return fmt::format("{}:{}:{}", f.day, f.code, f.tokenHash ? *f.tokenHash : std::string("anonymous"));
}

std::string fault_day(timefmt::SystemTime t) {
    return timefmt::format_rfc3339_utc_ms(t + std::chrono::hours(8)).substr(0, 10);
}

std::string fault_log_excerpt_text(std::string_view text, timefmt::SystemTime now) {
    // Stamps have whole milliseconds; the window's ends are instants, so its
    // start rounds up and its end down.
    const std::int64_t start = ceil_unix_ms(now - kWindowBefore), end = floor_unix_ms(now + kWindowAfter);
    std::vector<std::string> kept;
    for (auto line : text::split_lines(text)) {
        auto e = excerpt_line(line, start, end);
        if (e) kept.push_back(std::move(*e));
    }
    std::string gathered;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it->size() + gathered.size() > kExcerptJoinLimit) break;
        gathered = gathered.empty() ? *it : *it + "\n" + gathered;
    }
    return gathered;
}

std::string fault_log_excerpt(const fs::path& log_path, timefmt::SystemTime now) {
    auto tail = read_tail(log_path, kFaultLogTailBytes);
    if (!tail) return {};
    return fault_log_excerpt_text(text::lossy_utf8(*tail), now);
}

Status read_json(const Json& v, Fault& out) {
    return json::read_record(v, "Fault", kFaultFields, [&](std::size_t i, const Json& x) -> Status {
        switch (i) {
            case 0: return json::read_value(x, out.id);
            case 1: return json::read_value(x, out.code);
            case 2: return json::read_value(x, out.occurredAt);
            case 3: return json::read_value(x, out.day);
            case 4: return json::read_value(x, out.tokenHash);
            case 5: return json::read_value(x, out.osError);
            default: return json::read_value(x, out.diagnosticLog);
        }
    });
}

Result<Fault> fault_parse(std::string_view text) {
    auto v = json::parse_keeping_duplicates(text);
    if (!v) return fail(v.error());
    Fault f;
    if (auto st = read_json(*v, f); !st) return fail(st.error());
    return f;
}

Result<Queue> fault_queue_parse(std::string_view text) {
    auto v = json::parse_keeping_duplicates(text);
    if (!v) return fail(v.error());
    Queue q;
    auto st = json::read_record(*v, "Queue", kQueueFields, [&](std::size_t i, const Json& x) -> Status {
        return i == 0 ? json::read_value(x, q.pending) : json::read_value(x, q.sent);
    });
    if (!st) return fail(st.error());
    return q;
}

namespace {
Json fault_json(const Fault& f) {
    auto opt = [](const auto& o) { return o ? Json(*o) : Json(nullptr); };
    Json j = Json::object();
    j["id"] = f.id;
    j["code"] = f.code;
    j["occurredAt"] = f.occurredAt;
    j["day"] = f.day;
    j["tokenHash"] = opt(f.tokenHash);
    j["osError"] = opt(f.osError);
    j["diagnosticLog"] = opt(f.diagnosticLog);
    return j;
}
}  // namespace

Result<std::string> fault_serialize(const Fault& fault) { return json::to_compact(fault_json(fault)); }

Result<std::string> fault_queue_serialize(const Queue& queue) {
    Json pending = Json::array();
    for (const auto& f : queue.pending) pending.push_back(fault_json(f));
    Json sent = Json::array();
    for (const auto& s : queue.sent) sent.push_back(s);
    Json q = Json::object();
    q["pending"] = std::move(pending);
    q["sent"] = std::move(sent);
    return json::to_compact(q);
}

void write_fault_queue(const settings::Store& settings, std::string_view code, std::optional<std::int32_t> os_error,
                       std::chrono::milliseconds lock_wait) {
    if (!fault_code_is_known(code)) return;
    const timefmt::SystemTime now = timefmt::now();
    // Token and excerpt come first, so the lock is held only for the small read and write.
    auto token = fault_reporting_desktop_token(settings);
    std::string excerpt;
    if (auto log = support::event_log_path()) excerpt = fault_log_excerpt(*log, now);

    bool failed = false;
    auto id = crypto::uuid_v4();
    if (!id) failed = true;
    Fault fault;
    if (id) {
        fault.id = *id;
        fault.code = std::string(code);
        fault.occurredAt = timefmt::format_rfc3339_utc_ms(now);
        fault.day = fault_day(now);
        if (token) fault.tokenHash = fault_token_hash(*token);
        fault.osError = os_error;
        if (!excerpt.empty()) fault.diagnosticLog = std::move(excerpt);
        auto dir = support::app_data_dir();
        auto outcome = dir ? append_under_lock(*dir, fault, now, lock_wait) : Result<Outcome>(fail(dir.error()));
        failed = !outcome || *outcome == Outcome::Dropped;
    }
    // The cause is not logged: only that this report was lost.
    if (failed) (void)support::log_event("fault.queue_write_failed", Json{{"code", code}});
}

}  // namespace vv::service
