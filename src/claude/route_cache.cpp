// The cache of the native model routes last handed out, per manager folder.
#include "claude/route_cache.h"

#include <mutex>

#include "support/same_path.h"

namespace vv::claude {

namespace {

// Component by component: "a//b", "a/b" and "a/b/" name one folder.
bool same_folder(const fs::path& a, const fs::path& b) { return support::paths_equal_by_components(a, b); }

}  // namespace

NativeModelRoutes NativeRouteCache::read(const ClaudeTargets& targets, std::string_view scope) const {
    std::shared_lock lock(mutex_);
    for (const auto& e : entries_)
        if (e.scope == scope && same_folder(e.manager_dir, targets.manager_dir)) return e.routes;
    return {};
}

void NativeRouteCache::write(const ClaudeTargets& targets, std::string_view scope, const NativeModelRoutes& routes) {
    std::unique_lock lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return same_folder(e.manager_dir, targets.manager_dir); });
    entries_.push_back(Entry{targets.manager_dir, std::string(scope), routes});
}

}  // namespace vv::claude
