#pragma once
// A thread's token usage turn by turn, read from the token_count events of
// its rollout file. Parsed histories stay in a small cache keyed by the file
// (held by whoever serves the requests: the thread-store port), so a repeated
// request for an unchanged file costs one stat.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"

namespace vv::threads {

namespace fs = std::filesystem;

std::optional<std::int64_t> usage_count(const Json* obj, const char* field);

class UsageHistories {
public:
    // The history in one rollout file, of the session `bare_id` (a file of
    // another session is an error).
    Result<std::vector<Json>> parse_rollout(const fs::path& rollout, const std::string& bare_id);
    // The history of the session whose rollout the database names.
    Json of_database(const fs::path& db, const std::string& session_id);
    // The history from the first database that has it, else from a rollout
    // file of the session in the Codex home.
    Json task(const std::vector<fs::path>& dbs, const fs::path& codex_home, const std::string& session_id);

    std::size_t cache_size_for_tests() const;

private:
    struct Entry {
        std::string session_id;
        std::vector<Json> history;
        std::uint64_t size = 0;
        std::optional<fs::file_time_type> mtime;
    };
    mutable std::mutex mutex_;
    // Ordered by path, so the entry chosen among several of one session is stable.
    std::map<fs::path, Entry> cache_;
};

}  // namespace vv::threads
