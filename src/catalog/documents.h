#pragma once
// The catalogue documents the page's model picker receives: a relay profile's
// own model-list document, the catalogue document built on it or on an
// upstream probe (with the models of the other relay profiles, hidden models
// removed, models ordered by relay), and the document of the vendor relay
// built from the vendor's channel catalogue. Pure transformations.
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "catalog/entries.h"

namespace vv::catalog {

namespace fs = std::filesystem;
using settings::BackendSettings;

inline constexpr std::string_view kProfileListMessage =
    "选择器按管理器里的模型列表显示；如需同步上游新增，请在管理器点「刷新模型」。";
inline constexpr std::string_view kVendorCatalogMessage = "已从 Vandrel 后台获取模型目录";

// {status, endpoint, message}.
Json responses_api_record(std::string_view status, std::string_view endpoint, std::string_view message);

Json relay_profile_model_list_document(const fs::path& codex_home, const RelayProfile& p);
Json model_detail_object(const RelayProfile& p, const CatalogModel& record, std::optional<std::uint64_t> default_window);
std::vector<std::string> relay_profile_channel_model_names(const RelayProfile& p);

Json model_catalog_refresh_result(Json base, const fs::path& codex_home, const std::optional<BackendSettings>& settings,
                                  const std::optional<RelayProfile>& profile);
void model_catalog_add_relay_entries(Json& doc, const RelayProfile& p, std::span<const RelayProfile> others,
                                     const std::optional<BackendSettings>& settings);
void model_catalog_strip_provider_models(Json& doc, const std::set<std::string>& labels,
                                         const std::set<std::string>& protected_slugs);
Json model_catalog_display_names(const Json& doc);
std::set<std::string> relay_provider_display_names(const std::optional<BackendSettings>& settings,
                                                   const std::optional<RelayProfile>& profile);

Json model_catalog_merge_channel_catalog(const fs::path& codex_home, const BackendSettings& settings,
                                         const RelayProfile& vendor_profile, Json catalog);

}  // namespace vv::catalog
