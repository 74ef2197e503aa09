#pragma once
// What the Claude routes remember between requests: the native-config
// difference logged last, the page's last report that the catalogue of a
// connection scope is ready, and the native model routes last handed out. The
// composition root builds one for each Claude service it builds, which passes
// it to every read that uses it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "claude/route_cache.h"
#include "common/json.h"

namespace vv::claude {

// When the page said the catalogue of a connection scope is ready, and how
// many models it holds.
struct CatalogReadiness {
    std::string scope;
    std::chrono::steady_clock::time_point at;
    std::uint64_t model_count = 0;
};

struct ClaudeRuntimeState {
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
