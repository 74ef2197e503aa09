#pragma once
// Usage statistics of one Claude desktop code session: its metadata, the
// Claude Code transcript and the desktop's usage ledger, read within fixed
// caps and aggregated into the latest turn and the recent per-turn usage.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "claude/runtime_state.h"
#include "claude/setup.h"

namespace vv::claude {

// The system clock in Unix milliseconds, none when it reads before 1970 (tests replace it).
using UnixClock = std::function<std::optional<std::uint64_t>()>;
UnixClock system_unix_clock();

std::optional<Json> claude_token_usage_from_models(const Json& models);

// The aggregation over records already read.
Json aggregate_claude_session_records(const std::vector<Json>& records, const std::vector<Json>& ledger,
                                      std::string_view session_id, std::string_view cli_session_id,
                                      std::uint64_t completed_turns, const UnixClock& clock);

// One JSON-lines file: its last 8 MiB, line by line, unparsable lines skipped.
Result<std::vector<Json>> claude_stats_file_read(const fs::path& path);

Result<Json> collect_claude_session_stats(const ClaudeTargets& targets, std::string_view session_id,
                                          const UnixClock& clock);

// The "/session-stats" answer: the statistics under an unchanged connection scope.
Result<Json> claude_session_scope(const ClaudeTargets& targets, const Json& payload, ClaudeRuntimeState& state,
                                  const UnixClock& clock = system_unix_clock());

}  // namespace vv::claude
