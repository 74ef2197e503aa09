#pragma once
// Models of the user's other relay profiles that Codex reaches through the
// local helper server ("custom providers"): their records, the slugs under
// which Codex sees them beside the active profile's own models, the Codex
// catalogue entries written for them and the summaries the page shows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/lists.h"

namespace vv::catalog {

struct CustomModelRecord {
    std::optional<std::uint64_t> autoCompactTokenLimit;
    std::string providerName;
    std::string profileId;
    std::string model;
    std::string alias;
    std::string baseUrl;
    std::string slug;
    std::uint64_t contextWindow = 0;  // 0: unset
};

std::vector<CustomModelRecord> model_catalog_custom_records(std::span<const RelayProfile> profiles);
std::vector<CustomModelRecord> model_catalog_custom_records_for_profile(const RelayProfile& active,
                                                                        std::span<const RelayProfile> profiles);
std::vector<CustomModelRecord> models_cache_profile_entries(const RelayProfile& p);
// One entry per record, built from `templ` (the built-in template when null).
std::vector<Json> model_catalog_template_entries(const std::vector<CustomModelRecord>& records,
                                                 std::optional<std::uint64_t> default_window,
                                                 std::uint64_t priority_offset, const Json* templ = nullptr);
// Appends one entry per record to `out`, priorities 1000 + base + position.
void model_catalog_custom_entry(const std::vector<CustomModelRecord>& records, const Json& templ,
                                std::optional<std::uint64_t> default_window, std::uint64_t priority_base,
                                std::vector<Json>& out);
Json custom_model_summary(const CustomModelRecord& r);

}  // namespace vv::catalog
