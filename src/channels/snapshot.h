#pragma once
// The disk snapshot of the last live channel catalogue, so that the picker
// and the model list have something to show at once after a restart:
// `model-channel-catalog-cache.json` in the data directory, the compact JSON
// {"scope": ..., "catalog": ...}. Written whole (a unique temporary file
// renamed over it); only the snapshot of the current scope is served.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"

namespace vv::channels {

inline constexpr std::string_view kCatalogSnapshotName = "model-channel-catalog-cache.json";

Result<std::filesystem::path> channel_catalog_cache_path();

// The snapshot's catalogue when the file holds one of exactly this scope.
// A missing file, or one of another scope, is no snapshot. A file that is
// not a snapshot at all (not UTF-8, not JSON, no text `scope`, no
// `catalog.items` array of objects with a `model` member) is moved aside
// ("<name>.bad-<stamp>") so that it is never trusted, and is no snapshot.
std::optional<Json> channel_catalog_cache_read(const std::filesystem::path& path, std::string_view scope);

// Creates the folder and replaces the snapshot with {scope, catalog}.
Status channel_catalog_cache_write(const std::filesystem::path& path, std::string_view scope, const Json& catalog);

}  // namespace vv::channels
