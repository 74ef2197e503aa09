#pragma once
// A thread's token usage turn by turn, read from the token_count events of
// its rollout file. Parsed histories stay in a small process-wide cache keyed
// by the file, so a repeated request for an unchanged file costs one stat.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"

namespace vv::threads {

namespace fs = std::filesystem;

std::optional<std::int64_t> usage_count(const Json* obj, const char* field);
Result<std::vector<Json>> parse_rollout_token_usage(const fs::path& rollout, const std::string& bare_id);
Json thread_usage_history(const fs::path& db, const std::string& session_id);
Json usage_history_task(const std::vector<fs::path>& dbs, const fs::path& codex_home, const std::string& session_id);

// For tests: empties the cache.
void usage_history_cache_clear_for_tests();
std::size_t usage_history_cache_size_for_tests();

}  // namespace vv::threads
