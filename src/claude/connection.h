#pragma once
// The Claude connection: the manager program's configuration and Claude
// desktop's applied gateway entry read together and checked for agreement,
// the runtime record that lets the helper stand in for the relay, and the
// route scope a Messages request is served under.
#include <chrono>
#include <string>
#include <vector>

#include "claude/runtime_state.h"
#include "claude/setup.h"

namespace vv::claude {

struct ClaudeConnection {
    ClaudeConfig config;
    std::string gateway_key;  // never empty
    std::string scope;        // 64 lower-case hexadecimal digits
};

// Reads and checks the five Claude files; a file unchanged since the last
// read is not read again (the state keeps it parsed).
Result<ClaudeConnection> claude_connection_read(const ClaudeTargets& targets, ClaudeRuntimeState& state);

// JSON value equality: key order free, 1 and 1.0 differ, a missing key is null.
bool json_value_equal(const Json& a, const Json& b);

// The effective gateway entry: the recorded upstream entry while Claude
// desktop points at the helper as the runtime record says, else the actual one.
Result<Json> claude_runtime_record_read(const fs::path& manager_dir, Json actual, ClaudeRuntimeState& state);
bool claude_native_config_matches(const Json& a, const Json& b);
// Logs claude.runtime.native_config_changed once per distinct difference.
void claude_native_config_diff(const Json& actual, const Json& native, ClaudeRuntimeState& state);

// The fields of the diff event (tests).
Json claude_native_diff_fields(const Json& actual, const Json& native);

struct ClaudeRouteScope {
    ClaudeTargets targets;
    std::string listener_url;  // "http://127.0.0.1:57321"
    std::string route_url;     // the validated baseUrl
    std::string route_key;
    Json expected_entry;
};

// The setup still holds for the scope: returns a fresh connection scope text.
Result<std::string> claude_route_scope_check(const ClaudeRouteScope& scope, ClaudeRuntimeState& state);

// Runs the scope check before each relayed chunk, re-reading the Claude files
// only when one of them changed (size or modification time) since the last
// full check, or when the last full check is older than `max_age`. The files'
// metadata is looked at again at most every `stamp_interval`, so a stream of
// many small pieces costs neither five file reads and parses nor five metadata
// calls per piece; it stops at the first piece after a change is seen.
class ScopeWatch {
public:
    ScopeWatch(const ClaudeRouteScope& scope, ClaudeRuntimeState& state,
               std::chrono::milliseconds max_age = std::chrono::milliseconds(500),
               std::chrono::microseconds stamp_interval = std::chrono::microseconds(1000));
    // A full check; remembers the files' stamps on success.
    Result<std::string> check_full();
    // The cheap check: stamps first, a full check when they moved.
    Status check();

private:
    struct Stamp {
        bool present = false;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::vector<Stamp> stamps() const;
    const ClaudeRouteScope& scope_;
    ClaudeRuntimeState& state_;
    std::vector<fs::path> files_;
    std::vector<Stamp> last_;
    std::chrono::steady_clock::time_point checked_at_{};
    std::chrono::steady_clock::time_point stamped_at_{};
    std::chrono::milliseconds max_age_;
    std::chrono::microseconds stamp_interval_;
    bool valid_ = false;
};

}  // namespace vv::claude
