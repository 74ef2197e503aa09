#pragma once
// What the Claude routes remember between requests: the Claude files as last
// parsed, the native-config difference logged last, the page's last report
// that the catalogue of a connection scope is ready, and the native model
// routes last handed out. The
// composition root builds one for each Claude service it builds, which passes
// it to every read that uses it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "claude/route_cache.h"
#include "common/json.h"
#include "platform/fs.h"
#include "support/file_cache.h"

namespace vv::claude {

// When the page said the catalogue of a connection scope is ready, and how
// many models it holds.
struct CatalogReadiness {
    std::string scope;
    std::chrono::steady_clock::time_point at;
    std::uint64_t model_count = 0;
};

struct ClaudeRuntimeState {
    // The Claude files (the manager's settings and runtime record, Claude
    // desktop's entry, its meta and deployment) as last parsed, each kept
    // while the file is unchanged: a request reads and parses only a file
    // that changed since. `read` is how a file's bytes are read.
    support::FileCache<Json> files{16};
    std::function<Result<std::string>(const std::filesystem::path&)> read = platform::read_file;
    // The fields of the last claude.runtime.native_config_changed event. Every
    // read that finds a runtime record empties it, so it only suppresses a
    // second identical event from reads that overlap in time.
    std::mutex diff_mutex;
    std::optional<Json> diff_slot;
    // The page's last report that the catalogue of this scope is ready.
    std::mutex ready_mutex;
    std::optional<CatalogReadiness> ready;
    // The routes the last "/options" answer gave, per manager folder.
    NativeRouteCache routes;
};

}  // namespace vv::claude
