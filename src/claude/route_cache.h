#pragma once
// The native model routes last handed out to Claude desktop (by the "/options"
// answer), one entry per manager folder, so that a Messages request naming one
// of those ids finds its relay model. Kept in memory only, by the Claude state
// that start-up builds: a restart empties it.
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "claude/route_ids.h"

namespace vv::claude {

class NativeRouteCache {
public:
    // A copy of the routes of the targets' manager folder under this scope;
    // empty when there are none.
    NativeModelRoutes read(const ClaudeTargets& targets, std::string_view scope) const;
    // Replaces what the manager folder held, whatever its scope (an empty map
    // is stored as well).
    void write(const ClaudeTargets& targets, std::string_view scope, const NativeModelRoutes& routes);

private:
    struct Entry {
        fs::path manager_dir;
        std::string scope;
        NativeModelRoutes routes;
    };
    // Reads run together; a write has the entries alone, and nothing waits
    // on anything else while it holds them.
    mutable std::shared_mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace vv::claude
