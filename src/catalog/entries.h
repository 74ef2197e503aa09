#pragma once
// Codex model-catalogue entries. Every entry the system writes is a copy of
// the first model of the built-in Codex model list (compiled in from
// assets/codex-models.json) with a fixed set of fields overwritten; the
// built-in slugs are reserved in every catalogue.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/lists.h"

namespace vv::catalog {

// The asset, byte for byte.
std::string_view model_catalog_bundled_text();
// The first built-in entry (a fresh copy), or none when the list is unusable.
std::optional<Json> model_catalog_bundled_template();
// The trimmed, non-blank slugs of the built-in entries, in list order.
std::vector<std::string> model_catalog_bundled_slugs();

// One model of a relay profile's own catalogue.
struct CatalogModel {
    std::optional<std::uint64_t> contextWindow;
    std::optional<std::uint64_t> autoCompactTokenLimit;
    std::string slug;
    std::string displayName;
};

std::vector<CatalogModel> model_catalog_collect_models(std::string_view list_text,
                                                       const std::map<std::string, std::string>& windows,
                                                       std::string_view current_model, const Json& aliases);
std::string model_catalog_display_name(const Json& aliases, std::string_view model_id);
std::string model_catalog_normalize_model_key(std::string_view model_id);
std::optional<std::uint64_t> model_catalog_long_context_window(std::string_view model_id, const Json& long_context);
std::optional<std::uint64_t> model_auto_compact_parse(std::string_view text, std::uint64_t window);
void model_catalog_apply_auto_compact(std::vector<CatalogModel>& records, const Json& auto_compact,
                                      std::optional<std::uint64_t> default_window,
                                      std::optional<std::uint64_t> profile_limit);
// The window of a record: its own, else the default, else 272000.
std::uint64_t model_window(const CatalogModel& m, std::optional<std::uint64_t> default_window);
// Compact {"models":[...]}: one entry per record, priorities 1000 + position;
// the built-in template when none is given. The empty text when it cannot be written.
std::string model_catalog_render_entries(const std::vector<CatalogModel>& records,
                                         std::optional<std::uint64_t> default_window, const Json* templ);
// The same entries as JSON values.
std::vector<Json> model_catalog_entries(const std::vector<CatalogModel>& records,
                                        std::optional<std::uint64_t> default_window, const Json& templ);

std::vector<Json> model_details_for_names(const std::vector<std::string>& names,
                                          const std::unordered_map<std::string, Json>& details);
void model_list_remove_names(Json& list, const std::set<std::string>& names);
std::optional<std::string> model_list_item_id(const Json& item);

// A relay profile's own catalogue models, in the order the configuration
// writer and the profile's model-list document use: collected, long-context
// windows applied (not on the vendor relay), auto-compact limits set.
struct ProfileModels {
    std::vector<CatalogModel> records;
    std::optional<std::uint64_t> default_window;
};
ProfileModels relay_profile_catalog_models(const RelayProfile& p);

}  // namespace vv::catalog
